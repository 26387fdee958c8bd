/*
 * Turns snapshots of the panes and the transfer queue into what the window shows, and turns user
 * input into the JSON actions to be posted. Nothing here draws or sends; the functions return
 * texts, rectangles, decisions or action objects for the caller to use. Rows and job ids given by
 * the caller are checked against the snapshot before use, and a missing one gives an empty result.
 * The one piece of state kept between calls is a pane drag, which begins with a snapshot and ends
 * in a release or a cancel.
 */
#include "file_window/file_window_model.h"

#include "file_window/listing.h"
#include "file_window/path_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <limits>

namespace loomview::file_window {
namespace {

// Stands in for a modification time that is zero, out of range or cannot be converted.
constexpr std::string_view kDash = "—";
// The last second a 64-bit count of 100 ns since 1601 can hold, in seconds since 1970.
constexpr std::uint64_t kFileTimeEnd = 910'692'730'085;

}  // namespace

// The order is shared with the button rectangles in layout_transfer_window and the words in
// pane_command_word. Moving an entry here alone would put a caption on a button that does
// something else.
std::array<ButtonText, 10> pane_button_texts(std::size_t side) {
  return {{{"←", "Back"},
           {"→", "Forward"},
           {"↑", "Up"},
           {"↻", "Refresh"},
           {"→", "Open typed folder or network path (Enter)"},
           {"⧉", side == kLocalSide ? "Copy to host" : "Copy to local"},
           {"+", "New folder"},
           {"✎", "Rename"},
           {"×", "Delete"},
           {"ⓘ", "Properties"}}};
}

// The order matches queue_buttons in the layout. The first and sixth share a glyph, so the tooltip
// is what tells cancelling the whole queue from cancelling the selected transfer.
std::array<ButtonText, 7> queue_button_texts() {
  return {{{"×", "Cancel transfers"},
           {"−", "Clear finished"},
           {"↻", "Retry last failed"},
           {"Ⅱ", "Pause selected transfer"},
           {"▶", "Resume selected transfer"},
           {"×", "Cancel selected transfer"},
           {"↕", "Expand or restore transfer queue"}}};
}

// These are pane buttons 5 to 9 in the same order, so menu item i corresponds to
// pane_command_word(5 + i).
std::array<std::string_view, 5> pane_menu_texts(std::size_t side) {
  return {side == kLocalSide ? "Copy to host" : "Copy to local", "New folder", "Rename", "Delete", "Properties"};
}

// Replaces private-use code points with ordinary symbols by comparing UTF-8 bytes at each
// position. Bytes without a match are copied one at a time, which keeps other characters whole
// because a UTF-8 sequence cannot match from the middle of another.
std::string toolbar_glyph(std::string_view caption) {
  static constexpr std::pair<std::string_view, std::string_view> kMap[] = {
      {"\uE72B", "←"}, {"\uE72A", "→"}, {"\uE74A", "↑"}, {"\uE72C", "↻"}, {"\uE712", "…"},
      {"\uE8C8", "⧉"}, {"\uE8F4", "+"}, {"\uE8AC", "✎"}, {"\uE74D", "×"}, {"\uE711", "×"},
      {"\uE946", "ⓘ"}, {"\uE75C", "−"}, {"\uE769", "Ⅱ"}, {"\uE768", "▶"}, {"\uE740", "↕"}};
  std::string out;
  std::size_t i = 0;
  while (i < caption.size()) {
    bool replaced = false;
    for (const auto& [from, to] : kMap) {
      if (caption.substr(i, from.size()) == from) {
        out += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += caption[i++];
  }
  return out;
}

// Sizes below 600 by 360 are laid out as if they were that large. For 1000 by 700 with the queue
// not expanded, c is 485, band is 233, d is 467 and the lists are 255 high. The panes then start
// at x 10 and 505, and the right one ends at 990.
FileWindowLayout layout_transfer_window(int client_width, int client_height, bool queue_expanded) {
  const int w = std::max(client_width, 600);
  const int h = std::max(client_height, 360);
  const int c = (w - 30) / 2;
  // The band is the height given to the queue and the details, and the panes get the rest. At
  // height 700, expanding raises it from 233 to 455, which leaves d at 245 and the file lists at
  // their minimum of 40.
  const int band = queue_expanded ? std::max(h - 245, 180) : std::min(std::max(h / 3, 180), 340);
  const int d = h - band;
  // 212 is the list's top at 152 plus 60, so a list above the minimum height ends 10 pixels above
  // the queue buttons, which start at d - 50.
  const int list_height = std::max(d - 212, 40);

  FileWindowLayout out;
  for (std::size_t p = 0; p < 2; ++p) {
    const int x = p == 0 ? 10 : c + 20;
    // The right pane takes what is left over, so an odd pixel lost in halving goes to it: at width
    // 1001 the panes are 485 and 486 wide.
    const int width = p == 0 ? c : w - c - 30;
    PaneLayout& pane = out.panes[p];
    pane.header = {x, 10, width, 24};
    for (int i = 0; i < 4; ++i) pane.buttons[static_cast<std::size_t>(i)] = {x + 40 * i, 40, 36, 30};
    pane.roots_box = {x + 168, 40, width - 168, 300};
    pane.address_box = {x, 76, width - 42, 28};
    pane.buttons[4] = {x + width - 36, 76, 36, 28};
    for (int k = 0; k < 5; ++k) pane.buttons[static_cast<std::size_t>(5 + k)] = {x + 44 * k, 112, 38, 32};
    pane.list = {x, 152, width, list_height};
  }
  for (int k = 0; k < 7; ++k) out.queue_buttons[static_cast<std::size_t>(k)] = {10 + 44 * k, d - 50, 38, 32};
  out.status_label = {325, d - 46, w - 335, 30};
  // The bottom edge works out to h - 80 whatever the band is, 4 pixels above the details box.
  out.queue_list = {10, d - 10, w - 20, band - 70};
  out.details_box = {10, h - 76, w - 20, 66};
  return out;
}

// Leaves a margin of 12 on each side until the size caps apply. A work area of 1920 by 1080 gives
// 1240 by 840 at its top left corner plus 12, and a tiny one still gives at least 1 by 1.
Rect place_transfer_window(const Rect& work) {
  const int width = std::max(std::min(work.width - 24, 1240), 1);
  const int height = std::max(std::min(work.height - 24, 840), 1);
  return {work.x + 12, work.y + 12, width, height};
}

std::string format_size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::string_view kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  value /= 1024.0;
  // Stopping at unit 3 keeps the index inside kUnits, so larger sizes stay in TB: 5120 TB is shown
  // as "5120.0 TB". A size of 1536 bytes leaves the loop at once as "1.5 KB".
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

// Shows the time in the process's local time zone, to the minute. Zero is treated as no time at
// all, not as the start of 1970.
std::string format_modified_time(std::uint64_t seconds) {
  if (seconds == 0 || seconds > kFileTimeEnd) return std::string(kDash);
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::string(kDash);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min);
}

std::string entry_type_text(const Entry& entry) {
  if (entry.directory) return "Folder";
  std::string_view ext;
  if (!name_extension(entry.name, ext)) return "File";
  std::string upper(ext);
  // Changes the letters a to z and leaves other bytes alone, so a multi-byte UTF-8 character in
  // the extension is not damaged.
  for (auto& ch : upper) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return upper + " file";
}

// A folder gives empty text rather than "0 B".
std::string entry_size_text(const Entry& entry) { return entry.directory ? std::string() : format_size_text(entry.size); }

std::uint64_t progress_percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Multiplying a very large count by 100 would wrap around to a small number, so the product
  // stops at the maximum. For 50 of 200 this gives 5000 / 200 = 25, and a count above the total is
  // held at 100.
  const std::uint64_t scaled = done > kMax / 100 ? kMax : done * 100;
  return std::min<std::uint64_t>(scaled / total, 100);
}

std::string format_progress_text(std::uint64_t done, std::uint64_t total) {
  return fmt::format("{} / {} ({}%)", format_size_text(done), format_size_text(total), progress_percent(done, total));
}

std::string pane_header_text(std::size_t side, const PaneState& pane) {
  std::string out = fmt::format("{} · User: {}", side == kLocalSide ? "LOCAL" : "REMOTE", pane.user);
  if (pane.loading) out += " · Loading…";
  return out;
}

std::string job_names_text(const TransferJob& job) { return fmt::format("{}", fmt::join(job.names, ", ")); }

std::string_view job_direction_text(const TransferJob& job) {
  return job.side == kRemoteSide ? "Host → Local" : "Local → Host";
}

// Without a selected id the text covers the whole queue, three lines to a job. An id that is not
// in the list gives empty text.
std::string format_job_details(const std::vector<TransferJob>& jobs, std::optional<std::uint64_t> selected_job) {
  std::string out;
  for (const auto& job : jobs) {
    if (selected_job && job.id != *selected_job) continue;
    out += fmt::format("{} | {} | {} / {} bytes\r\n{} → {}\r\n{}\r\n", job_names_text(job), job.state,
                       job.bytes_done, job.bytes_total, strip_verbatim_prefix(job.source_folder),
                       strip_verbatim_prefix(job.destination), job.message);
  }
  return out;
}

bool root_folders_changed(const PaneState& now, const PaneState& before) {
  return now.root_folders != before.root_folders;
}

// Compares ids position by position, so a reordered queue counts as changed while new states or
// byte counts do not.
bool job_ids_changed(const std::vector<TransferJob>& now, const std::vector<TransferJob>& before) {
  if (now.size() != before.size()) return true;
  for (std::size_t i = 0; i < now.size(); ++i) {
    if (now[i].id != before[i].id) return true;
  }
  return false;
}

// Decides what survives when a pane's list is filled again. Another path keeps nothing. For the
// same path, focus is remembered by name, because the entry may now be on another row.
RebuildKeep plan_list_rebuild(const PaneState& now, const PaneState& before, std::size_t top_row,
                              std::size_t rows_per_page, std::optional<std::size_t> focused_row) {
  RebuildKeep keep;
  if (now.path != before.path) return keep;
  if (focused_row && *focused_row < before.entries->size()) keep.focused_name = (*before.entries)[*focused_row].name;
  const std::size_t rows = now.entries->size();
  // Remembers the last row in view, not the first. With top row 10 and 20 rows to a page that is
  // 29, or 24 if just 25 rows remain. A list at the top has nothing to restore, and that check
  // also keeps the subtraction from going below zero.
  if (top_row > 0 && rows > 0) keep.visible_row = std::min(top_row + rows_per_page - 1, rows - 1);
  return keep;
}

bool navigation_finished(const PaneState& now, std::uint64_t navigation_generation) {
  return now.generation != navigation_generation && !now.loading;
}

// Stays near the earlier selection after the listing changes: row 7 in a list that now has 5 rows
// becomes row 4, and no selection becomes row 0.
std::optional<std::size_t> navigation_row(std::size_t rows, std::optional<std::size_t> first_selected) {
  if (rows == 0) return std::nullopt;
  return first_selected ? std::min(*first_selected, rows - 1) : 0;
}

bool wants_more_page(const PaneState& pane, std::optional<std::uint64_t> more_generation, std::size_t top_row,
                     std::size_t rows_per_page) {
  if (!pane.more || pane.loading || !pane.error.empty()) return false;
  // A match means this generation has been dealt with, so scrolling does not ask again until the
  // pane's generation changes.
  if (more_generation && *more_generation == pane.generation) return false;
  const std::size_t seen = top_row + rows_per_page;
  // Asks for more once the loaded rows end within two rows of the view. With top row 80 and 20
  // rows to a page the limit is 102, so 100 loaded rows ask for more and 103 do not.
  const std::size_t limit = seen < 1 ? 2 : seen + 2;
  return pane.entries->size() <= limit;
}

nlohmann::json more_action(std::size_t side, const PaneState& pane) {
  return {{"action", "more"}, {"side", side}, {"path", pane.path}};
}

// Without a selected id, or with an id no longer in the queue, the controls keep their initial
// values. Pause and both forms of resume also need supports_pause, while cancel and retry depend
// on the job's state alone.
QueueControls queue_controls(const TransferState& snapshot, std::optional<std::uint64_t> selected_job) {
  QueueControls out;
  if (!selected_job) return out;
  const TransferJob* job = nullptr;
  for (const auto& j : snapshot.jobs) {
    if (j.id == *selected_job) job = &j;
  }
  if (job == nullptr) return out;
  const bool unfinished = is_active_job_state(job->state);
  const bool paused = job->paused();
  out.pause = snapshot.supports_pause && unfinished && !paused;
  // The button needs just a paused job; the menu item below also requires the job to be active.
  out.resume_button = snapshot.supports_pause && paused;
  out.resume_menu = snapshot.supports_pause && unfinished && paused;
  out.cancel = unfinished;
  out.retry_menu = job->state == "Failed" || job->state == "Cancelled";
  return out;
}

// The selection follows the job's id rather than its row, so it survives reordering and ends when
// the job leaves the queue.
std::optional<std::uint64_t> keep_selected_job(const std::vector<TransferJob>& jobs,
                                               std::optional<std::uint64_t> selected_job) {
  if (!selected_job) return std::nullopt;
  for (const auto& j : jobs) {
    if (j.id == *selected_job) return selected_job;
  }
  return std::nullopt;
}

// Both panes must have moved past generation 0 and be free of errors; one failing pane holds the
// result at false.
bool ready_to_report(const TransferState& s) {
  return s.panes[0].generation != 0 && s.panes[1].generation != 0 && s.panes[0].error.empty() &&
         s.panes[1].error.empty();
}

DetailsScroll details_scroll(int first_visible_line, int line_count, int client_height) {
  const int visible = std::max(client_height / 18, 1);
  if (first_visible_line + visible < line_count) return {true, first_visible_line};
  return {false, 0};
}

// The row numbers are sorted in a copy, so the order of clicking does not show in the action. The
// generation goes with them because row numbers have meaning just for the listing they were taken
// from.
nlohmann::json select_action(std::size_t side, const std::vector<std::size_t>& rows, std::uint64_t generation) {
  std::vector<std::size_t> sorted = rows;
  std::sort(sorted.begin(), sorted.end());
  return {{"action", "select"}, {"side", side}, {"indices", sorted}, {"generation", generation}};
}

// Column 1 is "name" and column 4 is "size"; column 0 and columns past 4 have no sort key and give
// no action.
std::optional<nlohmann::json> sort_action(std::size_t side, int column) {
  static constexpr std::string_view kKeys[] = {"name", "modified", "type", "size"};
  if (column < 1 || column > 4) return std::nullopt;
  return nlohmann::json{
      {"action", "sort"}, {"side", side}, {"key", kKeys[column - 1]}, {"toggle", true}};
}

// Index 4, the button that opens the typed path, has an empty word, as does an index out of range.
// pane_command_effect answers an empty word with nothing.
std::string_view pane_command_word(int index) {
  static constexpr std::string_view kWords[] = {"back", "forward", "up",     "refresh", "",
                                                "copy", "mkdir",   "rename", "delete",  "properties"};
  if (index < 0 || index > 9) return {};
  return kWords[index];
}

// Trims ASCII white space at both ends and keeps spaces inside the path. Text made up of nothing
// but white space still gives an action, with an empty path.
nlohmann::json browse_action(std::size_t side, std::string_view typed) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = typed.find_first_not_of(kSpace);
  std::string_view trimmed;
  if (first != std::string_view::npos) trimmed = typed.substr(first, typed.find_last_not_of(kSpace) - first + 1);
  return {{"action", "browse"}, {"side", side}, {"path", std::string(trimmed)}};
}

std::optional<Entry> first_selected_entry(const PaneState& pane, std::optional<std::size_t> row) {
  if (!row || *row >= pane.entries->size()) return std::nullopt;
  return (*pane.entries)[*row];
}

bool opens_folder(const PaneState& pane, std::optional<std::size_t> row) {
  const auto entry = first_selected_entry(pane, row);
  return entry && entry->directory;
}

// Goes through the whole list so that the last match wins: with job 3 failed, 5 cancelled and 6
// running, the answer is 5.
std::optional<std::uint64_t> retry_last_failed(const std::vector<TransferJob>& jobs) {
  std::optional<std::uint64_t> out;
  for (const auto& j : jobs) {
    if (j.state == "Failed" || j.state == "Cancelled") out = j.id;
  }
  return out;
}

bool close_needs_confirmation(const std::vector<TransferJob>& jobs) {
  return std::any_of(jobs.begin(), jobs.end(), [](const TransferJob& j) { return is_active_job_state(j.state); });
}

std::optional<std::uint64_t> job_at_row(const std::vector<TransferJob>& jobs, std::optional<std::size_t> row) {
  if (!row || *row >= jobs.size()) return std::nullopt;
  return jobs[*row].id;
}

// A new folder needs no selection, rename needs a selected file, and delete and properties accept
// a file or a folder. Other non-empty words, such as "back" or "copy", are posted without looking
// at the selection.
PaneCommandEffect pane_command_effect(std::string_view word, const std::optional<Entry>& selected) {
  if (word == "mkdir") return PaneCommandEffect::name_dialog;
  if (word == "rename") return selected && !selected->directory ? PaneCommandEffect::name_dialog : PaneCommandEffect::nothing;
  if (word == "delete") return selected ? PaneCommandEffect::delete_confirmation : PaneCommandEffect::nothing;
  if (word == "properties") return selected ? PaneCommandEffect::properties : PaneCommandEffect::nothing;
  if (word.empty()) return PaneCommandEffect::nothing;
  return PaneCommandEffect::post;
}

// Buttons are 130 wide with a gap of 4, so the four of a full conflict dialog start at 12, 146,
// 280 and 414.
Rect dialog_button_rect(std::size_t index) { return {12 + 134 * static_cast<int>(index), 170, 130, 30}; }

DialogSpec conflict_dialog(const PendingConflict& conflict) {
  DialogSpec spec;
  spec.title = "Destination already exists";
  spec.message = conflict.name + "\n" + conflict.folder;
  spec.apply_to_all = true;
  // Replacing or merging is offered just when both sides are of the same type, so a file meeting a
  // folder leaves skip, keep both and cancel.
  if (conflict.same_type) spec.buttons.push_back({conflict.directory ? "Merge folders" : "Replace", "replace"});
  spec.buttons.push_back({"Skip", "skip"});
  spec.buttons.push_back({"Keep both", "keep"});
  spec.buttons.push_back({"Cancel", "cancel"});
  return spec;
}

DialogSpec name_dialog(std::string_view command, std::string_view entry_name) {
  DialogSpec spec;
  const bool rename = command == "rename";
  spec.title = rename ? "Rename file" : "New folder";
  spec.message = "Enter a name";
  spec.name_box = true;
  spec.name_text = rename ? std::string(entry_name) : "New folder";
  spec.buttons = {{"Save", "save"}, {"Cancel", "cancel"}};
  return spec;
}

nlohmann::json conflict_answer(std::string_view choice, bool all) {
  return {{"action", "conflict"}, {"choice", choice}, {"all", all}};
}

// Gives an action for "save" and nothing for another choice. The typed name is passed on
// unchanged, even when it is empty.
std::optional<nlohmann::json> name_answer(std::string_view command, std::size_t side, std::string_view choice,
                                          std::string_view typed, std::string_view folder,
                                          std::string_view entry_name) {
  if (choice != "save") return std::nullopt;
  return nlohmann::json{
      {"action", command}, {"side", side}, {"name", typed}, {"path", folder}, {"entry", entry_name}};
}

std::string delete_text(std::string_view name) {
  return fmt::format("Delete {}? Only files and empty folders can be deleted.", name);
}

nlohmann::json delete_action(std::size_t side, std::string_view folder, std::string_view name) {
  return {{"action", "delete"}, {"side", side}, {"path", folder}, {"entry", name}};
}

// Gives the exact byte count rather than the rounded form, and for a folder too, where
// entry_size_text leaves it blank.
std::string properties_text(std::string_view folder_shown, const Entry& entry) {
  return fmt::format("{}\n{} bytes\nModified: {}", folder_shown, entry.size, format_modified_time(entry.modified));
}

// A drop on a file's row or on empty space goes to the pane's own folder; a drop on a folder's row
// goes inside that folder.
std::string drop_destination_path(std::string_view target_folder, const Entry* folder_entry) {
  if (folder_entry != nullptr && folder_entry->directory) return join_path_text(target_folder, folder_entry->name);
  return std::string(target_folder);
}

// Keeps the other pane's state from the start of the drag, so later moves and the release judge
// rows against that state and not a newer snapshot. A source other than 0 is taken as 1, which
// keeps both pane indexes in range.
void PaneDrag::begin(std::size_t source, const TransferState& snapshot) {
  dragging_ = true;
  source_ = source == 0 ? 0 : 1;
  count_ = snapshot.panes[source_].selection.size();
  target_pane_ = snapshot.panes[1 - source_];
  highlight_.reset();
  status_ = std::string(kDragBegins);
}

// The pointer refers to an entry of the kept pane state, so it should not be held past the next
// begin.
const Entry* PaneDrag::folder_at(std::optional<std::size_t> row) const {
  if (!row || *row >= target_pane_.entries->size()) return nullptr;
  const Entry& e = (*target_pane_.entries)[*row];
  return e.directory ? &e : nullptr;
}

void PaneDrag::move(bool in_target, std::optional<std::size_t> row) {
  if (!dragging_) return;
  if (!in_target) {
    highlight_.reset();
    status_ = std::string(kDragOutside);
    return;
  }
  const Entry* folder = folder_at(row);
  highlight_ = folder != nullptr ? row : std::nullopt;
  status_ = fmt::format("Copy {} item(s) to {}", count_,
                        strip_verbatim_prefix(drop_destination_path(target_pane_.path, folder)));
}

// Ends the drag before looking at the target, so a second release gives nothing. The action names
// the source side and the destination but no rows; the count taken at the start is used just for
// the status text.
std::optional<nlohmann::json> PaneDrag::release(bool in_target, std::optional<std::size_t> row) {
  if (!dragging_) return std::nullopt;
  dragging_ = false;
  highlight_.reset();
  if (!in_target) return std::nullopt;
  return nlohmann::json{{"action", "copy"},
                        {"side", source_},
                        {"destination", drop_destination_path(target_pane_.path, folder_at(row))}};
}

void PaneDrag::cancel() {
  dragging_ = false;
  highlight_.reset();
}

}  // namespace loomview::file_window

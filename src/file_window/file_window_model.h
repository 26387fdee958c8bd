#pragma once

// What the File Transfer window shows and posts, without a display: geometry, texts, the decisions
// of each refresh, the actions of user events, dialog contents and the drag between panes. The Qt
// window only presents these results and forwards its events here.

#include "file_window/transfer_state.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace loomview::file_window {

inline constexpr std::string_view kFileWindowTitle = "Zelvan Loomview — File Transfer";
inline constexpr int kRefreshIntervalMs = 150;
inline constexpr int kMinimumWidth = 820;
inline constexpr int kMinimumHeight = 600;
inline constexpr std::string_view kReadyLine = "FILE_TRANSFER_DESKTOP_READY";

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

// ---- Controls and their texts -------------------------------------------------------------------

struct ButtonText {
  std::string_view caption;
  std::string_view tooltip;
};

// The ten pane buttons of pane `side` (captions already through toolbar_glyph).
std::array<ButtonText, 10> pane_button_texts(std::size_t side);
std::array<ButtonText, 7> queue_button_texts();
// The five pane menu items; item k runs the command of button k + 5.
std::array<std::string_view, 5> pane_menu_texts(std::size_t side);
inline constexpr std::array<std::string_view, 4> kQueueMenuTexts = {"Pause transfer", "Resume transfer",
                                                                    "Cancel transfer", "Retry transfer"};

struct Column {
  std::string_view header;
  int width;
};
inline constexpr std::array<Column, 5> kPaneColumns = {
    {{"", 26}, {"Name", 250}, {"Date modified", 145}, {"Type", 80}, {"Size", 100}}};
inline constexpr std::array<Column, 6> kQueueColumns = {{{"File / folder", 230},
                                                         {"Direction", 115},
                                                         {"State", 95},
                                                         {"Progress", 180},
                                                         {"Source", 270},
                                                         {"Destination", 270}}};

// Icon-font code points become plain symbols; any other text passes unchanged.
std::string toolbar_glyph(std::string_view caption);

// ---- Geometry -----------------------------------------------------------------------------------

struct PaneLayout {
  Rect header;
  std::array<Rect, 10> buttons;
  Rect roots_box;  // height with its list open
  Rect address_box;
  Rect list;
};

struct FileWindowLayout {
  std::array<PaneLayout, 2> panes;
  std::array<Rect, 7> queue_buttons;
  Rect status_label;
  Rect queue_list;
  Rect details_box;
};

FileWindowLayout layout_transfer_window(int client_width, int client_height, bool queue_expanded);

// The window's frame on a work area: 12 px in from its top-left, at most 1240 × 840.
Rect place_transfer_window(const Rect& work_area);

// ---- Formats ------------------------------------------------------------------------------------

std::string format_size_text(std::uint64_t bytes);
// Local time "YYYY-MM-DD HH:MM"; "—" for 0, beyond the file-time range or on a failed conversion.
std::string format_modified_time(std::uint64_t seconds);
std::string entry_type_text(const Entry& entry);
std::string entry_size_text(const Entry& entry);
std::uint64_t progress_percent(std::uint64_t done, std::uint64_t total);
std::string format_progress_text(std::uint64_t done, std::uint64_t total);
std::string pane_header_text(std::size_t side, const PaneState& pane);
std::string job_names_text(const TransferJob& job);
std::string_view job_direction_text(const TransferJob& job);
std::string format_job_details(const std::vector<TransferJob>& jobs, std::optional<std::uint64_t> selected_job);

// ---- Refresh decisions --------------------------------------------------------------------------

bool root_folders_changed(const PaneState& now, const PaneState& before);
bool job_ids_changed(const std::vector<TransferJob>& now, const std::vector<TransferJob>& before);

// What a list rebuild keeps: the focused entry's name when the folder stays, and the row to make
// visible so that the view stays where the user left it.
struct RebuildKeep {
  std::optional<std::string> focused_name;
  std::optional<std::size_t> visible_row;
};
RebuildKeep plan_list_rebuild(const PaneState& now, const PaneState& before, std::size_t top_row,
                              std::size_t rows_per_page, std::optional<std::size_t> focused_row);

// The navigation the user started has its result: a new generation that is no longer loading.
bool navigation_finished(const PaneState& now, std::uint64_t navigation_generation);
// The row to select and focus when the navigation lands in the list.
std::optional<std::size_t> navigation_row(std::size_t rows, std::optional<std::size_t> first_selected);

// Whether to ask for the next listing page now (a "more" not yet requested for this generation).
bool wants_more_page(const PaneState& pane, std::optional<std::uint64_t> more_generation, std::size_t top_row,
                     std::size_t rows_per_page);
nlohmann::json more_action(std::size_t side, const PaneState& pane);

struct QueueControls {
  bool pause = false;        // button 3, menu "Pause transfer"
  bool resume_button = false;  // button 4
  bool resume_menu = false;  // menu "Resume transfer"
  bool cancel = false;       // button 5, menu "Cancel transfer"
  bool retry_menu = false;   // menu "Retry transfer"
};
QueueControls queue_controls(const TransferState& snapshot, std::optional<std::uint64_t> selected_job);
// The selected job id kept across a queue rebuild, or none when that job is gone.
std::optional<std::uint64_t> keep_selected_job(const std::vector<TransferJob>& jobs,
                                               std::optional<std::uint64_t> selected_job);

// Both panes have listed without error.
bool ready_to_report(const TransferState& snapshot);

// Where the details box goes after a new text: stay on the first line the user scrolled to, or
// follow the end.
struct DetailsScroll {
  bool keep_first_line = false;
  int first_line = 0;
};
DetailsScroll details_scroll(int first_visible_line, int line_count, int client_height);

// ---- Events to actions --------------------------------------------------------------------------

nlohmann::json select_action(std::size_t side, const std::vector<std::size_t>& rows, std::uint64_t generation);
// Column header click: columns 1 to 4 sort by "name", "modified", "type", "size"; column 0 none.
std::optional<nlohmann::json> sort_action(std::size_t side, int column);
// Pane command words by button index (4, the typed path, has none).
std::string_view pane_command_word(int index);
nlohmann::json browse_action(std::size_t side, std::string_view typed);
// The entry of the first selected row, when it lies within the pane's entries.
std::optional<Entry> first_selected_entry(const PaneState& pane, std::optional<std::size_t> first_selected_row);
// A folder under the first selected row is opened; a file or no selection does nothing.
bool opens_folder(const PaneState& pane, std::optional<std::size_t> first_selected_row);
// "Retry last failed": the last job in list order that failed or was cancelled.
std::optional<std::uint64_t> retry_last_failed(const std::vector<TransferJob>& jobs);
// Closing asks first while a job is unfinished.
bool close_needs_confirmation(const std::vector<TransferJob>& jobs);
// The job behind a queue row, read from the rendered jobs.
std::optional<std::uint64_t> job_at_row(const std::vector<TransferJob>& jobs, std::optional<std::size_t> row);

// What run_pane_command does for a command word and the selected entry.
enum class PaneCommandEffect { post, name_dialog, delete_confirmation, properties, nothing };
PaneCommandEffect pane_command_effect(std::string_view word, const std::optional<Entry>& selected);

// ---- Dialogs ------------------------------------------------------------------------------------

struct DialogButton {
  std::string label;
  std::string choice;
};

struct DialogSpec {
  std::string title;
  std::string message;
  bool name_box = false;
  std::string name_text;
  bool apply_to_all = false;
  std::vector<DialogButton> buttons;
};

inline constexpr Rect kDialogClient{300, 300, 560, 220};
inline constexpr Rect kDialogMessage{12, 12, 530, 65};
inline constexpr Rect kDialogNameBox{12, 82, 530, 28};
inline constexpr Rect kDialogApplyToAll{12, 120, 400, 25};
Rect dialog_button_rect(std::size_t index);

DialogSpec conflict_dialog(const PendingConflict& conflict);
// "mkdir" or "rename"; the entry name is the rename's starting text.
DialogSpec name_dialog(std::string_view command, std::string_view entry_name);
nlohmann::json conflict_answer(std::string_view choice, bool all);
// The name dialog's answer: an action for "save", nothing otherwise.
std::optional<nlohmann::json> name_answer(std::string_view command, std::size_t side, std::string_view choice,
                                          std::string_view typed, std::string_view folder,
                                          std::string_view entry_name);

inline constexpr std::string_view kDeleteTitle = "Delete permanently?";
inline constexpr std::string_view kCloseTitle = "Close File Transfer";
inline constexpr std::string_view kCloseText = "Cancel transfers and close?";
std::string delete_text(std::string_view name);
nlohmann::json delete_action(std::size_t side, std::string_view folder, std::string_view name);
std::string properties_text(std::string_view folder_shown, const Entry& entry);

// ---- Drag between panes -------------------------------------------------------------------------

inline constexpr std::string_view kDragBegins = "Drop in the opposite pane or on a folder to copy";
inline constexpr std::string_view kDragOutside = "Drop in the opposite pane to copy · Esc cancels";

std::string drop_destination_path(std::string_view target_folder, const Entry* folder_entry);

// One drag from a pane's list: where the pointer is decides the highlight, the status text and,
// on release, the copy action.
class PaneDrag {
 public:
  // Starts a drag from `source` over the rendered snapshot.
  void begin(std::size_t source, const TransferState& snapshot);
  bool dragging() const { return dragging_; }
  std::size_t source() const { return source_; }
  std::size_t target() const { return 1 - source_; }
  std::string_view status() const { return status_; }
  // The target row shown as drop target, if any.
  std::optional<std::size_t> highlight() const { return highlight_; }

  // The pointer moved; `in_target` says whether it is inside the target list, `row` the row under
  // it (none below the last row).
  void move(bool in_target, std::optional<std::size_t> row);
  // The button was released: the copy to post, if the pointer was over the target list.
  std::optional<nlohmann::json> release(bool in_target, std::optional<std::size_t> row);
  // Esc, a lost capture or the end of the loop: nothing is copied.
  void cancel();

 private:
  const Entry* folder_at(std::optional<std::size_t> row) const;

  bool dragging_ = false;
  std::size_t source_ = 0;
  std::size_t count_ = 0;
  PaneState target_pane_;
  std::string status_;
  std::optional<std::size_t> highlight_;
};

}  // namespace loomview::file_window

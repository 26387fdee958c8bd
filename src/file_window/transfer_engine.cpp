/*
 * Turns queued action objects into folder listings, folder operations and copy jobs. engine_thread
 * runs start_up, then passes one action at a time to handle_action; what an action throws ends in
 * record_failure as status text. Window-side calls share the same TransferState under one mutex,
 * and that mutex is not held across a file service request: code copies what it needs, unlocks,
 * asks, then locks again to store the result. Each stored listing, sort or failure raises the
 * pane's generation, which lets a selection made on an older listing be refused.
 */
#include "file_window/transfer_engine.h"

#include "common/error.h"
#include "file_window/path_text.h"
#include "file_window/transfer_runner.h"

#include <fmt/format.h>

#include <thread>
#include <unordered_set>

namespace loomview::file_window {
namespace {

using nlohmann::json;

// Paging for a reveal goes on while at most this many entries are collected, so 99,999 still
// fetches another page and 100,000 stops. The last page may carry the total past the limit.
constexpr std::uint64_t kRevealEntryLimit = 99'999;

// Folder, side and names as they were when "clipboard" ran. Browsing or selecting afterwards does
// not change what a later paste copies.
struct ClipboardSelection {
  std::string source_folder;
  std::uint64_t side = kLocalSide;
  std::vector<std::string> names;
};

// What the engine thread owns. clipboard and next_job_id are used by that thread alone and need no
// lock, while everything in shared does. liveness is weak so that the engine does not keep alive
// the very token whose end it watches for.
struct EngineContext {
  FileSessionAddress address;
  std::shared_ptr<SharedTransferState> shared;
  Receiver<json> actions;
  Sender<TransferJob> jobs;
  std::weak_ptr<const int> liveness;
  ClipboardSelection clipboard;
  std::uint64_t next_job_id = 0;
};

// A value of the wrong type counts as absent, here and in action_bool, so a caller's value_or
// default covers both cases.
std::optional<std::string> action_text(const json& action, std::string_view key) {
  auto it = action.find(key);
  if (it == action.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> action_bool(const json& action, std::string_view key) {
  auto it = action.find(key);
  if (it == action.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::uint64_t> action_u64(const json& action, std::string_view key) {
  auto it = action.find(key);
  return it == action.end() ? std::nullopt : as_u64(*it);
}

bool is_remote(std::size_t pane) { return pane == kRemoteSide; }

void apply_locations(PaneState& pane, const JsonValue& reply) {
  pane.user = reply_text(reply, "user", "Unavailable");
  pane.roots = reply_texts(reply, "roots");
}

// A sorted copy of a listing; runs without the lock (only this thread replaces listings).
EntryList sorted_list(std::vector<Entry> entries, const std::string& key, bool descending) {
  sort_entries(entries, key, descending);
  return std::make_shared<const std::vector<Entry>>(std::move(entries));
}

// Lists a pane's folder: a first page, or the next one, paging on while names to reveal are missing.
void load_pane_listing(EngineContext& ctx, std::size_t pane_index, const std::string& path, bool next_page,
                       const std::vector<std::string>* reveal) {
  std::uint64_t offset = 0;
  bool native_paths = false;
  EntryList held;
  std::string sort_key;
  bool descending = false;
  {
    // First of two short locks. The shared pointer in held keeps the old listing readable after
    // unlocking, and the sort settings are copied along with it.
    std::lock_guard lock(ctx.shared->mutex);
    PaneState& pane = ctx.shared->state.panes[pane_index];
    pane.loading = true;
    held = pane.entries;
    // The next page starts after what is already held: with 10 entries shown, the request asks
    // from offset 10.
    if (next_page) offset = held->size();
    native_paths = pane.native_paths;
    sort_key = pane.sort_key;
    descending = pane.descending;
  }

  // A throw from here until the second lock leaves the pane's old path, entries and selection in
  // place. Only loading stays set, and the caller's failure handling clears it.
  JsonValue reply = request_file_operation(ctx.address, is_remote(pane_index), "list", path, "", "", offset);
  std::vector<Entry> collected = read_entries(reply);
  std::string folder = path;
  // With native paths the service's own spelling of the folder wins. Start-up asks for an empty
  // path, for example, and takes the folder's real path from the reply.
  if (const JsonValue* given = reply_member(reply, "path");
      native_paths && given != nullptr && given->kind() == JsonValue::Kind::string) {
    folder = given->as_string();
  }

  // A name matches an entry when both joined to the folder normalise alike.
  std::unordered_set<std::string> wanted;
  // Being a set, wanted holds names that normalise alike once. The paging loop compares its size
  // with found, so duplicates in the request can't keep it going.
  if (reveal != nullptr) {
    for (const auto& name : *reveal) wanted.insert(normalize_path_text(join_path_text(folder, name)));
  }
  const auto key_of = [&folder](const Entry& e) { return normalize_path_text(join_path_text(folder, e.name)); };
  if (reveal != nullptr) {
    std::unordered_set<std::string> found;
    // Checks only the entries from the given index on, so each new page is examined once.
    const auto note = [&](std::size_t from) {
      for (std::size_t i = from; i < collected.size(); ++i) {
        auto key = key_of(collected[i]);
        if (wanted.count(key) != 0) found.insert(std::move(key));
      }
    };
    note(0);
    // Stops when the service has no more, the limit is passed or all wanted names were found. A
    // name that doesn't exist therefore makes it read on to one of the first two ends.
    while (reply_bool(reply, "more") && collected.size() <= kRevealEntryLimit && found.size() < wanted.size()) {
      const std::size_t before = collected.size();
      reply = request_file_operation(ctx.address, is_remote(pane_index), "list", path, "", "", offset + before);
      std::vector<Entry> page = read_entries(reply);
      // An empty page that still claims more would repeat the same offset forever.
      if (page.empty()) throw Error("Folder listing did not advance");
      for (auto& e : page) collected.push_back(std::move(e));
      note(before);
    }
  }

  std::vector<Entry> merged;
  if (next_page) {
    merged.reserve(held->size() + collected.size());
    merged.insert(merged.end(), held->begin(), held->end());
    for (auto& e : collected) merged.push_back(std::move(e));
  } else {
    merged = std::move(collected);
  }
  // Old and new pages are sorted together, since an entry from the new page may belong anywhere
  // among those already held.
  EntryList list = sorted_list(std::move(merged), sort_key, descending);

  std::vector<std::string> revealed;
  if (reveal != nullptr) {
    // Collects the names as the listing spells them, in sorted order, because selections are
    // matched against entry names exactly.
    for (const auto& e : *list) {
      if (wanted.count(key_of(e)) != 0) revealed.push_back(e.name);
    }
  }
  // The views point into list, which is const and held by this function to its end, so they stay
  // valid for the filter under the lock.
  std::unordered_set<std::string_view> names;
  for (const auto& e : *list) names.insert(e.name);
  const bool more = reply_bool(reply, "more");

  std::lock_guard lock(ctx.shared->mutex);
  PaneState& pane = ctx.shared->state.panes[pane_index];
  pane.entries = list;
  // Reloading the same folder keeps the selection, less the names that have gone; another folder
  // starts with none. The selection is read only now because the window thread may have changed it
  // during the request.
  if (folder != pane.path) pane.selection.clear();
  pane.path = folder;
  if (reveal != nullptr) pane.selection = std::move(revealed);
  // Seeds the history with the first folder listed, as start-up does not call history_step.
  if (pane.history.empty()) pane.history.push_back(pane.path);
  std::erase_if(pane.selection, [&](const std::string& name) { return names.count(name) == 0; });
  pane.loading = false;
  pane.error.clear();
  pane.more = more;
  ++pane.generation;
  ctx.shared->state.status = kStatusReady;
}

// After a navigation: a new folder cuts the forward history and becomes its end.
void history_step(EngineContext& ctx, std::size_t pane_index) {
  std::lock_guard lock(ctx.shared->mutex);
  PaneState& pane = ctx.shared->state.panes[pane_index];
  if (pane.history_index >= pane.history.size() || pane.history[pane.history_index] != pane.path) {
    // The test keeps resize from ever growing the list: with an empty history, 0 + 1 < 0 is false
    // and the path is simply added.
    if (pane.history_index + 1 < pane.history.size()) pane.history.resize(pane.history_index + 1);
    pane.history.push_back(pane.path);
    pane.history_index = pane.history.size() - 1;
  }
}

// Leaves the listing and path alone. Raising the generation also makes the window's indices stale,
// so a selection carrying the old number is refused after a failure.
void record_failure(EngineContext& ctx, std::size_t pane_index, const std::string& text) {
  std::lock_guard lock(ctx.shared->mutex);
  PaneState& pane = ctx.shared->state.panes[pane_index];
  ctx.shared->state.status = text;
  pane.error = text;
  pane.loading = false;
  ++pane.generation;
}

void start_up(EngineContext& ctx) {
  // Remembers which pane was being listed, because load_pane_listing leaves loading set when it
  // throws. If the first two requests fail it is still empty and only the status changes. A failed
  // local listing also skips the remote one.
  std::optional<std::size_t> listing;
  try {
    const JsonValue locations = exchange_file_manager(ctx.address, json{{"action", "locations"}});
    const JsonValue capabilities = request_file_operation(ctx.address, true, "capabilities", "");
    {
      std::lock_guard lock(ctx.shared->mutex);
      TransferState& state = ctx.shared->state;
      state.supports_pause = reply_bool(capabilities, "supports_pause");
      apply_locations(state.panes[0], locations);
      apply_locations(state.panes[1], capabilities);
      state.panes[0].native_paths = true;
      state.panes[1].native_paths = reply_bool(capabilities, "native_paths");
    }
    listing = 0;
    load_pane_listing(ctx, 0, "", false, nullptr);
    listing = 1;
    load_pane_listing(ctx, 1, reply_text(capabilities, "home"), false, nullptr);
  } catch (const std::exception& e) {
    std::lock_guard lock(ctx.shared->mutex);
    ctx.shared->state.status = e.what();
    if (listing) ctx.shared->state.panes[*listing].loading = false;
  }
}

[[noreturn]] void fail(const char* text) { throw Error(text); }

// "copy", "paste" and "retry": all under the lock.
void create_job(EngineContext& ctx, const std::string& name, std::size_t pane_index, const json& action) {
  // Each fail() below unwinds this guard before handle_action catches the error, so record_failure
  // can take the same non-recursive mutex.
  std::lock_guard lock(ctx.shared->mutex);
  TransferState& state = ctx.shared->state;
  // Finished jobs count too, and they stay in the list until "clear" removes them.
  if (state.jobs.size() >= kMaxJobs) fail("Clear finished jobs before adding more");
  TransferJob job;
  if (name == "copy") {
    job.side = pane_index;
    job.source_folder = state.panes[pane_index].path;
    job.names = state.panes[pane_index].selection;
    // Without a destination in the action, the other pane's folder is used: 1 - 0 is pane 1 and 1
    // - 1 is pane 0.
    job.destination = action_text(action, "destination").value_or(state.panes[1 - pane_index].path);
  } else if (name == "paste") {
    if (ctx.clipboard.names.empty()) fail("Copy a selection first");
    if (ctx.clipboard.side == pane_index) fail("Paste in the other pane");
    // The job's side is the one copied from, not the pane pasted into; that pane supplies only the
    // destination.
    job.side = ctx.clipboard.side;
    job.source_folder = ctx.clipboard.source_folder;
    job.names = ctx.clipboard.names;
    job.destination = state.panes[pane_index].path;
  } else {
    const std::uint64_t id = action_u64(action, "id").value_or(0);
    // Points into state.jobs, so it must not be used after the push_back at the end. The old job
    // stays in the list, and the retry becomes a new job with its own id.
    const TransferJob* old = state.find_job(id);
    if (old == nullptr) fail("Select a job");
    job.side = old->side;
    job.source_folder = old->source_folder;
    job.names = old->names;
    job.destination = old->destination;
  }
  if (job.names.empty() || job.destination.empty()) fail("Select items and open a destination folder");
  // Compares only jobs that read from the same side and are still active. A finished job does not
  // block copying its items again.
  for (const auto& other : state.jobs) {
    if (other.side == job.side && is_active_job_state(other.state) &&
        job_overlaps_selection(other, job.source_folder, job.names)) {
      fail("A selected file or folder is already queued or transferring");
    }
  }
  job.id = ctx.next_job_id++;
  job.state = "Queued";
  // The runner gets its own copy while the list keeps the other. Sending first means a full queue
  // leaves no job in the list, though the id is used up. The lock spans both steps, so no one
  // reading the state sees the gap between them.
  TransferJob queued = job;
  if (ctx.jobs.try_send(queued) != TrySend::sent) fail("Copy queue full");
  state.jobs.push_back(std::move(job));
}

// "mkdir", "rename" and "delete": one operation in a folder, then a reload when the pane shows it.
void folder_operation(EngineContext& ctx, const std::string& name, std::size_t pane_index, const json& action) {
  std::string folder;
  std::string pane_path;
  std::string entry;
  {
    std::lock_guard lock(ctx.shared->mutex);
    const PaneState& pane = ctx.shared->state.panes[pane_index];
    pane_path = pane.path;
    // An explicit path lets the operation work in a folder other than the one shown. The pane's
    // path is kept separately to decide about the reload.
    folder = action_text(action, "path").value_or(pane.path);
    if (name != "mkdir") {
      if (auto given = action_text(action, "entry")) {
        entry = *given;
      } else if (!pane.selection.empty()) {
        // Only the first selected name is used when the action gives no entry.
        entry = pane.selection.front();
      } else {
        fail("Select an item");
      }
    }
  }
  if (name == "mkdir") {
    const auto text = action_text(action, "name");
    if (!text) fail("Name required");
    request_file_operation(ctx.address, is_remote(pane_index), "mkdir", folder, *text, *text);
  } else {
    request_file_operation(ctx.address, is_remote(pane_index), name, folder, entry,
                           action_text(action, "name").value_or(""));
  }
  // Runs only if the request did not throw. The reload drops a deleted or renamed name from the
  // selection, as load_pane_listing filters it by the new entries.
  if (folder == pane_path) load_pane_listing(ctx, pane_index, folder, false, nullptr);
}

void sort_pane(EngineContext& ctx, std::size_t pane_index, const json& action) {
  const std::string key = action_text(action, "key").value_or("name");
  EntryList held;
  bool descending = false;
  {
    std::lock_guard lock(ctx.shared->mutex);
    PaneState& pane = ctx.shared->state.panes[pane_index];
    if (action_bool(action, "toggle").value_or(false)) {
      // Toggling flips the order only for the key already in use; another key starts ascending.
      // Without toggle, the action's own descending value decides.
      descending = key == pane.sort_key ? !pane.descending : false;
    } else {
      descending = action_bool(action, "descending").value_or(false);
    }
    held = pane.entries;
  }
  // Passing *held by value copies the entries, so snapshots that share the old list see no change.
  // No listing can be replaced between the two locks, because only this thread does that.
  EntryList list = sorted_list(*held, key, descending);
  std::lock_guard lock(ctx.shared->mutex);
  PaneState& pane = ctx.shared->state.panes[pane_index];
  pane.sort_key = key;
  pane.descending = descending;
  pane.entries = std::move(list);
  ++pane.generation;
}

void navigate(EngineContext& ctx, const std::string& name, std::size_t pane_index, const json& action) {
  std::string path;
  std::vector<std::string> history;
  std::uint64_t history_index = 0;
  std::vector<std::string> selection;
  EntryList entries;
  bool more = false;
  {
    // Copies the pane and unlocks, since load_pane_listing takes the same lock. The decisions
    // below use these copies even if the window changes the selection meanwhile.
    std::lock_guard lock(ctx.shared->mutex);
    const PaneState& pane = ctx.shared->state.panes[pane_index];
    path = pane.path;
    history = pane.history;
    history_index = pane.history_index;
    selection = pane.selection;
    entries = pane.entries;
    more = pane.more;
  }
  const auto set_history_index = [&](std::uint64_t index) {
    std::lock_guard lock(ctx.shared->mutex);
    ctx.shared->state.panes[pane_index].history_index = index;
  };

  if (name == "browse") {
    load_pane_listing(ctx, pane_index, action_text(action, "path").value_or(""), false, nullptr);
  } else if (name == "up") {
    const std::string parent = parent_path_text(path);
    // A root is its own parent. Reloading it without a reveal keeps the present selection.
    if (normalize_path_text(parent) == normalize_path_text(path)) {
      load_pane_listing(ctx, pane_index, parent, false, nullptr);
    } else {
      // Select the folder just left.
      const std::vector<std::string> left{last_path_component(path)};
      load_pane_listing(ctx, pane_index, parent, false, &left);
    }
  } else if (name == "open") {
    const std::unordered_set<std::string> selected(selection.begin(), selection.end());
    const Entry* first = nullptr;
    // Walks the listing, so with several items selected the topmost one is opened, whatever order
    // they were selected in. With nothing selected the folder is reloaded.
    for (const auto& e : *entries) {
      if (selected.count(e.name) != 0) {
        first = &e;
        break;
      }
    }
    if (first == nullptr) {
      load_pane_listing(ctx, pane_index, path, false, nullptr);
    } else if (first->directory) {
      load_pane_listing(ctx, pane_index, join_path_text(path, first->name), false, nullptr);
    } else {
      return;  // a file: nothing at all
    }
  } else if (name == "back" || name == "forward") {
    const bool back = name == "back";
    if (back ? history_index > 0 : history_index + 1 < history.size()) {
      const std::uint64_t target = back ? history_index - 1 : history_index + 1;
      load_pane_listing(ctx, pane_index, history[target], false, nullptr);
      // Moved only after the load succeeded, so a folder that can't be listed leaves the history
      // position where it was. The return below skips history_step, which could cut the forward
      // entries if the service spelled the path differently.
      set_history_index(target);
    } else {
      load_pane_listing(ctx, pane_index, path, false, nullptr);
    }
    return;
  } else if (name == "refresh") {
    const JsonValue reply = pane_index == kLocalSide
                           ? exchange_file_manager(ctx.address, json{{"action", "locations"}})
                           : request_file_operation(ctx.address, true, "capabilities", "");
    {
      std::lock_guard lock(ctx.shared->mutex);
      ctx.shared->state.panes[pane_index].roots = reply_texts(reply, "roots");
    }
    load_pane_listing(ctx, pane_index, path, false, nullptr);
  } else if (name == "more") {
    const auto asked = action_text(action, "path");
    // A request for a folder the pane has since left is dropped, as is one when the last reply had
    // nothing more.
    if (!more || (asked && *asked != path)) return;
    load_pane_listing(ctx, pane_index, path, true, nullptr);
  } else if (name == "reveal") {
    const auto asked = action_text(action, "path");
    if (!asked || *asked != path) return;
    auto it = action.find("names");
    std::vector<std::string> names;
    if (it == action.end() || !it->is_array()) throw Error("invalid type for `names`: expected a list of texts");
    // All names are checked before the load, so a bad list fails without a request.
    for (const auto& n : *it) {
      if (!n.is_string()) throw Error("invalid type for `names`: expected a list of texts");
      names.push_back(n.get<std::string>());
    }
    load_pane_listing(ctx, pane_index, path, false, &names);
    return;
  }
  // Reached only when the branch's load did not throw, so failed navigation adds no history entry.
  history_step(ctx, pane_index);
}

void handle_action(EngineContext& ctx, const json& action) {
  const std::string name = action_text(action, "action").value_or("");
  const std::size_t pane_index = action_side(action);
  try {
    if (name == "copy" || name == "paste" || name == "retry") {
      create_job(ctx, name, pane_index, action);
    } else if (name == "clear") {
      std::lock_guard lock(ctx.shared->mutex);
      std::erase_if(ctx.shared->state.jobs, [](const TransferJob& job) { return !is_active_job_state(job.state); });
    } else if (name == "clipboard") {
      std::lock_guard lock(ctx.shared->mutex);
      const PaneState& pane = ctx.shared->state.panes[pane_index];
      ctx.clipboard = ClipboardSelection{pane.path, pane_index, pane.selection};
    } else if (name == "mkdir" || name == "rename" || name == "delete") {
      folder_operation(ctx, name, pane_index, action);
    } else if (name == "sort") {
      sort_pane(ctx, pane_index, action);
    } else if (name == "browse" || name == "up" || name == "open" || name == "back" || name == "forward" ||
               name == "refresh" || name == "more" || name == "reveal") {
      navigate(ctx, name, pane_index, action);
    }
  } catch (const std::exception& e) {
    record_failure(ctx, pane_index, e.what());
  }
}

void engine_thread(EngineContext ctx, std::shared_ptr<WorkerThreads> threads) {
  start_up(ctx);
  for (;;) {
    // The checks below run only after a full idle turn without an action, so a steady flow of
    // actions postpones both the closing test and the status request.
    auto [status, action] = ctx.actions.receive_for(kEngineIdleTurn);
    if (status == ReceiveStatus::value) {
      if (action->is_object()) handle_action(ctx, *action);
      continue;
    }
    if (status == ReceiveStatus::closed) break;
    {
      std::lock_guard lock(ctx.shared->mutex);
      // The runner also holds an action sender, so the window dropping its handle is noticed
      // through liveness rather than by waiting for the channel to close.
      if (ctx.liveness.expired() || ctx.shared->state.closing) break;
    }
    bool lost = false;
    try {
      lost = reply_bool(exchange_file_manager(ctx.address, json{{"action", "status"}}), "closed");
    } catch (const std::exception&) {
      // A failed request counts as lost, like a reply that says closed. The loop goes on either
      // way, so later actions are still tried.
      lost = true;
    }
    if (lost) {
      std::lock_guard lock(ctx.shared->mutex);
      ctx.shared->state.status = kStatusConnectionLost;
    }
  }
  // Dropping the job sender lets the runner end after its current job.
  ctx.jobs.reset();
  // Both channel ends are released before the count drops, so a waiter that sees zero knows the
  // engine has let go of them.
  ctx.actions.reset();
  threads->ended();
}

}  // namespace

void WorkerThreads::started() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void WorkerThreads::ended() {
  std::lock_guard lock(mutex_);
  --running_;
  cv_.notify_all();
}

// The predicate is tested before waiting, so threads that ended earlier give true at once. False
// means the timeout passed with at least one still running.
bool WorkerThreads::wait_all_ended(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return running_ == 0; });
}

std::size_t action_side(const json& action) {
  const auto side = action.is_object() ? action_u64(action, "side") : std::nullopt;
  return side && *side != 0 ? kRemoteSide : kLocalSide;
}

TransferEngineHandle start_transfer_worker(const FileSessionAddress& address) {
  init_file_manager_client();
  auto actions = make_channel<json>(kActionQueueCapacity);
  auto jobs = make_channel<TransferJob>(kJobQueueCapacity);
  auto replies = make_channel<ConflictReply>(kConflictReplyCapacity);

  TransferEngineHandle handle;
  handle.state = std::make_shared<SharedTransferState>();
  handle.liveness = std::make_shared<const int>(0);
  handle.threads = std::make_shared<WorkerThreads>();
  handle.actions = actions.sender;
  handle.conflict_replies = replies.sender;

  RunnerContext runner{address, handle.state, std::move(jobs.receiver), std::move(replies.receiver),
                       actions.sender};
  EngineContext engine{address, handle.state, std::move(actions.receiver), std::move(jobs.sender),
                       handle.liveness, {}, 0};
  // Both threads are counted before either starts. Counting inside the threads would let an early
  // wait_all_ended see 0 and return too soon.
  handle.threads->started();
  handle.threads->started();
  // The thread is detached, so it owns all it uses: the context is moved in and threads is a
  // shared pointer. mutable allows the context to be moved on out of the lambda.
  std::thread([ctx = std::move(engine), threads = handle.threads]() mutable {
    engine_thread(std::move(ctx), threads);
  }).detach();
  std::thread([ctx = std::move(runner), threads = handle.threads]() mutable {
    transfer_runner_loop(std::move(ctx));
    threads->ended();
  }).detach();
  return handle;
}

void queue_transfer_action(const TransferEngineHandle& handle, const json& action) {
  if (!action.is_object()) return;
  const std::string name = action_text(action, "action").value_or("");
  SharedTransferState& shared = *handle.state;
  if (name == "conflict") {
    ConflictReply reply;
    {
      std::lock_guard lock(shared.mutex);
      if (!shared.state.conflict) return;
      reply.serial = shared.state.conflict->serial;
      // Cleared under the lock that read the serial, so a second answer to the same conflict finds
      // none and is ignored. The reply is sent after unlocking.
      shared.state.conflict.reset();
    }
    reply.choice = action_text(action, "choice").value_or("cancel");
    reply.all = action_bool(action, "all").value_or(false);
    handle.conflict_replies.send(std::move(reply));
    return;
  }
  if (name == "pause" || name == "resume") {
    std::lock_guard lock(shared.mutex);
    if (!shared.state.supports_pause) {
      shared.state.status = "Update both peers to enable pause/resume";
      return;
    }
    const auto id = action_u64(action, "id");
    if (!id) return;
    for (auto& job : shared.state.jobs) {
      // A finished job is passed over, so a late pause cannot overwrite its final state.
      if (job.id != *id || !is_active_job_state(job.state)) continue;
      job.pause_flag->store(name == "pause");
      job.state = name == "pause" ? "Paused" : "Resuming";
      break;
    }
    return;
  }
  if (name == "cancel") {
    std::lock_guard lock(shared.mutex);
    TransferState& state = shared.state;
    const auto id = action_u64(action, "id");
    for (auto& job : state.jobs) {
      // Without an id this matches each active job; with one, only that job.
      if ((id && job.id != *id) || !is_active_job_state(job.state)) continue;
      job.cancel_flag->store(true);
      // The job being run shows "Cancelling" until the runner ends it, while a waiting one can
      // show "Cancelled" at once.
      job.state = state.running && state.current_job == job.id ? "Cancelling" : "Cancelled";
    }
    // An open conflict belongs to the running job, so cancelling a job that only waits leaves the
    // question up. The !id test comes first and guards the *id after it.
    if (!id || (state.running && state.current_job == *id)) state.conflict.reset();
    return;
  }
  if (name == "select") {
    std::lock_guard lock(shared.mutex);
    PaneState& pane = shared.state.panes[action_side(action)];
    const auto generation = action_u64(action, "generation");
    // Indices mean positions in one particular order. After a sort, index 0 may be another file,
    // so a mismatch drops the selection; an action without a generation is taken as current.
    if (generation && *generation != pane.generation) return;  // drawn from an older listing
    auto indices = action.find("indices");
    pane.selection = collect_transfer_selection(*pane.entries, indices == action.end() ? json() : *indices);
    return;
  }
  json copy = action;
  if (handle.actions.try_send(copy) != TrySend::sent) {
    std::lock_guard lock(shared.mutex);
    shared.state.status = "Action queue busy; retry";
  }
}

TransferState snapshot_transfer_state(const TransferEngineHandle& handle) {
  TransferState copy;
  {
    std::lock_guard lock(handle.state->mutex);
    copy = handle.state->state;
  }
  // Done on the private copy after unlocking, so this work does not hold up the other threads.
  for (auto& pane : copy.panes) pane.root_folders = collect_root_folders(pane.roots);
  return copy;
}

}  // namespace loomview::file_window

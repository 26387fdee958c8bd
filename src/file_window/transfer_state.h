#pragma once

// The File Transfer engine's shared state. One mutex guards it; it is held only for short work that
// never waits (copying, replacing fields, offering to a channel without waiting), never across a
// request to the file service or a channel wait. The window, engine, runner and standard-input
// threads take it; there is no second lock. A job's cancel and pause flags are atomics that the
// window sets and the runner reads without the lock.

#include "file_window/listing.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace loomview::file_window {

inline constexpr std::uint64_t kLocalSide = 0;
inline constexpr std::uint64_t kRemoteSide = 1;

inline constexpr std::string_view kStatusConnecting = "Connecting…";
inline constexpr std::string_view kStatusReady = "Ready · Copy into the folder shown in the opposite pane";
inline constexpr std::string_view kStatusConnectionLost = "Connection lost — close this window and reconnect";

struct PaneState {
  std::string path;
  std::string user;
  std::vector<std::string> roots;
  std::vector<std::string> root_folders;  // filled in snapshots only
  EntryList entries = empty_entry_list();
  std::vector<std::string> selection;
  std::string error;
  std::vector<std::string> history;
  std::string sort_key;
  std::uint64_t generation = 0;
  std::uint64_t history_index = 0;
  bool loading = false;
  bool more = false;
  bool native_paths = false;
  bool descending = false;
};

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

struct TransferJob {
  std::string source_folder;
  std::string destination;
  std::vector<std::string> names;
  std::string state;
  std::string message;
  std::vector<std::string> created_names;
  SharedFlag cancel_flag = std::make_shared<std::atomic<bool>>(false);
  SharedFlag pause_flag = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t id = 0;
  std::uint64_t side = kLocalSide;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t skipped = 0;

  bool cancelled() const { return cancel_flag->load(); }
  bool paused() const { return pause_flag->load(); }
};

// "Completed", "Failed" and "Cancelled" are final; every other state counts as active.
bool is_active_job_state(std::string_view state);

// The question the runner waits on. The serial tells its answer from an answer left over from an
// earlier question.
struct PendingConflict {
  std::string name;
  std::string folder;
  bool directory = false;
  bool same_type = false;
  std::uint64_t serial = 0;
};

struct ConflictReply {
  std::string choice;
  bool all = false;
  std::uint64_t serial = 0;
};

struct TransferState {
  bool running = false;
  std::uint64_t current_job = 0;
  std::array<PaneState, 2> panes;
  std::vector<TransferJob> jobs;
  std::string status{kStatusConnecting};
  std::optional<PendingConflict> conflict;
  std::uint64_t focus_requests = 0;
  bool closing = false;
  bool supports_pause = false;

  TransferJob* find_job(std::uint64_t id);
};

struct SharedTransferState {
  std::mutex mutex;
  TransferState state;
  std::uint64_t last_conflict_serial = 0;  // under mutex
};

// True when an item of the selection equals, lies inside or contains one of the job's items.
bool job_overlaps_selection(const TransferJob& job, std::string_view folder, const std::vector<std::string>& names);

}  // namespace loomview::file_window

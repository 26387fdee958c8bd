#pragma once

// The runner thread: one copy job at a time, planned whole first, then copied node by node through
// the file service, with conflict questions answered by the window.

#include "common/channel.h"
#include "file_window/file_manager_client.h"
#include "file_window/transfer_state.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace loomview::file_window {

inline constexpr std::uint64_t kMaxFileBytes = 1'099'511'627'776ULL;  // 1 TiB
inline constexpr std::uint64_t kMaxPlannedEntries = 100'000;
inline constexpr std::uint64_t kMaxPlanDepth = 128;
inline constexpr unsigned kMaxUnusedNameTries = 9'999;
inline constexpr auto kProgressPoll = std::chrono::milliseconds(100);
inline constexpr auto kPauseWait = std::chrono::milliseconds(50);
inline constexpr auto kConflictWait = std::chrono::milliseconds(100);
inline constexpr int kCancelPolls = 100;

struct CopyPlanNode {
  Entry entry;
  std::string folder;
  std::vector<CopyPlanNode> children;
};

struct RunnerContext {
  FileSessionAddress address;
  std::shared_ptr<SharedTransferState> shared;
  Receiver<TransferJob> jobs;
  Receiver<ConflictReply> conflict_replies;
  Sender<nlohmann::json> actions;  // for "reveal"; offered without waiting
};

void transfer_runner_loop(RunnerContext context);

// "report.pdf" with n 2 gives "report (2).pdf"; "photos" gives "photos (2)"; a leading dot does not
// start an extension.
std::string numbered_name(std::string_view name, bool directory, unsigned n);

}  // namespace loomview::file_window

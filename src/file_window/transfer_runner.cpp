/*
 * Takes copy jobs from a channel one at a time and carries each out through requests to the file
 * service. A job first walks its source tree into a plan, checking limits and adding up bytes, and
 * touches the destination only once the plan stands. Progress, the pending question and the result
 * go into state shared with the window, changed under its mutex, which is released before a
 * request goes out. Errors travel as exceptions up to the loop, which settles the service before
 * it publishes the result.
 */
#include "file_window/transfer_runner.h"

#include "common/error.h"
#include "file_window/path_text.h"

#include <fmt/format.h>

#include <thread>

namespace loomview::file_window {
namespace {

using nlohmann::json;

// One job as the runner works on it.
class JobRun {
 public:
  JobRun(RunnerContext& ctx, const TransferJob& job) : ctx_(ctx), job_(job) {}

  void execute() {
    wait_while_paused();
    update([](TransferJob& j) { j.state = "Scanning"; });
    std::vector<CopyPlanNode> plan;
    for (const auto& name : job_.names) {
      const std::vector<Entry> found = read_entries(info(job_.side, job_.source_folder, name));
      if (found.empty()) throw Error("Source no longer exists");
      plan.push_back(plan_folder_copy(found.front(), job_.source_folder, 0));
    }
    update([total = byte_total_](TransferJob& j) {
      j.bytes_total = total;
      j.state = "Copying";
    });
    for (const auto& node : plan) run_transfer(node, job_.destination);
  }

 private:
  std::uint64_t destination_side() const { return 1 - job_.side; }

  // Changes the job in the shared list, found by its id.
  template <typename F>
  void update(F&& change) {
    // The change runs with the mutex held, so it must not take the mutex again or wait for the
    // service. If the job has left the list, the change is dropped.
    std::lock_guard lock(ctx_.shared->mutex);
    if (TransferJob* job = ctx_.shared->state.find_job(job_.id)) change(*job);
  }

  // A cancel also ends the pause, so a paused job stops without being resumed first; it leaves by
  // exception, which unwinds the whole run.
  void wait_while_paused() {
    while (job_.paused() && !job_.cancelled()) std::this_thread::sleep_for(kPauseWait);
    if (job_.cancelled()) throw Error("Transfer cancelled");
  }

  JsonValue info(std::uint64_t side, const std::string& folder, const std::string& name) {
    return request_file_operation(ctx_.address, side == kRemoteSide, "info", folder, name);
  }

  CopyPlanNode plan_folder_copy(const Entry& entry, const std::string& folder, std::uint64_t depth) {
    wait_while_paused();
    // Counts folders and files across all names of the job, so the entry limit holds for the job
    // and not for each item. Depth 128 and the 100,000th entry still pass.
    ++planned_;
    if (depth > kMaxPlanDepth || planned_ > kMaxPlannedEntries) throw Error("Folder copy exceeds safety limit");
    CopyPlanNode node{entry, folder, {}};
    if (entry.directory) {
      const std::string path = join_path_text(folder, entry.name);
      std::uint64_t offset = 0;
      for (;;) {
        const JsonValue reply = request_file_operation(ctx_.address, job_.side == kRemoteSide, "list", path, "", "", offset);
        const std::vector<Entry> page = read_entries(reply);
        const bool more = reply_bool(reply, "more");
        // The next page starts after the entries received so far, so an empty page with more to
        // come would ask for the same offset for ever.
        if (page.empty() && more) throw Error("Folder listing did not advance");
        for (const auto& child : page) node.children.push_back(plan_folder_copy(child, path, depth + 1));
        if (!more) break;
        offset += page.size();
      }
    } else {
      if (entry.size > kMaxFileBytes) throw Error("File exceeds 1 TiB limit");
      if (byte_total_ > UINT64_MAX - entry.size) throw Error("Copy size overflow");
      byte_total_ += entry.size;
    }
    return node;
  }

  // Waits for the user's answer to a clash; answers left over from an earlier question are dropped.
  ConflictReply ask(const PendingConflict& question) {
    std::uint64_t serial = 0;
    {
      std::lock_guard lock(ctx_.shared->mutex);
      // The number is drawn and the question shown under one lock. The counter lives in the shared
      // state and runs on across jobs, so a late answer to question 4 cannot match question 5 of
      // the next job.
      serial = ++ctx_.shared->last_conflict_serial;
      ctx_.shared->state.conflict = question;
      ctx_.shared->state.conflict->serial = serial;
    }
    for (;;) {
      // Looked at on every round, so a cancel ends the wait within about one kConflictWait; while
      // paused, answers stay in the channel.
      wait_while_paused();
      auto [status, reply] = ctx_.conflict_replies.receive_for(kConflictWait);
      if (status == ReceiveStatus::closed) {
        // The window has gone; nobody can answer.
        reply = ConflictReply{"cancel", false, serial};
      } else if (status == ReceiveStatus::timed_out || reply->serial != serial) {
        continue;
      }
      {
        std::lock_guard lock(ctx_.shared->mutex);
        auto& pending = ctx_.shared->state.conflict;
        if (pending && pending->serial == serial) pending.reset();
      }
      if (reply->all) remembered_ = reply->choice;
      return *reply;
    }
  }

  void run_transfer(const CopyPlanNode& node, const std::string& destination) {
    wait_while_paused();
    const bool directory = node.entry.directory;
    std::string target = node.entry.name;
    const std::vector<Entry> existing = read_entries(info(destination_side(), destination, target));
    bool replace = false;
    if (!existing.empty()) {
      const bool same_type = existing.front().directory == directory;
      std::string choice;
      // A remembered replace does not hold between a file and a folder; that clash is asked about
      // again, while skip and keep apply to both.
      if (remembered_ && !(*remembered_ == "replace" && !same_type)) {
        choice = *remembered_;
      } else {
        choice = ask(PendingConflict{target, destination, directory, same_type, 0}).choice;
      }
      if (choice == "skip") {
        update([](TransferJob& j) { ++j.skipped; });
        return;
      }
      if (choice == "keep") {
        target = unused_name(node.entry.name, directory, destination);
        if (directory) make_folder(destination, target);
      } else if (choice == "replace") {
        if (!same_type) throw Error("Cannot replace a different entry type");
        replace = true;  // a folder is merged into the existing one
      } else {
        // Covers cancel and a closed window. The flag is shared with the loop's copy of the job,
        // which reads it to report Cancelled instead of Failed.
        job_.cancel_flag->store(true);
        throw Error("Transfer cancelled");
      }
    } else if (directory) {
      make_folder(destination, target);
    }

    if (directory) {
      const std::string inner = join_path_text(destination, target);
      for (const auto& child : node.children) run_transfer(child, inner);
    } else {
      copy_file(node, destination, target, replace);
    }
    // True for top-level items alone, as children get a longer path. It comes last, so an item
    // that failed half-way is not listed.
    if (destination == job_.destination) update([&target](TransferJob& j) { j.created_names.push_back(target); });
  }

  void make_folder(const std::string& destination, const std::string& name) {
    request_file_operation(ctx_.address, destination_side() == kRemoteSide, "mkdir", destination, name, "");
  }

  std::string unused_name(const std::string& name, bool directory, const std::string& destination) {
    for (unsigned n = 1; n <= kMaxUnusedNameTries; ++n) {
      std::string candidate = numbered_name(name, directory, n);
      if (read_entries(info(destination_side(), destination, candidate)).empty()) return candidate;
    }
    throw Error("Cannot find unused name");
  }

  void copy_file(const CopyPlanNode& node, const std::string& destination, const std::string& target, bool replace) {
    // In both directions path carries the local folder and directory the remote one; the remote
    // flag says which of them is the source.
    const bool from_remote = job_.side == kRemoteSide;
    const JsonValue started = exchange_file_manager(ctx_.address, json{{"action", "copy"},
                                                                   {"remote", from_remote},
                                                                   {"path", from_remote ? destination : node.folder},
                                                                   {"directory", from_remote ? node.folder : destination},
                                                                   {"name", node.entry.name},
                                                                   {"target", target},
                                                                   {"replace", replace}});
    // Marks the point before this copy ends: with 5 here, a status still at 5 tells of an earlier
    // transfer, and 6 or more is this one's outcome.
    const auto revision = reply_u64(started, "revision");
    if (!revision) throw Error("Transfer not started");
    // Bytes in a status are taken as those of the current file, so earlier files are added: 300
    // done before and 50 reported shows 350.
    std::uint64_t base = 0;
    {
      std::lock_guard lock(ctx_.shared->mutex);
      if (const TransferJob* job = ctx_.shared->state.find_job(job_.id)) base = job->bytes_done;
    }
    // Remembers what the service was last told, so pause and resume are sent once per change and
    // not on every poll.
    bool paused_sent = false;
    for (;;) {
      if (job_.cancelled()) throw Error("Transfer cancelled");
      const bool paused = job_.paused();
      if (paused != paused_sent) {
        exchange_file_manager(ctx_.address, json{{"action", paused ? "pause" : "resume"}});
        update([paused](TransferJob& j) { j.state = paused ? "Paused" : "Copying"; });
        paused_sent = paused;
      }
      std::this_thread::sleep_for(kProgressPoll);
      const JsonValue status = exchange_file_manager(ctx_.address, json{{"action", "status"}});
      // Checked before busy, since a closed session may still report busy and would be polled for
      // ever.
      if (reply_bool(status, "closed")) throw Error("Connection lost");
      const std::uint64_t bytes = reply_u64(status, "bytes").value_or(0);
      const std::string text = reply_text(status, "status");
      update([&](TransferJob& j) {
        j.bytes_done = base + bytes;
        j.message = text;
      });
      const auto now = reply_u64(status, "revision");
      if (reply_bool(status, "busy") || !now || *now <= *revision) continue;
      // The file session reports "completed"; "complete" is accepted as well.
      const std::string outcome = reply_text(status, "outcome");
      if (outcome == "complete" || outcome == "completed") return;
      throw Error(text.empty() ? std::string("Transfer failed; retry") : text);
    }
  }

  RunnerContext& ctx_;
  TransferJob job_;
  std::uint64_t planned_ = 0;
  std::uint64_t byte_total_ = 0;
  std::optional<std::string> remembered_;
};

// After a failure: stop the service's transfer and wait until it is idle, closed or unreachable.
void settle_service(RunnerContext& ctx) {
  try {
    exchange_file_manager(ctx.address, json{{"action", "cancel"}});
  } catch (const std::exception&) {
  }
  // Bounded, so a service that stays busy does not hold the runner for good: 100 polls of 100 ms
  // are about 10 seconds, plus the requests.
  for (int i = 0; i < kCancelPolls; ++i) {
    try {
      const JsonValue status = exchange_file_manager(ctx.address, json{{"action", "status"}});
      if (!reply_bool(status, "busy") || reply_bool(status, "closed")) return;
    } catch (const std::exception&) {
      return;
    }
    std::this_thread::sleep_for(kProgressPoll);
  }
}

}  // namespace

std::string numbered_name(std::string_view name, bool directory, unsigned n) {
  std::string_view extension;
  if (directory || !name_extension(name, extension)) return fmt::format("{} ({})", name, n);
  // The extra 1 is the dot: archive.tar.gz has 14 characters, and less 2 for gz and 1 that leaves
  // archive.tar.
  const std::string_view stem = name.substr(0, name.size() - extension.size() - 1);
  return fmt::format("{} ({}).{}", stem, n, extension);
}

void transfer_runner_loop(RunnerContext ctx) {
  for (;;) {
    std::optional<TransferJob> job = ctx.jobs.receive();
    if (!job) return;
    if (job->cancelled()) continue;  // its state stays as the window set it
    {
      std::lock_guard lock(ctx.shared->mutex);
      ctx.shared->state.running = true;
      ctx.shared->state.current_job = job->id;
    }
    std::optional<std::string> failure;
    try {
      JobRun(ctx, *job).execute();
    } catch (const Error& e) {
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Done while running is still set and before the next job is taken, so the service gets time
    // to stop this copy before another starts.
    if (failure) settle_service(ctx);
    std::vector<std::string> created;
    {
      std::lock_guard lock(ctx.shared->mutex);
      TransferState& state = ctx.shared->state;
      state.running = false;
      // An exception thrown out of ask() leaves its question behind.
      state.conflict.reset();
      if (TransferJob* listed = state.find_job(job->id)) {
        if (failure) {
          listed->state = job->cancelled() ? "Cancelled" : "Failed";
          listed->message = *failure;
        } else {
          listed->state = "Completed";
          listed->message = fmt::format("Copy finished; {} items skipped", listed->skipped);
        }
        created = listed->created_names;
      }
    }
    // Sent after a failure too, so items finished before it are still shown.
    json reveal{{"action", "reveal"},
                {"side", 1 - job->side},
                {"path", job->destination},
                {"names", created}};
    ctx.actions.try_send(reveal);
  }
}

}  // namespace loomview::file_window

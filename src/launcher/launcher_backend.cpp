/*
 * Links the front ends to one detached worker thread. Actions travel in through a queue, while
 * results come back through one shared record that is read by copying it under its mutex. The
 * worker owns its context outright, and the handle shares only the sender and that record, so the
 * record lives on while either side still holds it.
 */
#include "launcher/launcher_backend.h"

#include "common/error.h"
#include "launcher/status_loop.h"

#include <system_error>
#include <thread>

namespace loomview::launcher {

LauncherState snapshot_launcher_state(const LauncherHandle& handle) {
  std::lock_guard lock(handle.shared->mutex);
  return handle.shared->state;
}

void submit_launcher_action(const LauncherHandle& handle, Action action) {
  // Only the status loop's own acceptance is automatic (it alone may start a recording); a front
  // end's action never is, whatever it posted.
  action.automatic = false;
  // The lock is taken only after a failed send, so a queued action never waits for a reader of the
  // state.
  if (try_send_launcher_event(handle.sender, action) == TrySend::sent) return;
  std::lock_guard lock(handle.shared->mutex);
  handle.shared->state.status = std::string(kLauncherBusy);
}

// Takes no lock itself: the mutex is not recursive, so locking here would deadlock a caller that
// already holds it.
void clear_hosting_state(LauncherState& state) {
  state.hosting = false;
  state.incoming.reset();
  state.automatic_accept = false;
}

LauncherHandle start_launcher_backend(const std::filesystem::path& data_dir, BackendOptions options) {
  auto shared = std::make_shared<SharedState>();
  auto [sender, receiver] = make_action_queue();
  auto context = std::make_unique<LauncherContext>();
  context->shared = shared;
  context->sender = sender;
  context->receiver = std::move(receiver);
  context->data_dir = data_dir;
  context->clock = options.clock;
  context->open_clipboard = std::move(options.open_clipboard);
  context->machine = options.machine;
  context->export_activity_report = std::move(options.export_activity_report);
  context->shell = options.shell;
  context->worker_spawn.program = std::move(options.worker_program);
  try {
    // The detached thread outlives this frame, so it must own the context rather than refer to it.
    std::thread([c = std::move(context)]() mutable {
      load_launcher_startup(*c);
      run_launcher_status_loop(*c);
    }).detach();
  } catch (const std::system_error&) {
    throw Error(std::string(kCannotStartWorker));
  }
  return LauncherHandle{std::move(sender), std::move(shared)};
}

}  // namespace loomview::launcher

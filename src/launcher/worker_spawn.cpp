/*
 * Starts a worker process, writes its request into its input pipe and leaves two background
 * watchers on it. Both spawns run in the same order: build the request line, start the child, hand
 * the line over, start the exit guard, then move the child into the watcher that reports its end
 * through the sender. The guard must come before that move because it takes its descriptors from
 * the child record. The caller gets the write end of the input pipe, and closing it starts the
 * guard's countdown. An error before the watcher starts is thrown to the caller and sends no
 * event.
 */
#include "launcher/worker_spawn.h"

#include "common/error.h"
#include "common/unicode_text.h"
#include "launcher/worker_lines.h"
#include "signaling/client.h"
#include "signaling/connection_events.h"
#include "store/device_id.h"
#include "store/library.h"
#include "store/local_database.h"

namespace loomview::launcher {
namespace {

namespace fs = std::filesystem;

// Waits for the input pipe to lose its last writer; then gives the worker the grace period and
// kills it if it is still there. Owns only the two descriptors, never the child record.
void start_exit_guard(platform::ChildProcess& child, WatcherSleep sleep) {
  platform::OwnedFd hangup = child.take_stdin_hangup();
  platform::OwnedFd handle = child.open_exit_handle();
  start_watcher([hangup = std::move(hangup), handle = std::move(handle), sleep = std::move(sleep)] {
    if (!platform::wait_for_hangup(hangup.get(), handle.get())) return;
    // The grace is counted in sleeps, not read from a clock, so an injected sleep controls it
    // fully. With 60 s there are up to sixty one-second sleeps with a check before each; a worker
    // that ends during the third is noticed at the fourth check. The check after the loop covers
    // the last sleep.
    for (auto waited = std::chrono::seconds(0); waited < kWorkerExitGrace; waited += std::chrono::seconds(1)) {
      if (platform::process_ended(handle.get())) return;
      sleep(std::chrono::seconds(1));
    }
    if (!platform::process_ended(handle.get())) platform::kill_process(handle.get());
  });
}

platform::ChildProcess start_worker(std::string_view role, std::vector<std::string> env, const WorkerSpawnOptions& o) {
  const fs::path program = o.program ? *o.program : platform::current_executable();
  // The guard depends on keep_stdin_hangup: it takes that descriptor after the input pipe itself
  // has left the child record.
  return platform::ChildProcess::spawn(program, {std::string(role)},
                                       platform::ChildOptions{.pipe_stdin = true,
                                                              .pipe_stdout = true,
                                                              .null_stderr = true,
                                                              .keep_stdin_hangup = true,
                                                              .extra_env = std::move(env)});
}

// Writes the line; on failure the child goes (killed and reaped with its record) and the error
// is the caller's.
platform::OwnedFd hand_over(platform::ChildProcess& child, std::string_view line, std::string_view missing) {
  // Ownership leaves the child record here, so the worker's end of input depends on the caller and
  // not on how long the watcher keeps the record.
  platform::OwnedFd in = child.take_stdin();
  if (!in) throw Error(std::string(missing));
  // A worker that died at once must come back as a write error, not end the launcher.
  platform::ignore_broken_pipe_signal();
  platform::write_all(in.get(), line);
  return in;
}

}  // namespace

// Ids are compared in parsed form and the first match wins. A saved name of "  Office PC " for
// 123456789 gives "Office PC (123-456-789)"; a device that is not saved, or whose name is blank
// after trimming, gets the default name.
std::string viewer_label(const fs::path& data_dir, std::string_view remote_id) {
  const store::DeviceId id = store::parse_device_id(remote_id);
  std::string name;
  for (const auto& device : store::list_saved_devices(store::new_local_store(data_dir), "")) {
    if (device.device_id == id) {
      name = std::string(text::trim_white_space(device.display_name));
      break;
    }
  }
  if (name.empty()) name = kDefaultViewerName;
  return name + " (" + store::format_device_id(id) + ")";
}

platform::OwnedFd spawn_session_worker(const fs::path& data_dir, const std::string& remote_id,
                                       signaling::ConnectionStatus status, const std::string& account_name,
                                       const std::string& account_email, const ActionSender& sender,
                                       const WorkerSpawnOptions& options) {
  // The label, the relay lookup and the request line all come before the child starts, so a
  // failure in any of them leaves no process behind.
  const std::string label = viewer_label(data_dir, remote_id);
  std::optional<signaling::RelayCredentials> relay;
  if (status.relay) {
    relay = signaling::relay_tunnel_url(signaling::open_signaling_client(data_dir), status.session_id, "controller");
  }
  WorkerRequest request;
  request.direct = std::move(status.direct);
  request.relay = std::move(relay);
  request.certificate = std::move(status.certificate);
  request.secure = status.relay;
  request.root = data_dir;
  request.id = remote_id;
  request.endpoint = std::move(status.endpoint);
  request.password = std::move(status.access_key);
  // Copied, not moved like its neighbours, because the watcher below still needs the session id.
  request.session_id = status.session_id;
  request.account_name = account_name;
  request.account_email = account_email;
  const std::string line = serialize_worker_request(request);

  platform::ChildProcess child = start_worker(
      "session-worker",
      {std::string(kViewerLabelEnv) + "=" + label, std::string(kRemotePlatformEnv) + "=" + status.destination_platform},
      options);
  platform::OwnedFd in = hand_over(child, line, "Missing child input pipe");
  start_exit_guard(child, options.sleep);
  start_watcher([child = std::move(child), session_id = status.session_id, sender]() mutable {
    watch_session_worker(std::move(child), session_id, sender);
  });
  return in;
}

platform::OwnedFd spawn_host_worker(const HostRequest& request, const ActionSender& sender,
                                    const WorkerSpawnOptions& options) {
  const std::string line = host_request_line(request);
  platform::ChildProcess child = start_worker("host-worker", {}, options);
  platform::OwnedFd in = hand_over(child, line, "Missing host input pipe");
  start_exit_guard(child, options.sleep);
  start_watcher([child = std::move(child), sender]() mutable { watch_host_worker(std::move(child), sender); });
  return in;
}

void watch_session_worker(platform::ChildProcess child, const std::string& session_id, const ActionSender& sender) {
  std::optional<Outcome> outcome;
  try {
    platform::OwnedFd out = child.take_stdout();
    bool overflow = false;
    // Output is read before the wait, since a worker blocked on a full pipe would never exit.
    const std::string text = collect_output(out.get(), kSessionOutputLimit, overflow);
    // Closing the read end first makes a worker that is still writing fail instead of blocking
    // while the wait below waits for it.
    out.reset();
    (void)child.wait();
    if (!overflow) outcome = deserialize_worker_outcome(text);
  } catch (const Error&) {
  }
  // "finished" means that an outcome was parsed, even one that carries an error. The exit status
  // is ignored, so a worker killed after writing its whole outcome still counts as finished.
  Action action = internal_action(outcome ? "finished" : "failed");
  action.session_id = session_id;
  if (outcome) {
    // Writing the parsed record again normalizes the text: {"error":"x"} becomes
    // {"history":null,"error":"x"}.
    serialize_worker_outcome(*outcome, action.comment);
  } else {
    action.comment = std::string(kSessionFailed);
  }
  send_launcher_event(sender, std::move(action));
}

}  // namespace loomview::launcher

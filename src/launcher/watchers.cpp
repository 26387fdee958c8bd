/*
 * Waits for slow events, such as a worker's output and exit or an answer from the signaling
 * server, and reports them as internal actions on the launcher's queue. The polling functions
 * sleep before each request, through a function the caller can replace. Errors caught here are
 * dropped or become an action's text, while collect_output passes a read failure on as its own
 * Error. Results cross between threads through the action queue and the one-shot signals.
 */
#include "launcher/watchers.h"

#include "common/error.h"
#include "common/json_text.h"
#include "common/unicode_text.h"
#include "platform/child_process.h"
#include "signaling/connection_events.h"
#include "signaling/connections.h"
#include "signaling/sign_in.h"

#include <algorithm>
#include <thread>

namespace loomview::launcher {

std::string read_host_status_line(BufferedInput& input) {
  std::string error;
  std::string line;
  try {
    // Asking for one byte more than the limit tells the cases apart: a size of 65536 still passes,
    // and 65537 means the line is too long.
    line = input.read_line(kHostLineLimit + 1);
    if (line.size() > kHostLineLimit) {
      error = "Host readiness line is too long";
      line.clear();
    } else if (!text::is_valid_utf8(line)) {
      error = "stream did not contain valid UTF-8";
      line.clear();
    }
  } catch (const Error& e) {
    error = e.chain();
    line.clear();
  }
  // The error paths above have cleared line, so any text left here came from a good read. A blank
  // line without an error gives kHostExitedEarly.
  const std::string_view trimmed = text::trim_white_space(line);
  if (!trimmed.empty()) return std::string(trimmed);
  if (!error.empty()) return "Host startup failed: " + error;
  return std::string(kHostExitedEarly);
}

void watch_host_worker(platform::ChildProcess child, const ActionSender& sender) {
  platform::OwnedFd out = child.take_stdout();
  {
    BufferedInput input(out.get());
    Action status = internal_action("host_status");
    status.comment = read_host_status_line(input);
    // Keep the pipe flowing whether or not the launcher still listens.
    const bool delivered = send_launcher_event(sender, std::move(status));
    try {
      // Draining must come before the wait: a worker stuck writing to a full pipe would not exit,
      // and wait() would not return.
      input.drain();
    } catch (const Error&) {
    }
    out.reset();
    // Stays "failed" both for an unsuccessful exit and for a wait that throws.
    std::string result = "failed";
    try {
      if (child.wait().success()) result = "completed";
    } catch (const Error&) {
    }
    // Tested only after the wait, so the child is reaped even when nobody received the first
    // report.
    if (!delivered) return;
    Action stopped = internal_action("host_stopped");
    stopped.comment = std::move(result);
    send_launcher_event(sender, std::move(stopped));
  }
}

void watch_worker_input(BufferedInput& input, const OneShot& stop, const OneShot& by_byte) {
  try {
    if (input.read_byte()) by_byte.fire();
  } catch (const Error&) {
  }
  stop.fire();
}

std::string collect_output(int fd, std::size_t limit, bool& overflow) {
  std::string out;
  overflow = false;
  char buf[BufferedInput::kBufferSize];
  for (;;) {
    std::size_t n = 0;
    try {
      n = platform::read_some(fd, buf);
    } catch (const Error& e) {
      throw Error("Cannot read the worker's output: " + e.message());
    }
    if (n == 0) break;
    // The inner min keeps the unsigned subtraction from wrapping. With a limit of 10 and 8 bytes
    // held, room is 2: a read of 5 bytes keeps two, drops three and sets overflow. Reading then
    // goes on to the end of the output, so the writer is not held up.
    const std::size_t room = limit - std::min(limit, out.size());
    if (n > room) overflow = true;
    out.append(buf, std::min(room, n));
  }
  return out;
}

WatcherSleep real_sleep() {
  return [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

namespace {

std::string account_json(const signaling::AccountUser& user) {
  std::string out;
  JsonText w(out);
  signaling::write_account_user(w, user);
  return out;
}

}  // namespace

void wait_for_social_login(const ActionSender& sender, signaling::SignalingClient client, const std::string& flow_id,
                           const WatcherSleep& sleep) {
  // Counting starts at 1, so the 120th poll without an account is no longer below
  // kSocialLoginPolls and reports the timeout.
  for (int poll = 1;; ++poll) {
    sleep(std::chrono::seconds(1));
    Action result = internal_action("failed");
    try {
      // An Error thrown here ends the waiting at once and is reported, whereas the two connection
      // watchers below go on to their next poll.
      const auto user = signaling::poll_social_login(client, flow_id);
      if (!user) {
        if (poll < kSocialLoginPolls) continue;
        result.comment = "Social login timed out";
      } else {
        result = internal_action("social_complete");
        result.comment = account_json(*user);
      }
    } catch (const Error& e) {
      result.comment = e.what();
    }
    send_launcher_event(sender, std::move(result));
    return;
  }
}

void await_connection_acceptance(const ActionSender& sender, const signaling::SignalingClient& client,
                                 const std::string& session_id, const std::string& remote_id,
                                 const WatcherSleep& sleep) {
  for (int poll = 0; poll < kAcceptancePolls; ++poll) {
    sleep(std::chrono::milliseconds(500));
    try {
      const auto status = signaling::poll_connection_status(client, session_id);
      // Any other state is reported, a refusal included; the receiver learns which from the
      // serialized status in comment. A poll that throws also uses up a try, so the sleeps add up
      // to at most 125 * 500 ms = 62.5 seconds.
      if (status.state == "CONNECTION_REQUESTED") continue;
      Action a = internal_action("connection_status");
      a.id = remote_id;
      a.session_id = session_id;
      a.comment = signaling::serialize_connection_status(status);
      send_launcher_event(sender, std::move(a));
      return;
    } catch (const Error&) {
    }
  }
  Action a = internal_action("failed");
  a.session_id = session_id;
  a.comment = "The connection could not be established. Please try again.";
  send_launcher_event(sender, std::move(a));
}

void await_session_established(const ActionSender& sender, const signaling::SignalingClient& client,
                               const std::string& session_id, const WatcherSleep& sleep) {
  for (int poll = 0; poll < kEstablishedPolls; ++poll) {
    sleep(std::chrono::milliseconds(500));
    std::string state;
    try {
      state = signaling::poll_connection_status(client, session_id).state;
    } catch (const Error&) {
      // A failed request counts as one of the 60 tries, which bounds the sleeps at 30 seconds.
      continue;
    }
    if (state == "CONNECTION_ESTABLISHED") {
      Action a = internal_action("connected");
      a.session_id = session_id;
      send_launcher_event(sender, std::move(a));
      return;
    }
    // Only these two states end the loop early without a report; others, such as REJECTED, are
    // polled until the tries run out.
    if (state == "CONNECTION_FAILED" || state == "CONNECTION_DISCONNECTED") return;
  }
}

void cancel_connection_request(const signaling::SignalingClient& client, const std::string& session_id) {
  try {
    signaling::post_connection_event(client, session_id, "failed", "Controller cancelled the request");
  } catch (const Error&) {
  }
}

}  // namespace loomview::launcher

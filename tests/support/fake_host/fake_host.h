#pragma once

// A host for controller tests that speaks the session protocol as a host does, scripted per test:
// how it opens (challenge, lockout refusal, immediate admission, a stray message, silence), the
// verdict it gives, the screen packets it sends (made with the real encoder) and whether it closes.

#include "capture/captured_frame.h"
#include "proto/session_message.h"
#include "transport/tls_config.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace loomview::testing {

struct FakeHostScript {
  enum class Opening { challenge, refuse_at_once, admit_at_once, stray_message, silence };
  Opening opening = Opening::challenge;
  // The verdict after the controller's response (or the opening verdict for refuse/admit_at_once).
  proto::AuthResult verdict;
  bool reply_with_stray_message = false;  // answer the response with a control message instead
  int screen_packets = 0;
  std::uint32_t width = 64;
  std::uint32_t height = 48;
  int control_messages_before_screen = 0;
  std::vector<proto::SessionMessage> after_screen;  // sent once the screen packets are out
  bool close_after_script = true;  // else stay silent until the controller goes
  // While it stays, each message of the controller may be answered with these.
  std::function<std::vector<proto::SessionMessage>(const proto::SessionMessage&)> answer;
  // While it stays, the connection is closed after the answer to a message for which this is true.
  std::function<bool(const proto::SessionMessage&)> close_after;
  transport::ServerConfig tls;     // serve TLS when set
  // The picture of screen packet n (width x height); empty: a gradient that changes with n.
  std::function<capture::CapturedFrame(std::uint32_t width, std::uint32_t height, int n)> picture;
};

// A verdict that admits with every permission and capability.
proto::AuthResult admitting_verdict();

class FakeHost {
 public:
  explicit FakeHost(FakeHostScript script);
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  std::string address() const;  // "127.0.0.1:<port>"
  // The controller's AuthResponse, once it has arrived (waits up to 5 s).
  std::optional<proto::SessionMessage> wait_for_response();
  // Every message the controller sent after authentication, once the connection has ended.
  std::vector<proto::SessionMessage> wait_for_end();
  // Waits until what the controller has sent so far satisfies done, or the connection ends, or the
  // timeout passes; returns what was received by then.
  std::vector<proto::SessionMessage> wait_for_received(
      const std::function<bool(const std::vector<proto::SessionMessage>&)>& done, std::chrono::milliseconds timeout);
  bool ended() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace loomview::testing

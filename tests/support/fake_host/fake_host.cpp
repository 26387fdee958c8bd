/*
 * Plays the host's end of one scripted connection. The constructor binds a loopback port, spawns
 * the serve coroutine and starts the thread that runs it, so a controller can connect as soon as
 * the object exists. The coroutine sends the opening, then screen packets if the verdict admits,
 * then reads what the controller sends. The test's thread meets it through State: the coroutine
 * stores under the mutex and notifies, and the wait methods sleep on the condition variable and
 * return copies. The script is written before the thread starts and is not changed afterwards.
 */
#include "tests/support/fake_host/fake_host.h"

#include "codec/screen_codec.h"
#include "transport/frame_codec.h"
#include "transport/tls_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace loomview::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

// The mutex guards response, received and ended, which the io thread writes and the test's thread
// reads. Members are destroyed in reverse order, so io must stay declared before acceptor, which
// uses it.
struct FakeHost::State {
  FakeHostScript script;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<proto::SessionMessage> response;
  std::vector<proto::SessionMessage> received;
  bool ended = false;
};

proto::AuthResult admitting_verdict() {
  proto::AuthResult r;
  r.set_authenticated(true);
  r.set_session_id("sess-42");
  auto* p = r.mutable_granted_permissions();
  p->set_allow_keyboard(true);
  p->set_allow_mouse(true);
  p->set_allow_clipboard(true);
  p->set_allow_file_transfer(true);
  r.set_supports_hid_keyboard(true);
  r.set_supports_text_clipboard(true);
  r.set_supports_file_transfer(true);
  r.set_supports_precise_scroll(true);
  r.set_supports_file_browser(true);
  return r;
}

namespace {

// The sequence is reduced to a flag: 1, a verdict that opens the session, passes true, and 2, a
// verdict after the challenge, passes false.
proto::SessionMessage wrap_result(const proto::AuthResult& r, std::uint64_t sequence) {
  return proto::wrap_auth_result(r, sequence == 1);
}

// The first and third bytes move with n, so successive pictures differ. Values wrap at 256: with n
// = 2, the pixel at x = 300, y = 5 gets 46, 5, 14, 255. Rows are found through stride, which need
// not equal w * 4.
capture::CapturedFrame picture(std::uint32_t w, std::uint32_t h, int n) {
  capture::CapturedFrame f = capture::rgba_frame(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &f.data[y * f.stride + x * 4];
      p[0] = static_cast<std::uint8_t>(x + static_cast<std::uint32_t>(n));
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(n * 7);
      p[3] = 255;
    }
  }
  return f;
}

asio::awaitable<void> serve(FakeHost::State* s) {
  auto socket = co_await s->acceptor.async_accept(asio::use_awaitable);
  transport::StreamPtr stream;
  if (s->script.tls) {
    auto tls = co_await transport::transport_tls_accept(s->script.tls, std::move(socket));
    stream = transport::make_tls_stream(std::move(tls));
  } else {
    stream = transport::make_tcp_stream(std::move(socket));
  }
  auto writer = transport::new_frame_writer(stream);
  const auto& script = s->script;
  using Opening = FakeHostScript::Opening;
  // Stays false after silence, a stray message or a verdict that refuses, and then no screen
  // packet or after_screen message goes out.
  bool admitted = false;
  switch (script.opening) {
    case Opening::silence:
      break;
    case Opening::stray_message: {
      co_await transport::write_message(writer, proto::control_message(proto::Ping));
      break;
    }
    // Both openings run the same code. The verdict's authenticated flag decides whether the
    // session goes on, so the script must set it to match the opening.
    case Opening::refuse_at_once:
    case Opening::admit_at_once:
      co_await transport::write_message(writer, wrap_result(script.verdict, 1));
      admitted = script.verdict.authenticated();
      break;
    case Opening::challenge: {
      proto::SessionMessage challenge;
      challenge.set_type(proto::kTypeAuthChallenge);
      challenge.set_sequence(1);
      auto* c = challenge.mutable_auth_challenge();
      c->set_salt(std::string("\x01\x02\x03\x04", 4));
      c->set_nonce(std::string("\x05\x06\x07\x08", 4));
      c->set_argon2_iterations(3);
      c->set_argon2_memory(65536);
      co_await transport::write_message(writer, challenge);
      auto reply = co_await transport::read_message(*stream);
      {
        // Stored and signalled before the verdict is written, so wait_for_response can return
        // while the controller still awaits its answer. This message is not added to received.
        std::lock_guard lock(s->mutex);
        s->response = reply;
      }
      s->cv.notify_all();
      if (script.reply_with_stray_message) {
        co_await transport::write_message(writer, proto::control_message(proto::Ping));
      } else {
        co_await transport::write_message(writer, wrap_result(script.verdict, 2));
        admitted = script.verdict.authenticated();
      }
      break;
    }
  }
  if (admitted) {
    for (int i = 0; i < script.control_messages_before_screen; ++i) {
      co_await transport::write_message(writer, proto::control_message(proto::ClipboardStatus));
    }
    codec::ScreenEncoder encoder;
    for (int i = 0; i < script.screen_packets; ++i) {
      auto frame = script.picture ? script.picture(script.width, script.height, i) : picture(script.width, script.height, i);
      auto packet = encoder.encode_frame(frame, false);
      co_await transport::write_message(writer, proto::wrap_video_packet(std::move(packet)));
    }
    for (const auto& m : script.after_screen) co_await transport::write_message(writer, m);
  }
  // A silent opening keeps reading even when close_after_script is true, its default; otherwise
  // the coroutine would end at once and the controller would see a close instead of silence.
  if (!script.close_after_script || script.opening == Opening::silence) {
    // Read until the controller goes, keeping what it sends.
    for (;;) {
      proto::SessionMessage m;
      try {
        m = co_await transport::read_message(*stream);
      } catch (const Error&) {
        break;
      }
      // Both callbacks see m before it is moved into received, and they run without the lock. The
      // message is published before its answers are written, so a waiting test may wake before the
      // controller has them.
      std::vector<proto::SessionMessage> answers;
      if (script.answer) answers = script.answer(m);
      const bool close = script.close_after && script.close_after(m);
      {
        std::lock_guard lock(s->mutex);
        s->received.push_back(std::move(m));
      }
      s->cv.notify_all();
      for (const auto& a : answers) co_await transport::write_message(writer, a);
      if (close) break;
    }
  }
}

}  // namespace

FakeHost::FakeHost(FakeHostScript script) : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
  // Port 0 lets the system choose a free port, which address() reads back.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  // The work left in io at the end must not own the state that owns io, or neither is ever freed;
  // the state outlives the io thread and everything io still holds.
  auto* s = state_.get();
  // Spawned before the thread starts, so that run() finds work and does not return immediately.
  // The handler sets ended however the coroutine finishes, which releases the waiters early.
  asio::co_spawn(state_->io, serve(s), [s](std::exception_ptr) {
    {
      std::lock_guard lock(s->mutex);
      s->ended = true;
    }
    s->cv.notify_all();
  });
  state_->thread = std::thread([s] { s->io.run(); });
}

// Stopping io abandons a pending accept or read, so the join does not depend on the controller.
// The thread must be joined before State is destroyed, since destroying a joinable std::thread
// terminates the process.
FakeHost::~FakeHost() {
  state_->io.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::string FakeHost::address() const {
  return "127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port());
}

// Empty if the connection ended without a response or the wait ran out.
std::optional<proto::SessionMessage> FakeHost::wait_for_response() {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return state_->response.has_value() || state_->ended; });
  return state_->response;
}

// After 10 s without an end, returns what has arrived so far; ended() tells the two cases apart.
std::vector<proto::SessionMessage> FakeHost::wait_for_end() {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return state_->ended; });
  return state_->received;
}

// done runs with the mutex held, so it must not call this object's other methods, which would lock
// it again.
std::vector<proto::SessionMessage> FakeHost::wait_for_received(
    const std::function<bool(const std::vector<proto::SessionMessage>&)>& done, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait_for(lock, timeout, [&] { return state_->ended || done(state_->received); });
  return state_->received;
}

bool FakeHost::ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

}  // namespace loomview::testing

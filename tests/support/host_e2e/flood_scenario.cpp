#include "tests/support/host_e2e/flood_scenario.h"

#include "proto/session_message.h"
#include "transport/frame_codec.h"
#include "transport/frame_stream.h"
#include "transport/timed_steps.h"
#include "transport/tls_config.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <exception>
#include <mutex>
#include <thread>

namespace loomview::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kLockedPrefix = "Account temporarily locked due to too many failed attempts. Try again in ";

// Shared by all coroutines of one password flood. run_auth_flood fills the first members by
// position, so their order must match its braces.
struct Run {
  const FloodPlan& plan;
  FloodReport& report;
  transport::ClientConfig tls;
  std::vector<std::string> holder_addresses;
  std::vector<std::string> guess_addresses;
  std::mutex mutex;  // guards report while the clients run
  std::atomic<int> next_guess{0};
  std::atomic<int> guesses_done{0};
  std::atomic<int> clients_running{0};

  // Takes the mutex itself, so it must not be called with the mutex held.
  void odd(std::string what) {
    std::lock_guard lock(mutex);
    report.odd.push_back(std::move(what));
  }
  // Puts one step under the plan's limit. Callers tell a stall from a closed connection by the
  // text of the exception, through timed_out.
  template <typename T>
  asio::awaitable<T> within(asio::awaitable<T> op) {
    return transport::run_timed_step("Flood client step", std::chrono::seconds(plan.step_limit_seconds), std::move(op));
  }
};

asio::awaitable<tcp::socket> connect_from(const std::string& source, std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  socket.open(tcp::v4());
  // The port is chosen at connect time: a bind to port 0 searches the whole port range, which
  // grows costly once thousands of closed connections from one address linger.
  const int on = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  socket.bind({asio::ip::make_address(source), 0});
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_return socket;
}

// The connect and the TLS handshake are limited separately: with a limit of 15 s, opening a TLS
// stream may take up to 30 s.
asio::awaitable<transport::StreamPtr> open_stream(Run& run, const std::string& source) {
  auto socket = co_await run.within(connect_from(source, run.plan.port));
  if (!run.tls) co_return transport::make_tcp_stream(std::move(socket));
  co_return transport::make_tls_stream(co_await run.within(transport::connect_tls(run.tls, std::move(socket))));
}

proto::SessionMessage answer(std::string password) {
  proto::AuthResponse response;
  response.set_auth_tag(std::move(password));
  return proto::wrap_auth_response(std::move(response));
}

// Goes by the message text, so the system's own "Connection timed out" counts as a stall too.
bool timed_out(const std::exception& e) {
  return std::string_view(e.what()).find("timed out") != std::string_view::npos;
}

// One wrong guess on a fresh connection.
asio::awaitable<void> guess(Run& run, int n) {
  enum { Invalid, Locked, Refused, Odd } outcome = Odd;
  std::string what;
  try {
    // Addresses are used in turn: with 3 of them, guess 4 goes to index 1.
    const auto& from = run.guess_addresses[static_cast<std::size_t>(n) % run.guess_addresses.size()];
    auto stream = co_await open_stream(run, from);
    auto writer = transport::new_frame_writer(stream);
    auto first = co_await run.within(transport::read_message(*stream));
    if (first.has_auth_result() && first.auth_result().error_message().starts_with(kLockedPrefix)) {
      outcome = Locked;
    } else if (!first.has_auth_challenge()) {
      what = "first message: " + first.ShortDebugString();
    } else {
      co_await run.within(transport::write_message(writer, answer("wrong-" + std::to_string(n))));
      auto result = co_await run.within(transport::read_message(*stream));
      if (result.has_auth_result() && result.auth_result().error_message() == "Invalid password") {
        outcome = Invalid;
      } else if (result.has_auth_result() && result.auth_result().error_message().starts_with(kLockedPrefix)) {
        // Waited for the guesses before it, which locked the address meanwhile: no hash.
        outcome = Locked;
      } else {
        what = "result: " + result.ShortDebugString();
      }
    }
  } catch (const std::exception& e) {
    // Closed at once (no reply, or no handshake with TLS) is the cap's answer; a stall is not.
    outcome = timed_out(e) ? Odd : Refused;
    what = e.what();
  }
  // Locked only after the last co_await: a coroutine may resume on another thread, and a
  // std::mutex must be unlocked by the thread that locked it.
  std::lock_guard lock(run.mutex);
  auto& r = run.report;
  ++r.guesses;
  if (outcome == Invalid) ++r.invalid;
  if (outcome == Locked) ++r.locked;
  if (outcome == Refused) ++r.refused;
  // Pushed directly, since run.odd would lock the same mutex again and deadlock.
  if (outcome == Odd) r.odd.push_back("guess " + std::to_string(n) + ": " + what);
}

asio::awaitable<void> flood_worker(Run& run) {
  // The atomic increment gives each number to one worker. With 1000 guesses, 0 to 999 are used and
  // a worker stops at its first number past them.
  for (int n; (n = run.next_guess++) < run.plan.guesses;) {
    co_await guess(run, n);
    ++run.guesses_done;
  }
}

// Opens idle connections and keeps them; whatever the host does with them is its business.
asio::awaitable<void> hold(Run& run, std::vector<tcp::socket>& held) {
  // A failed connect is noted and the loop goes on, so held may get fewer than holders sockets.
  // Its vectors belong to scenario, which keeps the sockets open through its last sign-in.
  for (int i = 0; i < run.plan.holders; ++i) {
    try {
      const auto& from = run.holder_addresses[static_cast<std::size_t>(i) % run.holder_addresses.size()];
      held.push_back(co_await run.within(connect_from(from, run.plan.port)));
    } catch (const std::exception& e) {
      run.odd(std::string("holder connect: ") + e.what());
    }
  }
}

// Signs in with the right password and reads screen frames; the number of frames read.
asio::awaitable<int> sign_in(Run& run, int frames) {
  auto stream = co_await open_stream(run, run.plan.legit_address);
  auto writer = transport::new_frame_writer(stream);
  auto first = co_await run.within(transport::read_message(*stream));
  if (!first.has_auth_challenge()) throw std::runtime_error("no challenge: " + first.ShortDebugString());
  co_await run.within(transport::write_message(writer, answer(run.plan.password)));
  {
    std::lock_guard lock(run.mutex);
    // Counted before the verdict, so a refused sign-in counts too. The block frees the mutex
    // before the next co_await.
    ++run.report.right_answers;
  }
  auto result = co_await run.within(transport::read_message(*stream));
  if (!result.auth_result().authenticated()) throw std::runtime_error("refused: " + result.ShortDebugString());
  int seen = 0;
  while (seen < frames) {
    // The limit applies to each read, not to the whole loop; other messages are skipped and do not
    // count.
    auto m = co_await run.within(transport::read_message(*stream));
    if (m.has_video_packet()) ++seen;
  }
  co_return seen;
}

asio::awaitable<void> legit_client(Run& run, std::vector<tcp::socket>& held) {
  // Well into the flood, and with the holder's second wave in place.
  asio::steady_timer wait(co_await asio::this_coro::executor);
  // With 1000 guesses this waits until 250 have finished, failed ones included; below 4 guesses
  // the quotient is 0 and there is no wait.
  while (run.guesses_done < run.plan.guesses / 4) {
    wait.expires_after(2ms);
    co_await wait.async_wait(asio::use_awaitable);
  }
  co_await hold(run, held);
  try {
    // sign_in returns only once all frames have arrived, so a client let in but not streamed to is
    // not reported as admitted.
    const int frames = co_await sign_in(run, run.plan.legit_frames);
    std::lock_guard lock(run.mutex);
    run.report.legit_admitted = true;
    run.report.legit_frames = frames;
  } catch (const std::exception& e) {
    run.odd(std::string("legit client: ") + e.what());
  }
}

// Frames a controller would never send: the host must close the connection without a result.
asio::awaitable<void> bad_frames(Run& run) {
  const std::vector<std::vector<std::uint8_t>> frames = {
      {0x00, 0x01, 0x00, 0x01},                                // announces 65,537 bytes
      {0xFF, 0xFF, 0xFF, 0xFF},                                // announces 4 GiB
      {0x00, 0x00, 0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFF},        // a body that is no message
      {0x00, 0x00, 0x00, 0x04, 0x0A, 0x7F, 0x08, 0x01},        // a field longer than the body
  };
  for (const auto& bytes : frames) {
    // Needs no lock: scenario runs this after the flood's clients have ended. An attempt counts
    // even when it fails before its bytes are sent.
    ++run.report.bad_frames;
    try {
      auto stream = co_await open_stream(run, run.plan.bad_frame_address);
      auto first = co_await run.within(transport::read_message(*stream));
      if (!first.has_auth_challenge()) {
        run.odd("bad frame: no challenge: " + first.ShortDebugString());
        continue;
      }
      // Goes to the stream directly so that the bytes leave exactly as listed; the second buffer
      // is empty.
      if (auto ec = co_await stream->write_all({asio::buffer(bytes), asio::const_buffer()})) {
        run.odd("bad frame: write: " + ec.message());
        continue;
      }
      // This read is meant to throw. Getting past it means the host answered.
      auto reply = co_await run.within(transport::read_message(*stream));
      run.odd("bad frame answered: " + reply.ShortDebugString());
    } catch (const std::exception& e) {
      if (timed_out(e)) {
        run.odd(std::string("bad frame: ") + e.what());
      } else {
        std::lock_guard lock(run.mutex);
        ++run.report.bad_frames_closed;
      }
    }
  }
}

asio::awaitable<void> scenario(Run& run) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<tcp::socket> held, held_later;
  co_await hold(run, held);

  const auto start = std::chrono::steady_clock::now();
  auto spawn = [&](asio::awaitable<void> body) {
    // Raised before the coroutine is spawned, so the loop below cannot see zero while a client is
    // still to begin.
    ++run.clients_running;
    asio::co_spawn(executor, std::move(body), [&run](std::exception_ptr e) {
      // Noted before the count drops, because at zero the scenario goes on to use the report
      // without the lock.
      if (e) run.odd("client ended by an exception");
      --run.clients_running;
    });
  };
  for (int i = 0; i < run.plan.parallel; ++i) spawn(flood_worker(run));
  spawn(legit_client(run, held_later));
  asio::steady_timer wait(executor);
  while (run.clients_running > 0) {
    wait.expires_after(2ms);
    co_await wait.async_wait(asio::use_awaitable);
  }
  // allowed() builds on this figure: with one address, 45 s gives 3 * 1 * (1 + 1) = 6 guesses.
  run.report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  co_await bad_frames(run);
  try {
    run.report.alive_after = co_await sign_in(run, 1) == 1;
  } catch (const std::exception& e) {
    run.odd(std::string("sign-in after the flood: ") + e.what());
  }
}

struct IdleRun {
  const IdleFloodPlan& plan;
  IdleFloodReport& report;
  transport::ClientConfig tls;
  std::chrono::steady_clock::time_point end;
  std::mutex mutex;  // guards report.failed and the try figures
  std::atomic<long> connects{0};
  std::atomic<long> closed{0};
  std::atomic<int> running{0};
};

// One idle socket: connects, says nothing, and connects again once the host has closed it.
asio::awaitable<void> idle_socket(IdleRun& run, std::string from) {
  std::array<char, 512> sink;
  while (std::chrono::steady_clock::now() < run.end) {
    try {
      auto socket = co_await transport::run_timed_step("Idle connect", 5s, connect_from(from, run.plan.port));
      ++run.connects;
      // Whatever the host sends (a challenge without TLS) is read and dropped until it closes.
      const auto left = run.end - std::chrono::steady_clock::now();
      // Limited to what is left of the run, so an idle socket is let go at the end even if the
      // host never closes it. The closure is a temporary that lives until this co_await is over,
      // which keeps its captures valid.
      co_await transport::run_timed_step("Idle wait", left, [&]() -> asio::awaitable<void> {
        for (;;) co_await socket.async_read_some(asio::buffer(sink), asio::use_awaitable);
      }());
    } catch (const std::exception& e) {
      // A timeout, the normal end of the last wait, is not counted; other errors are, a failed
      // connect included.
      if (!timed_out(e)) ++run.closed;
    }
  }
}

// One sign-in with the right password up to the first screen frame, under the try's deadline.
asio::awaitable<void> rightful_try(IdleRun& run) {
  // The coroutine reaches its captures through this closure, so body must stay in scope until the
  // co_await below is over.
  auto body = [&]() -> asio::awaitable<void> {
    auto socket = co_await connect_from(run.plan.legit_address, run.plan.port);
    transport::StreamPtr stream;
    if (run.tls) {
      stream = transport::make_tls_stream(co_await transport::connect_tls(run.tls, std::move(socket)));
    } else {
      stream = transport::make_tcp_stream(std::move(socket));
    }
    auto writer = transport::new_frame_writer(stream);
    auto first = co_await transport::read_message(*stream);
    if (!first.has_auth_challenge()) throw std::runtime_error("no challenge: " + first.ShortDebugString());
    co_await transport::write_message(writer, answer(run.plan.password));
    auto result = co_await transport::read_message(*stream);
    if (!result.auth_result().authenticated()) throw std::runtime_error("refused: " + result.ShortDebugString());
    for (;;) {
      if ((co_await transport::read_message(*stream)).has_video_packet()) break;
    }
  };
  // One deadline covers everything from connect to first frame, so the steps inside have no limits
  // of their own.
  co_await transport::run_timed_step("Rightful sign-in", run.plan.try_deadline, body());
}

asio::awaitable<void> idle_scenario(IdleRun& run) {
  auto executor = co_await asio::this_coro::executor;
  for (const auto& from : flood_addresses("127.0.0.2", run.plan.addresses, {run.plan.legit_address})) {
    for (int i = 0; i < run.plan.sockets_per_address; ++i) {
      ++run.running;
      // idle_socket takes its address by value, because it runs on after this loop's strings are
      // gone.
      asio::co_spawn(executor, idle_socket(run, from), [&run](std::exception_ptr) { --run.running; });
    }
  }
  // The tries spread over the run, the first once the flood has filled the places.
  const auto start = std::chrono::steady_clock::now();
  const auto span = run.end - start - 2s;
  asio::steady_timer wait(executor);
  for (int i = 0; i < run.plan.tries; ++i) {
    // Times are absolute, so a slow try does not shift later ones; a time already past fires at
    // once. In a 30 s run with 10 tries span is about 28 s, which puts the tries at about 1 s, 3.8
    // s, 6.6 s and so on up to 26.2 s.
    wait.expires_at(start + 1s + span * i / std::max(1, run.plan.tries));
    co_await wait.async_wait(asio::use_awaitable);
    const auto began = std::chrono::steady_clock::now();
    std::optional<std::string> failure;
    try {
      co_await rightful_try(run);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::lock_guard lock(run.mutex);
    ++run.report.tries;
    // Failed tries count here too, so one that runs into the deadline can set this figure.
    run.report.slowest_try_seconds = std::max(run.report.slowest_try_seconds, took);
    if (failure) {
      run.report.failed.push_back("try " + std::to_string(i) + ": " + *failure);
    } else {
      ++run.report.admitted;
    }
  }
  while (run.running > 0) {
    wait.expires_after(10ms);
    co_await wait.async_wait(asio::use_awaitable);
  }
}

}  // namespace

std::vector<std::string> flood_addresses(const std::string& first, int count, const std::vector<std::string>& avoid) {
  std::vector<std::string> out;
  auto next = asio::ip::make_address_v4(first).to_uint();
  while (static_cast<int>(out.size()) < count) {
    const auto address = asio::ip::address_v4(next++);
    const auto last = address.to_uint() & 0xFF;
    const std::string text = address.to_string();
    if (last == 0 || last == 255 || std::find(avoid.begin(), avoid.end(), text) != avoid.end()) continue;
    out.push_back(text);
  }
  return out;
}

IdleFloodReport run_idle_flood(const IdleFloodPlan& plan) {
  IdleFloodReport report;
  IdleRun run{plan, report, plan.cert.empty() ? nullptr : transport::client_config_for_host(plan.cert),
              std::chrono::steady_clock::now() + plan.duration};
  asio::io_context io;
  // Spawned before the threads start, because io.run() returns at once when there is no work.
  auto done = asio::co_spawn(io, idle_scenario(run), asio::use_future);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  // run() returns when no work is left, so after the joins no coroutine touches report and it can
  // be read without the lock. get() then rethrows what the scenario threw.
  for (auto& t : threads) t.join();
  done.get();
  report.connects = run.connects;
  report.closed = run.closed;
  return report;
}

FloodReport run_auth_flood(const FloodPlan& plan) {
  FloodReport report;
  Run run{plan, report, plan.cert.empty() ? nullptr : transport::client_config_for_host(plan.cert), {}, {}};
  if (plan.addresses > 1) {
    run.holder_addresses = flood_addresses("127.0.1.1", plan.addresses, {});
    run.guess_addresses = flood_addresses("127.0.2.1", plan.addresses, {});
  } else {
    run.holder_addresses = {plan.holder_address};
    run.guess_addresses = {plan.flood_address};
  }
  // allowed() multiplies by this: 4 addresses in a run under 30 s give 3 * 4 * 1 = 12.
  report.guess_addresses = static_cast<int>(run.guess_addresses.size());
  asio::io_context io;
  auto done = asio::co_spawn(io, scenario(run), asio::use_future);
  std::vector<std::thread> threads;
  // Clients run on three threads at once, which is why Run needs its atomics and mutex.
  for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
  done.get();
  return report;
}

}  // namespace loomview::testing

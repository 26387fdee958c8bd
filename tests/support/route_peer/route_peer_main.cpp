// route_peer: one side of a routed session as the workers run it, signed in at a signaling server
// (the double, whose one-time code is fixed with --otp 246810).
//
//   route_peer host DIR ORIGIN [--direct] [--synthetic]
//     Signs in, registers, prints "remote-id N", accepts the first incoming request as the launcher
//     would (a random access key, a random route proof with --direct, the host's relay access, TLS
//     in DIR/config/tls), opens the host route, prints its readiness line and posts the decision
//     from it, then hosts the one session. --synthetic streams the 1280x720 test picture instead
//     of the display.
//   route_peer controller DIR ORIGIN ID [--max-frames N] [--dump-frame F]
//     Signs in, registers, requests ID, waits for the acceptance, pins the certificate of the
//     status, selects the route and runs the headless controller with connection tracking, then the
//     recovery of interrupted sessions. Prints
//       route=<label> history=<status>/<reason> error=<text|null>
//     End of standard input (or any byte on it) stops the session. --dump-frame writes the last
//     decoded picture as raw RGBA rows.
// Any other failure prints its chain on standard error and exits 1.
#include "common/atomic_file.h"
#include "common/blocking.h"
#include "common/buffered_input.h"
#include "common/error.h"
#include "common/log.h"
#include "common/one_shot.h"
#include "common/spawn.h"
#include "controller/controller_session.h"
#include "launcher/session_worker.h"
#include "launcher/worker_lines.h"
#include "routes/connection_tracking.h"
#include "routes/host_route.h"
#include "routes/route_selection.h"
#include "signaling/client.h"
#include "signaling/connection_events.h"
#include "signaling/connections.h"
#include "signaling/devices.h"
#include "signaling/exchange.h"
#include "signaling/sign_in.h"
#include "store/local_database.h"
#include "store/session_lease.h"
#include "transport/host_identity.h"
#include "transport/tls_config.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace loomview;
using namespace std::chrono_literals;

// sign_in submits this code whatever the server sent out, so it gets through only where the server
// accepts the same fixed code.
constexpr const char* kOtp = "246810";
// The pause between two polls. With the 120 s limit below it allows at most about 1200 polls,
// fewer when the calls themselves take time.
constexpr auto kPoll = 100ms;
constexpr auto kWaitLimit = 120s;
// Printed after error= when the stop wins the race. It replaces any failure that the cancelled
// session left behind.
constexpr std::string_view kStoppedError = "Launcher closed; remote session stopped";

// Flushes after each line, because stdout is fully buffered when it is a pipe and a test waiting
// for "remote-id" would otherwise see nothing until exit.
void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Two digits a byte, high half first: 0x3c becomes "3c", and 32 bytes become 64 characters. It
// throws when RAND_bytes fails, so an unfilled buffer of zeros is never used as a key.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) throw Error("No random bytes");
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The last colon counts, so "[::1]:40000" gives 40000. Without a colon rfind gives npos, npos + 1
// wraps to 0, and the whole text is read as the number.
std::uint16_t port_of(const std::string& endpoint) {
  return static_cast<std::uint16_t>(std::stoul(endpoint.substr(endpoint.rfind(':') + 1)));
}

// Signs in with the fixed code and registers this data directory's computer.
signaling::SignalingClient sign_in(const std::filesystem::path& dir, const std::string& origin, const std::string& who) {
  // The final 1 overwrites a value inherited from the environment, so ORIGIN from the command line
  // is what the variable holds.
  setenv("LOOMVIEW_SIGNALING_URL", origin.c_str(), 1);
  signaling::init_http_client();
  signaling::SignalingClient client = signaling::open_signaling_client(dir);
  const std::string email = who + "@route.test";
  signaling::request_otp(client, "Route " + who, email);
  (void)signaling::verify_otp(client, email, kOtp);
  (void)signaling::register_device(client, 40000);
  return client;
}

// Runs coroutines for a main thread that is itself blocking: run() hands one to the four threads
// and waits for it. Objects that a coroutine refers to must be declared before the RunTime, so
// that its threads are joined before those objects go.
struct RunTime {
  asio::io_context io;
  // Keeps io.run() from returning while nothing is queued. Without it the threads could end before
  // the first run() and leave its coroutine with nobody to execute it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
  RunTime() {
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
  }
  // stop() makes io.run() return even with operations pending, so unfinished coroutines are
  // dropped, not awaited. The joins must come before the members are destroyed, since destroying a
  // joinable thread terminates the process.
  ~RunTime() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  // get() blocks until op ends and rethrows what op threw, which is how a failed route reaches the
  // handler in main.
  void run(asio::awaitable<void> op) { asio::co_spawn(io, std::move(op), asio::use_future).get(); }
};

int run_host(const std::filesystem::path& dir, const std::string& origin, bool direct, bool synthetic) {
  signaling::SignalingClient client = sign_in(dir, origin, "host");
  print_line("remote-id " + client.id->text());

  std::optional<signaling::IncomingRequest> request;
  // The deadline is looked at only after an empty poll, so a request that arrives with the last
  // poll is still taken. Only the first pending request is served.
  for (auto until = std::chrono::steady_clock::now() + kWaitLimit; !request;) {
    auto pending = signaling::poll_pending_requests(client);
    if (!pending.empty()) request = pending.front();
    else if (std::chrono::steady_clock::now() > until) throw Error("No connection request arrived");
    else std::this_thread::sleep_for(kPoll);
  }

  // One identity serves both the route's TLS and the certificate sent with the decision, so the
  // controller pins the certificate it will meet.
  const auto identity = transport::load_or_create_host_identity(dir / "config" / "tls");
  routes::HostRouteRequest route;
  if (origin.starts_with("https://")) route.relay = signaling::relay_tunnel_url(client, request->session_id, "host");
  if (direct) route.direct_proof = random_hex(32);
  route.tls = transport::server_config_from_identity(identity);
  // Port 0 lets the system choose a free port. The real one is known only from readiness.endpoint,
  // where port_of reads it.
  route.bind = "0.0.0.0:0";
  route.password = random_hex(16);
  route.attended_once = true;

  // These copies are taken before route is moved away below, password included. The callback owns
  // its copies and borrows only client, which outlives the blocking run().
  const std::string session_id = request->session_id;
  const std::string access_key = route.password;
  const std::string certificate = hex_of(identity.cert_der);
  // The decision waits for this callback because it must carry the port that the route really got.
  // The line is printed first, so a test can see the host ready even if posting the decision then
  // fails.
  auto ready = [&client, session_id, access_key, certificate](const routes::HostReadiness& readiness) {
    std::string text = readiness.direct ? launcher::host_ready_line({readiness.endpoint, readiness.direct})
                                        : launcher::hosting_on_line(readiness.endpoint);
    // print_line adds its own newline, so one that the text already ends with would give an empty
    // line.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    print_line(text);
    signaling::send_connection_decision_with_certificate(client, session_id, port_of(readiness.endpoint), access_key,
                                                         certificate, readiness.direct);
  };
  routes::HostRouteHooks hooks;
  hooks.options.synthetic = synthetic;
  RunTime rt;
  // No copy of this OneShot is kept, so nothing in this function can stop the route: run() returns
  // when the route ends and throws when it fails.
  rt.run(routes::start_host_route(std::move(route), ready, OneShot(), std::move(hooks)));
  return 0;
}

// Asks once, then polls until the state is no longer "requested". An accepted status is returned
// whole, since run_controller takes the certificate, access key, relay flag and endpoint from it;
// any other state is thrown with its reason.
signaling::ConnectionStatus await_acceptance(const signaling::SignalingClient& client, const std::string& id) {
  signaling::ConnectionStatus status = signaling::request_connection(client, id);
  for (auto until = std::chrono::steady_clock::now() + kWaitLimit;;) {
    if (status.state == signaling::kStateAccepted) return status;
    if (status.state != signaling::kStateRequested) throw Error("Connection " + status.state + ": " + status.reason);
    if (std::chrono::steady_clock::now() > until) throw Error("No acceptance arrived");
    std::this_thread::sleep_for(kPoll);
    // id names the device for the first request only; from here on the session id of the previous
    // answer is used.
    status = signaling::poll_connection_status(client, status.session_id);
  }
}

// The controller session raced against stop: true when stop came first.
asio::awaitable<bool> controller_or_stop(controller::ControllerOptions options, OneShot stop,
                                         std::optional<Error>& failure) {
  using namespace asio::experimental::awaitable_operators;
  // Turns a failure into a normal end. The || below waits for one side to succeed, so an escaping
  // exception would leave the race waiting for a stop that may not come. The options are a
  // parameter, which the coroutine frame keeps alive.
  auto session = [](controller::ControllerOptions o, std::optional<Error>& f) -> asio::awaitable<void> {
    try {
      co_await controller::run_controller(std::move(o));
    } catch (...) {
      f = to_error(std::current_exception());
    }
  };
  bool stopped = false;
  // On a strand, as the workers race their stop (see run_host_worker_session).
  auto race = [](auto body, OneShot st, bool* first_is_stop) -> asio::awaitable<void> {
    // Index 0 is the session and index 1 the stop. The loser is cancelled and has finished before
    // this resumes, so the references it holds are no longer in use.
    const auto first = co_await (std::move(body) || st.async_wait());
    *first_is_stop = first.index() == 1;
  };
  // Four threads run the io_context; the strand keeps the cancellation of the loser from running
  // at the same time as the loser's own handlers.
  co_await run_on_strand(asio::make_strand(co_await asio::this_coro::executor),
                         race(session(std::move(options), failure), std::move(stop), &stopped));
  co_return stopped;
}

int run_controller(const std::filesystem::path& dir, const std::string& origin, const std::string& id,
                   std::optional<std::uint64_t> max_frames, std::optional<std::filesystem::path> dump) {
  OneShot stop;
  // Started before sign-in, so input that ends early is already noticed. Sign-in and the wait for
  // acceptance do not take stop; route selection is the first step that does.
  launcher::start_stop_thread(std::make_shared<BufferedInput>(0), stop);
  signaling::SignalingClient client = sign_in(dir, origin, "controller");
  const signaling::ConnectionStatus status = await_acceptance(client, id);

  const std::vector<std::uint8_t> der = launcher::decode_host_certificate(status.certificate);
  const std::filesystem::path pinned = dir / "host-cert.der";
  // The route selection takes the pinned certificate as a file, while the TLS configuration below
  // takes the same bytes from memory.
  write_file_replace(pinned, std::string(der.begin(), der.end()));

  const store::LocalStore local = store::new_local_store(dir);
  routes::SessionLeaseJob job{local, store::parse_device_id(id), client.user ? client.user->name : "",
                              client.user ? client.user->email : "", std::make_shared<routes::LeaseSlot>(),
                              routes::ConnectionEventJob{client, status.session_id}};
  // start_hook runs on authentication and finish after the race, so both must see this one object.
  // If route selection fails, finish is not called and the line prints history=none.
  routes::TrackedSession tracked(std::move(job));

  std::mutex frame_mutex;
  capture::CapturedFrame last_frame;
  controller::ControllerOptions options;
  options.tls = transport::client_config_for_host(der);
  options.password = status.access_key;
  options.headless = true;
  options.max_frames = max_frames;
  options.on_authenticated = tracked.start_hook();
  if (dump) {
    // Each frame overwrites the one before, so the dump holds the last. Without --dump-frame the
    // hook stays unset and no frame is copied.
    options.on_frame = [&](const capture::CapturedFrame& frame) {
      std::lock_guard lock(frame_mutex);
      last_frame = frame;
    };
  }

  std::optional<Error> failure;
  bool stopped = false;
  std::optional<store::History> history;
  RunTime rt;
  // The lambda's captures live in a temporary that lasts until the end of this statement; that is
  // enough because run() blocks within it.
  rt.run([&]() -> asio::awaitable<void> {
    std::optional<routes::SelectedRoute> selected;
    if (status.relay) {
      routes::RouteSelection selection{signaling::relay_tunnel_url(client, status.session_id, "controller"),
                                       status.direct, pinned, dir, status.session_id};
      // The failure is stored, not thrown, so that the result line is still printed and the exit
      // code stays 0.
      try {
        selected = co_await routes::select_session_route(std::move(selection), stop);
      } catch (...) {
        failure = to_error(std::current_exception());
        co_return;
      }
      options.address = selected->endpoint;
      options.local_address = selected->controller_source;
    } else {
      options.address = status.endpoint;
    }
    stopped = co_await controller_or_stop(std::move(options), stop, failure);
    if (stopped) failure = Error(std::string(kStoppedError));
    // finish(false, false) reports a normal end, (false, true) a failure and (true, true) a stop,
    // since the line above sets failure too. The route is aborted only after this has completed.
    history = co_await tracked.finish(stopped, failure.has_value());
    if (selected) selected->abort();
    co_await run_blocking([&local] { (void)store::recover_interrupted_sessions(local); });
  }());

  if (dump) {
    // rt's threads run until this function returns, so the frame still needs its lock.
    std::lock_guard lock(frame_mutex);
    write_file_replace(*dump, std::string(last_frame.data.begin(), last_frame.data.end()));
  }
  const auto label = routes::route_label();
  std::string line = "route=" + label.value_or("none") + " history=";
  line += history ? std::string(store::status_text(history->status)) + "/" + history->disconnect_reason : "none";
  line += " error=" + (failure ? failure->message() : std::string("null"));
  print_line(line);
  return 0;
}

// Exits 2, apart from the 1 of a failed run. Being noreturn, it also lets run() end without a
// return value.
[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: route_peer host DIR ORIGIN [--direct] [--synthetic]\n"
               "       route_peer controller DIR ORIGIN ID [--max-frames N] [--dump-frame F]\n");
  std::exit(2);
}

int run(const std::vector<std::string>& args) {
  if (args.size() >= 3 && args[0] == "host") {
    bool direct = false, synthetic = false;
    for (std::size_t i = 3; i < args.size(); ++i) {
      if (args[i] == "--direct") direct = true;
      else if (args[i] == "--synthetic") synthetic = true;
      else usage();
    }
    return run_host(args[1], args[2], direct, synthetic);
  }
  if (args.size() >= 4 && args[0] == "controller") {
    std::optional<std::uint64_t> max_frames;
    std::optional<std::filesystem::path> dump;
    for (std::size_t i = 4; i < args.size(); ++i) {
      // The value is consumed with ++i: with the option at index 4 the value is args[5] and the
      // loop goes on at 6. An option that comes last without its value falls through to usage().
      if (args[i] == "--max-frames" && i + 1 < args.size()) max_frames = std::stoull(args[++i]);
      else if (args[i] == "--dump-frame" && i + 1 < args.size()) dump = args[++i];
      else usage();
    }
    return run_controller(args[1], args[2], args[3], max_frames, dump);
  }
  usage();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  log::init_stdout(false);
  try {
    return run(args);
  } catch (...) {
    std::fprintf(stderr, "%s\n", to_error(std::current_exception()).chain().c_str());
  }
  return 1;
}

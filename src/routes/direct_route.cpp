/*
 * Gives a controller and a host a way to meet over TCP and hands the connection to a loopback
 * bridge. On the controller side, commit_direct_route checks the offer, commit_direct_candidates
 * tries the endpoints in turn through connect_direct_route, and the chosen stream moves into a
 * spawned tcp_bridge_task. On the host side, host_route_task races run_direct_listener against a
 * timer; below it accept_loop spawns a verify task per connection, and these report into one
 * shared Verifications. Races use Asio's `||`, which ends at the first operand that returns
 * normally, cancels the other and waits for it to finish, so the code takes care which outcomes
 * are values and which are exceptions.
 */
#include "routes/direct_route.h"

#include "common/atomic_file.h"
#include "common/error.h"
#include "common/one_shot.h"
#include "transport/frame_stream.h"
#include "transport/tls_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/crypto.h>

#include <array>
#include <mutex>
#include <utility>
#include <variant>

namespace loomview::routes {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// A certificate file is small; anything larger is not one.
constexpr std::uint64_t kMaxCertificateBytes = 1 << 20;

// The expiry is the latest time the clock can express, so in practice this ends by cancellation,
// as an exception. In a `||` it therefore leaves the decision to the other operand.
asio::awaitable<void> forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

// Takes a point in time, not a duration, so that several waits can share one deadline. A time
// already past completes at once.
asio::awaitable<void> sleep_until(Clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::use_awaitable);
}

// Bridge and stream are held by value, so they live exactly as long as the task. If the connect
// fails, returning destroys both and with them the peer's connection.
asio::awaitable<void> tcp_bridge_task(BridgeSocket bridge, tcp::endpoint to, transport::TlsStream stream) {
  auto [ec] = co_await bridge.socket.async_connect(to, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  transport::set_no_delay(bridge.socket);
  co_await copy_both_ways(bridge.socket, stream);
}

bool proof_matches(const std::array<char, kProofBytes>& received, const std::string& expected) {
  // The comparison below reads kProofBytes from both buffers, so an expected proof of another
  // length must be turned away before it.
  if (expected.size() != kProofBytes) return false;
  // Every pair compared, no early exit.
  return CRYPTO_memcmp(received.data(), expected.data(), kProofBytes) == 0;
}

// --- host ---

// The verifications under way, each a task of its own; shared with them.
struct Verifications {
  std::mutex mutex;  // guards everything below; never held across a suspension
  // Raised by accept_connections before each spawn and lowered once per verify task in finished().
  std::size_t running = 0;
  // The first success stays here; a later one is destroyed when finished() returns.
  std::optional<transport::TlsStream> winner;
  // Fired for a winner and also for an accept error, so whoever wakes on it has to check which of
  // the two happened.
  OneShot won;
  // Set by the accept loop when it finds all places taken; empty until that first happens.
  std::optional<OneShot> slot_freed;
  // Handles are added on accept and not removed one by one. The list stays bounded because
  // accepting stops at host_max_accepted.
  std::vector<BridgeTask> tasks;
  std::exception_ptr accept_error;

  void finished(std::optional<transport::TlsStream> stream) {
    std::lock_guard lock(mutex);
    --running;
    if (slot_freed) slot_freed->fire();
    if (stream && !winner) {
      winner.emplace(std::move(*stream));
      won.fire();
    }
  }
  void abort_all() {
    // The accept loop appends to tasks under the same mutex, so the list can't grow while it is
    // walked.
    std::lock_guard lock(mutex);
    for (const auto& t : tasks) t.abort();
  }
};

// Aborts every verification, whichever way the wait for a winner ends.
struct AbortOnExit {
  std::shared_ptr<Verifications> set;
  ~AbortOnExit() { set->abort_all(); }
};

// The verification as a value: `||` waits for a success, so a failure must not be an exception.
asio::awaitable<std::optional<transport::TlsStream>> verification(tcp::socket socket, transport::ServerConfig tls,
                                                                  std::string proof) {
  try {
    co_return co_await accept_direct_connection(std::move(socket), std::move(tls), std::move(proof));
  } catch (...) {
    // An empty optional is a normal return, so it ends the `||` in verify at once and frees the
    // place without waiting for the timer.
    co_return std::nullopt;
  }
}

// Runs one verification under a time limit and reports to the set exactly once, whether it
// succeeded, failed, timed out or was aborted. Without that report the place would stay counted in
// running.
asio::awaitable<void> verify(tcp::socket socket, transport::ServerConfig tls, std::string proof,
                             std::shared_ptr<Verifications> set) {
  std::optional<transport::TlsStream> stream;
  try {
    auto outcome = co_await (verification(std::move(socket), std::move(tls), std::move(proof)) ||
                             sleep_until(Clock::now() + RouteTimings::host_verification));
    // Index 1 means the timer ended first; stream then stays empty and counts as a failure.
    if (outcome.index() == 0) stream = std::move(std::get<0>(outcome));
  } catch (...) {
    // Aborted: this connection is dropped.
  }
  set->finished(std::move(stream));
}

// Accepts connections and spawns a verify task for each, under two limits: host_max_verifying at
// one time and host_max_accepted in total. It has no normal return; it ends by an exception.
asio::awaitable<void> accept_connections(tcp::acceptor& listener, transport::ServerConfig tls, std::string proof,
                                         std::shared_ptr<Verifications> set) {
  const auto executor = co_await asio::this_coro::executor;
  std::size_t accepted = 0;
  for (;;) {
    // Returning here would end the race in spawn_direct_connection while the last verifications
    // may still produce a winner, so the loop parks instead.
    if (accepted >= RouteTimings::host_max_accepted) co_await forever();
    for (;;) {
      // Each pass sets up its own signal and then counts again, so being woken is not by itself
      // taken as a free place.
      OneShot freed;
      {
        // Counting and storing the signal happen under one lock, so no finished() can fall between
        // them unnoticed. The block ends before the co_await because finished() needs this mutex
        // to free a place.
        std::lock_guard lock(set->mutex);
        if (set->running < RouteTimings::host_max_verifying) break;
        set->slot_freed = freed;
      }
      co_await freed.async_wait();
    }
    tcp::socket socket = co_await listener.async_accept(asio::use_awaitable);
    ++accepted;
    std::lock_guard lock(set->mutex);
    // Counted before the spawn, so that finished() can't lower the number before it was raised.
    ++set->running;
    set->tasks.push_back(BridgeTask::spawn(executor, verify(std::move(socket), tls, proof, set)));
  }
}

// An accept error ends the loop as a win would, carrying the error.
asio::awaitable<void> accept_loop(tcp::acceptor& listener, transport::ServerConfig tls, std::string proof,
                                  std::shared_ptr<Verifications> set) {
  try {
    co_await accept_connections(listener, std::move(tls), std::move(proof), set);
  } catch (const boost::system::system_error& e) {
    // This code is what cancellation looks like, for example when won fired first. It must go on
    // as an exception and not be recorded as a listener failure.
    if (e.code() == asio::error::operation_aborted) throw;
    std::lock_guard lock(set->mutex);
    // Throwing would not be enough: `||` keeps waiting while its other operand can still succeed.
    // Storing the error and returning normally ends the race.
    set->accept_error = std::current_exception();
    set->won.fire();
  }
}

asio::awaitable<transport::TlsStream> spawn_direct_connection(tcp::acceptor& listener, transport::ServerConfig tls,
                                                              std::string proof) {
  auto set = std::make_shared<Verifications>();
  // Declared before the lock further down, so it is destroyed after it. abort_all() takes the same
  // non-recursive mutex and would otherwise block on it. It also covers cancellation of this
  // coroutine.
  AbortOnExit guard{set};
  // When this resumes, the losing operand has finished too, so no accept is pending on the
  // listener when it is closed.
  co_await (accept_loop(listener, std::move(tls), std::move(proof), set) || set->won.async_wait());
  boost::system::error_code ignored;
  listener.close(ignored);
  std::lock_guard lock(set->mutex);
  // Looked at before winner, because won alone doesn't tell an error from a success.
  if (set->accept_error) std::rethrow_exception(set->accept_error);
  if (!set->winner) throw Error("Direct listener ended without a winner");
  co_return std::move(*set->winner);
}

struct OtherWinner {
  tcp::socket socket;
  // Already taken off the socket, so it has to be written to the session before the rest is
  // copied.
  std::uint8_t first_byte;
};

// The other route: its first connection wins once its first byte is there. A failure gives the
// other route up; only the direct route is then waited for.
asio::awaitable<OtherWinner> wait_other_route(tcp::acceptor& listener, std::optional<tcp::endpoint> source) {
  try {
    tcp::socket socket = source ? co_await accept_bridge(listener, *source)
                                : co_await listener.async_accept(asio::use_awaitable);
    std::uint8_t byte = 0;
    // A peer that connects but stays silent does not win. If "Xhello" arrives, 'X' is read here
    // and "hello" stays in the socket for the later copy.
    co_await asio::async_read(socket, asio::buffer(&byte, 1), asio::use_awaitable);
    co_return OtherWinner{std::move(socket), byte};
  } catch (...) {
  }
  // A co_await is not allowed inside a handler, so the catch falls through to here. If
  // cancellation was what it caught, Asio throws again at this co_await, so the coroutine still
  // ends.
  co_await forever();
  throw Error("unreachable");
}

using Winner = std::variant<OtherWinner, transport::TlsStream>;

// None when the direct listener failed.
asio::awaitable<std::optional<transport::TlsStream>> direct_route_or_failure(HostRouteInputs& in) {
  try {
    co_return co_await spawn_direct_connection(in.direct_listener, in.tls, in.proof);
  } catch (const boost::system::system_error& e) {
    // Cancellation is passed on; other listener errors become the empty result below.
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (const Error&) {
  }
  // Being a normal return, this also ends the race in run_direct_listener, so the other route is
  // no longer waited for.
  co_return std::nullopt;
}

// The winning stream, or none when the direct listener failed.
asio::awaitable<std::optional<Winner>> run_direct_listener(HostRouteInputs& in) {
  // Index 0 is the other route, index 1 the direct one. If the other route wins, cancelling the
  // direct side aborts its open verifications through AbortOnExit.
  auto outcome = co_await (wait_other_route(in.other_listener, in.other_source) || direct_route_or_failure(in));
  boost::system::error_code ignored;
  // Needed when the other route won, since the cancelled direct side didn't reach its own close.
  // After a direct win the listener is closed already, and closing again does no harm.
  in.direct_listener.close(ignored);
  if (outcome.index() == 0) co_return Winner(std::move(std::get<0>(outcome)));
  auto& direct = std::get<1>(outcome);
  if (!direct) co_return std::nullopt;
  co_return Winner(std::move(*direct));
}

// Owns the inputs in its frame, so the references handed to run_direct_listener stay valid while
// it is awaited. The session listener sees no connection before there is a winner.
asio::awaitable<void> host_route_task(HostRouteInputs in, BridgeSocket bridge, Clock::duration peer_wait) {
  std::optional<Winner> winner;
  {
    // The wait covers everything up to a winner, proof and first byte included, but not the
    // bridging afterwards.
    auto outcome = co_await (run_direct_listener(in) || sleep_until(Clock::now() + peer_wait));
    // Returning destroys the inputs, which closes both listeners.
    if (outcome.index() == 1) co_return;
    winner = std::move(std::get<0>(outcome));
  }
  if (!winner) co_return;
  auto [ec] = co_await bridge.socket.async_connect(in.session_address, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  transport::set_no_delay(bridge.socket);
  if (auto* other = std::get_if<OtherWinner>(&*winner)) {
    co_await asio::async_write(bridge.socket, asio::buffer(&other->first_byte, 1), asio::use_awaitable);
    co_await copy_both_ways(bridge.socket, other->socket);
  } else {
    co_await copy_both_ways(bridge.socket, std::get<transport::TlsStream>(*winner));
  }
}

// One candidate's outcome as a value (see verification).
struct Attempt {
  // With neither field set, the candidate was unusable and the next one may be tried.
  std::optional<transport::TlsStream> stream;
  std::exception_ptr error;
};

}  // namespace

// --- controller ---

asio::awaitable<std::optional<transport::TlsStream>> connect_direct_route(tcp::endpoint candidate,
                                                                          transport::ClientConfig tls,
                                                                          std::string_view proof) {
  // Sorts failures into two kinds: a connection that breaks before the handshake is done gives
  // none, so the caller can go on to the next candidate, while a failed identity or proof throws
  // and stops the whole attempt.
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(candidate, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  // Session bytes follow the handshake: small messages must not wait for acknowledgements.
  transport::set_no_delay(socket);
  std::optional<transport::TlsStream> stream;
  try {
    stream.emplace(co_await transport::transport_tls_connect(std::move(tls), std::move(socket)));
  } catch (const Error& e) {
    // A connection cut during the handshake says nothing about the host's certificate, so it isn't
    // reported as an identity failure.
    if (transport::is_broken_connection(e)) co_return std::nullopt;
    throw Error(std::string(kDirectIdentityFailed), e);
  }
  auto [write_ec, written] =
      co_await asio::async_write(*stream, asio::buffer(proof.data(), proof.size()), asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (write_ec) throw Error(std::string(kDirectProofFailed), transport::net_error(write_ec));
  std::uint8_t answer = 0;
  auto [read_ec, got] = co_await asio::async_read(*stream, asio::buffer(&answer, 1), asio::as_tuple(asio::use_awaitable));
  (void)got;
  // The host closes without an answer when the proof doesn't match, so a wrong proof shows up here
  // as a read error. The rejection below is for an answer byte with another value.
  if (read_ec) throw Error(std::string(kDirectProofFailed), transport::net_error(read_ec));
  if (answer != kProofAccepted) throw Error(std::string(kDirectProofRejected));
  co_return std::move(stream);
}

asio::awaitable<std::optional<SessionRoute>> commit_direct_candidates(std::vector<tcp::endpoint> candidates,
                                                                      transport::ClientConfig tls, std::string proof) {
  const auto deadline = Clock::now() + RouteTimings::direct_candidates;
  std::optional<transport::TlsStream> stream;
  // Strictly one after the other, all under the one deadline.
  auto attempt = [](tcp::endpoint c, transport::ClientConfig t, std::string_view p) -> asio::awaitable<Attempt> {
    Attempt a;
    try {
      a.stream = co_await connect_direct_route(c, std::move(t), p);
    } catch (...) {
      // Thrown out of the `||`, the error would leave it waiting for the deadline, and an identity
      // failure would end as a plain "no route".
      a.error = std::current_exception();
    }
    co_return a;
  };
  for (const auto& candidate : candidates) {
    // The configuration is copied for each attempt, since a later candidate may need it; the proof
    // is a view into this coroutine's own string.
    auto outcome = co_await (attempt(candidate, tls, proof) || sleep_until(deadline));
    // The deadline is shared, so running out on one candidate also gives up those after it.
    if (outcome.index() == 1) co_return std::nullopt;
    Attempt& a = std::get<0>(outcome);
    // An identity or proof error ends the loop; the remaining candidates are not tried.
    if (a.error) std::rethrow_exception(a.error);
    stream = std::move(a.stream);
    if (stream) break;
  }
  // Also reached with an empty candidate list.
  if (!stream) co_return std::nullopt;

  // Sent after the loop and on the chosen stream alone; the host doesn't count a connection as a
  // winner until this byte arrives.
  const std::uint8_t commit = kCommitByte;
  auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(&commit, 1), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) throw Error(std::string(kDirectCommitFailed), transport::net_error(ec));

  const auto executor = co_await asio::this_coro::executor;
  // Bound before the task is spawned, so the bridge's connect finds a listener even if the caller
  // accepts later.
  tcp::acceptor listener = bind_loopback_listener(executor);
  const tcp::endpoint address = listener_address(listener);
  BridgeSocket bridge = bind_bridge_socket(executor);
  // Copied out before bridge is moved into the task. The caller needs it to tell the bridge from
  // other peers on the listener.
  const tcp::endpoint source = bridge.source;
  BridgeTask task = BridgeTask::spawn(executor, tcp_bridge_task(std::move(bridge), address, std::move(*stream)));
  co_return SessionRoute{std::move(listener), std::move(task), source};
}

asio::awaitable<std::optional<SessionRoute>> commit_direct_route(signaling::DirectOffer offer,
                                                                 std::vector<std::uint8_t> certificate_der) {
  transport::ClientConfig tls = transport::client_config_for_host(std::move(certificate_der));
  // Runs before any connection is made, and before the proof is moved out of the offer.
  std::vector<tcp::endpoint> candidates = signaling::validate_direct_offer(offer);
  co_return co_await commit_direct_candidates(std::move(candidates), std::move(tls), std::move(offer.proof));
}

asio::awaitable<std::optional<SessionRoute>> commit_direct_route(signaling::DirectOffer offer,
                                                                 std::optional<std::filesystem::path> certificate) {
  if (!certificate) throw Error(std::string(kDirectNeedsCertificate));
  const std::string bytes = read_file_limited(*certificate, kMaxCertificateBytes, "Host certificate file is too large");
  // The vector argument selects the other overload, which does the rest.
  co_return co_await commit_direct_route(std::move(offer), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// --- host ---

std::optional<tcp::endpoint> probe_local_address(std::uint16_t port) {
  try {
    // No asynchronous operation is started, so this context never has to run.
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    socket.open(asio::ip::udp::v4());
    socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    // Connecting a datagram socket only picks the route; nothing is sent.
    socket.connect(asio::ip::udp::endpoint(asio::ip::make_address_v4("192.0.2.1"), 9));
    // Bound to the wildcard address at first, the socket reports the address of the chosen route
    // after the connect. The port returned is the caller's, not this socket's.
    const auto local = socket.local_endpoint();
    return tcp::endpoint(local.address(), port);
  } catch (...) {
    return std::nullopt;
  }
}

// Has no timer of its own: a peer that stops halfway is held until the caller cancels, which
// verify does after host_verification.
asio::awaitable<std::optional<transport::TlsStream>> accept_direct_connection(tcp::socket socket,
                                                                              transport::ServerConfig tls,
                                                                              std::string proof) {
  transport::set_no_delay(socket);
  std::optional<transport::TlsStream> stream;
  try {
    stream.emplace(co_await transport::transport_tls_accept(std::move(tls), std::move(socket)));
  } catch (const Error&) {
    co_return std::nullopt;
  }
  std::array<char, kProofBytes> received{};
  // Completes with all 64 bytes or with an error, so a short proof is not compared.
  auto [ec, n] = co_await asio::async_read(*stream, asio::buffer(received), asio::as_tuple(asio::use_awaitable));
  (void)n;
  // A broken read and a wrong proof end the same way, with no answer sent.
  if (ec || !proof_matches(received, proof)) co_return std::nullopt;
  const std::uint8_t answer = kProofAccepted;
  auto [write_ec, written] = co_await asio::async_write(*stream, asio::buffer(&answer, 1), asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (write_ec) co_return std::nullopt;
  std::uint8_t commit = 0;
  auto [read_ec, got] = co_await asio::async_read(*stream, asio::buffer(&commit, 1), asio::as_tuple(asio::use_awaitable));
  (void)got;
  if (read_ec || commit != kCommitByte) co_return std::nullopt;
  co_return std::move(stream);
}

HostRouteTask spawn_host_route_task(const asio::any_io_executor& executor, HostRouteInputs inputs,
                                    Clock::duration peer_wait) {
  // Bound here and not inside the task, so that the caller gets the source address before the task
  // has run.
  BridgeSocket bridge = bind_bridge_socket(executor);
  const tcp::endpoint source = bridge.source;
  BridgeTask task = BridgeTask::spawn(executor, host_route_task(std::move(inputs), std::move(bridge), peer_wait));
  return HostRouteTask{std::move(task), source};
}

}  // namespace loomview::routes

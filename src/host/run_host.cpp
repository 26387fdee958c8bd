#include "host/run_host.h"

#include "common/blocking.h"
#include "common/log.h"
#include "common/spawn.h"
#include "transport/timed_steps.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <list>
#include <map>
#include <utility>

namespace loomview::host {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kTarget = "loomview_cli";

// How the accept loop stops one connection task: the request is carried onto the task's own
// strand and reaches the task there only while it runs, so stopping never reaches into a task
// that is finishing on another thread.
struct TaskStop {
  explicit TaskStop(asio::strand<asio::any_io_executor> on) : strand(std::move(on)) {}

  static void request(const std::shared_ptr<TaskStop>& stop) {
    asio::dispatch(stop->strand, [stop] {
      stop->requested = true;
      if (!stop->finished) stop->signal.emit(asio::cancellation_type::all);
    });
  }

  asio::strand<asio::any_io_executor> strand;
  // Touched only on the strand.
  asio::cancellation_signal signal;  // bound to the task
  bool requested = false;
  bool finished = false;
};

// Connections that have not yet authenticated, in all and per peer address, oldest first. A place
// is taken on the loop's strand and given back from whichever thread the connection ends on.
class WaitingConnections {
 public:
  enum class Refusal { None, HostFull, AddressFull };
  struct Evicted {
    std::string peer_text;
    std::string address;
    std::shared_ptr<TaskStop> stop;
  };
  struct Taken {
    Refusal refusal = Refusal::None;
    std::uint64_t id = 0;
    std::optional<Evicted> evicted;  // the connection whose place this one took
  };

  // When every place is taken, the new connection takes the place of one still waiting on its
  // peer: the one that has waited longest among those of the address holding the most places.
  // Taken oldest-first alone, a flood reconnecting as fast as it is closed would shed a newcomer
  // after sixteen more arrivals, within milliseconds; taken from the largest holder, a peer with a
  // place or two keeps it while any address holds more. Connections whose response is in (their
  // password check running or waiting for its turn) are not shed.
  Taken take(const std::string& address, std::string peer_text, std::shared_ptr<TaskStop> stop) {
    std::lock_guard lock(mutex_);
    Taken out;
    if (held(address) >= kMaxUnauthenticatedPerAddress) {
      out.refusal = Refusal::AddressFull;
      return out;
    }
    if (places_.size() >= kMaxUnauthenticatedConnections) {
      auto victim = places_.end();
      std::size_t most = 0;
      for (auto it = places_.begin(); it != places_.end(); ++it) {
        if (it->answered) continue;
        const std::size_t n = held(it->address);
        if (n > most) {
          most = n;
          victim = it;
        }
      }
      if (victim == places_.end()) {
        out.refusal = Refusal::HostFull;
        return out;
      }
      out.evicted = Evicted{std::move(victim->peer_text), victim->address, std::move(victim->stop)};
      remove(victim);
    }
    out.id = next_id_++;
    places_.push_back(Place{out.id, address, std::move(peer_text), std::move(stop), false});
    ++per_address_[address];
    return out;
  }
  void answered(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (auto it = find(id); it != places_.end()) it->answered = true;
  }
  // A place already taken over is not given back twice.
  void give_back(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (auto it = find(id); it != places_.end()) remove(it);
  }

 private:
  struct Place {
    std::uint64_t id;
    std::string address;
    std::string peer_text;
    std::shared_ptr<TaskStop> stop;
    bool answered;
  };
  using Places = std::list<Place>;

  std::size_t held(const std::string& address) const {
    auto it = per_address_.find(address);
    return it == per_address_.end() ? 0 : it->second;
  }
  Places::iterator find(std::uint64_t id) {
    // At most sixteen places.
    return std::find_if(places_.begin(), places_.end(), [id](const Place& p) { return p.id == id; });
  }
  void remove(Places::iterator it) {
    auto count = per_address_.find(it->address);
    if (--count->second == 0) per_address_.erase(count);
    places_.erase(it);
  }

  std::mutex mutex_;  // guards everything below
  Places places_;
  std::map<std::string, std::size_t> per_address_;
  std::uint64_t next_id_ = 1;
};

// What every connection of one run shares; read-only but for the table, the counters and the gates.
struct RunShared {
  std::shared_ptr<const PasswordHasher> hasher;
  std::string password_hash;
  std::shared_ptr<FailedAttemptTable> attempts;
  HostRunOptions options;
  HostSessionServices services;
  WaitingConnections waiting;
  PerAddressLogGate refusals_logged;
  PerAddressLogGate evictions_logged;
  // The lines every connection would write, held to one a minute per address for connections that
  // never authenticate; an authenticated controller's lines are always written.
  CountingLogGate incoming_logged;
  CountingLogGate endings_logged;
};

// One connection's place among those waiting to authenticate, given back when the controller has
// authenticated or the connection has ended, and what is known of its log lines.
struct ConnectionPlace {
  ConnectionPlace(std::shared_ptr<RunShared> shared, std::uint64_t place, std::string peer_address,
                  std::string peer_endpoint, bool logged)
      : run(std::move(shared)), id(place), address(std::move(peer_address)), peer_text(std::move(peer_endpoint)),
        incoming_logged(logged) {}
  ~ConnectionPlace() { release(); }
  ConnectionPlace(const ConnectionPlace&) = delete;
  ConnectionPlace& operator=(const ConnectionPlace&) = delete;

  void release() {
    if (!released.exchange(true)) run->waiting.give_back(id);
  }
  // The password was right: the connection's own incoming line is written now if it was held back.
  void accepted() {
    authenticated = true;
    if (!incoming_logged) {
      log::info(kTarget, "Incoming connection from {}", peer_text);
      run->incoming_logged.uncount(address);
    }
    release();
  }
  // The closing line of a connection: always once it has authenticated, else through the gate.
  void log_end(const std::string& line) {
    if (authenticated) {
      log::warn(kTarget, "{}", line);
      return;
    }
    const auto held = run->endings_logged.pass(address);
    if (!held) return;
    if (*held == 0) {
      log::warn(kTarget, "{}", line);
    } else {
      log::warn(kTarget, "{} ({} other connections from {} ended unlogged without authenticating)", line, *held,
                address);
    }
  }

  std::shared_ptr<RunShared> run;
  const std::uint64_t id;
  const std::string address;
  const std::string peer_text;
  const bool incoming_logged;
  std::atomic<bool> authenticated{false};
  std::atomic<bool> released{false};
};

// The running connection tasks; touched only on the loop's strand.
struct TaskSet {
  std::map<std::uint64_t, std::shared_ptr<TaskStop>> tasks;
  std::uint64_t next_id = 0;
};

asio::awaitable<void> accept_host_connection(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<RunShared> run,
                                             std::shared_ptr<ConnectionPlace> place) {
  const std::string& peer_text = place->peer_text;
  const auto& options = run->options;
  transport::StreamPtr stream;
  if (options.tls) {
    try {
      auto tls = co_await transport::run_timed_step("TLS handshake", transport::kHostTlsHandshakeDeadline,
                                                    transport::accept_tls(options.tls, std::move(socket)));
      stream = transport::make_tls_stream(std::move(tls));
    } catch (const std::exception&) {
      place->log_end(fmt::format("TLS handshake rejected or timed out for {}", peer_text));
      co_return;
    }
  } else {
    stream = transport::make_tcp_stream(std::move(socket));
  }

  HostSessionInputs in;
  in.peer_label = peer.address().to_string();
  in.file_transfer = options.file_transfer;
  in.password_hash = run->password_hash;
  in.stream = std::move(stream);
  in.hasher = run->hasher;
  in.attempts = run->attempts;
  in.width = options.width;
  in.height = options.height;
  in.synthetic = options.synthetic;
  in.policy = options.policy;
  in.tls = static_cast<bool>(options.tls);
  in.answered = [place] { place->run->waiting.answered(place->id); };
  in.accepted = [place] { place->accepted(); };
  try {
    co_await serve_host_session(std::move(in), run->services);
  } catch (const Error& e) {
    place->log_end(fmt::format("Session with {} terminated: {}", peer_text, e.message()));
  } catch (const std::exception& e) {
    place->log_end(fmt::format("Session with {} terminated: {}", peer_text, e.what()));
  }
}

asio::awaitable<void> connection_task(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<RunShared> run,
                                      std::shared_ptr<ConnectionPlace> place, std::shared_ptr<TaskStop> stop) {
  if (stop->requested) co_return;  // stopped before it began
  co_await accept_host_connection(std::move(socket), peer, std::move(run), std::move(place));
}

asio::awaitable<void> accept_loop(tcp::acceptor& listener, std::shared_ptr<RunShared> run,
                                  asio::any_io_executor connection_executor) {
  const auto strand = co_await asio::this_coro::executor;
  auto set = std::make_shared<TaskSet>();
  for (;;) {
    std::optional<transport::AcceptedConnection> next;
    try {
      next.emplace(co_await transport::accept_tcp_connection(listener));
    } catch (...) {
      // The only way out: every connection still running is cancelled.
      for (auto& [id, stop] : set->tasks) TaskStop::request(stop);
      throw;
    }
    transport::AcceptedConnection& accepted = *next;
    const std::string peer_text = endpoint_text(accepted.peer);
    std::string address = accepted.peer.address().to_string();
    bool incoming_logged = false;
    if (const auto held = run->incoming_logged.pass(address)) {
      incoming_logged = true;
      if (*held == 0) {
        log::info(kTarget, "Incoming connection from {}", peer_text);
      } else {
        log::info(kTarget, "Incoming connection from {} ({} more from {} not logged since the last)", peer_text, *held,
                  address);
      }
    }

    auto stop = std::make_shared<TaskStop>(asio::make_strand(connection_executor));
    auto taken = run->waiting.take(address, peer_text, stop);
    if (const auto refusal = taken.refusal; refusal != WaitingConnections::Refusal::None) {
      if (run->refusals_logged.allow(address)) {
        if (refusal == WaitingConnections::Refusal::HostFull) {
          log::warn(kTarget,
                    "Refusing connection from {}: {} connections are already waiting to authenticate (further refusals "
                    "of {} are not logged for {} s)",
                    peer_text, kMaxUnauthenticatedConnections, address, PerAddressLogGate::kInterval.count());
        } else {
          log::warn(kTarget,
                    "Refusing connection from {}: {} connections from {} are already waiting to authenticate (further "
                    "refusals of {} are not logged for {} s)",
                    peer_text, kMaxUnauthenticatedPerAddress, address, address, PerAddressLogGate::kInterval.count());
        }
      }
      boost::system::error_code ignored;
      accepted.socket.close(ignored);
      continue;
    }
    if (auto& evicted = taken.evicted) {
      TaskStop::request(evicted->stop);
      if (run->evictions_logged.allow(evicted->address)) {
        log::warn(kTarget,
                  "Closing connection from {} to make room for {}: {} connections are waiting to authenticate and it "
                  "has waited longest among those of the address holding the most (further closings of {} are not "
                  "logged for {} s)",
                  evicted->peer_text, peer_text, kMaxUnauthenticatedConnections, evicted->address,
                  PerAddressLogGate::kInterval.count());
      }
    }
    auto place = std::make_shared<ConnectionPlace>(run, taken.id, std::move(address), peer_text, incoming_logged);

    const std::uint64_t id = set->next_id++;
    set->tasks.emplace(id, stop);
    asio::co_spawn(stop->strand,
                   settled(connection_task(std::move(accepted.socket), accepted.peer, run, std::move(place), stop)),
                   asio::bind_cancellation_slot(stop->signal.slot(), [stop, set, id, strand](std::exception_ptr) {
                     // On the task's strand. Whatever the task's outcome, it has reported it itself.
                     stop->finished = true;
                     asio::dispatch(strand, [set, id] { set->tasks.erase(id); });
                   }));
  }
}

}  // namespace

bool PerAddressLogGate::allow(const std::string& address) {
  const auto now = clock_.steady_now();
  std::lock_guard lock(mutex_);
  if (auto it = last_.find(address); it != last_.end()) {
    if (now - it->second < kInterval) return false;
    it->second = now;
    return true;
  }
  if (last_.size() >= kMaxAddresses) {
    std::erase_if(last_, [&](const auto& item) { return now - item.second >= kInterval; });
    if (last_.size() >= kMaxAddresses) return false;
  }
  last_.emplace(address, now);
  return true;
}

std::optional<std::uint64_t> CountingLogGate::pass(const std::string& address) {
  const auto now = clock_.steady_now();
  std::lock_guard lock(mutex_);
  if (auto it = seen_.find(address); it != seen_.end()) {
    if (now - it->second.last < kInterval) {
      ++it->second.held;
      return std::nullopt;
    }
    it->second.last = now;
    return std::exchange(it->second.held, 0);
  }
  if (seen_.size() >= kMaxAddresses) {
    // An address whose last line is a minute old and that held nothing back since has nothing
    // left to tell.
    std::erase_if(seen_, [&](const auto& item) { return now - item.second.last >= kInterval && item.second.held == 0; });
    if (seen_.size() >= kMaxAddresses) return std::nullopt;
  }
  seen_.emplace(address, Seen{now, 0});
  return 0;
}

void CountingLogGate::uncount(const std::string& address) {
  std::lock_guard lock(mutex_);
  if (auto it = seen_.find(address); it != seen_.end() && it->second.held > 0) --it->second.held;
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

asio::awaitable<void> run_host(tcp::acceptor listener, HostRunOptions options, HostSessionServices services) {
  if (!options.password || options.password->empty()) throw Error(std::string(kHostPasswordRequired));

  auto run = std::make_shared<RunShared>();
  run->hasher = std::make_shared<PasswordHasher>();
  {
    // Only pointers are captured: owning captures of blocking jobs are not safe with g++ 12.
    const PasswordHasher* hasher = run->hasher.get();
    const std::string* password = &*options.password;
    run->password_hash = co_await run_blocking([hasher, password] {
      try {
        return hash_password(*hasher, *password);
      } catch (const std::exception&) {
        throw Error("password hashing failed");
      }
    });
  }
  // From here on only the hash is kept.
  options.password.reset();

  boost::system::error_code ec;
  const tcp::endpoint local = listener.local_endpoint(ec);
  if (ec) throw Error(ec.message());
  log::info(kTarget, "Host listening on {}", endpoint_text(local));
  log::info(kTarget, "Password authentication enabled (Argon2id)");
  if (!options.tls && !local.address().is_loopback()) {
    log::warn(kTarget,
              "Listening on {} without TLS: the password and the session cross the network unencrypted; use --tls",
              endpoint_text(local));
  }
  if (!options.policy.view_only && !options.policy.disable_files && options.file_transfer.transfer_enabled &&
      !options.file_transfer.restrict_navigation) {
    log::warn(kTarget,
              "File navigation is unrestricted: a controller allowed file transfer can list, create, rename and "
              "delete files anywhere this user can, the data directory included; --restrict-file-navigation "
              "limits it to the shared and receive folders");
  }

  run->attempts = std::make_shared<FailedAttemptTable>();
  run->options = std::move(options);
  run->services = std::move(services);

  // A connection's steps follow one another, each handed on by the one before: scheduled as
  // continuations, they stay on the thread that finished the last step instead of waking another
  // thread of the run time for every hop (a flood of refused connections is mostly such hops).
  const auto executor = asio::prefer(co_await asio::this_coro::executor, asio::execution::relationship.continuation);
  co_await run_on_strand(asio::make_strand(executor), accept_loop(listener, run, executor));
}

}  // namespace loomview::host

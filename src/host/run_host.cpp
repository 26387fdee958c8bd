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

#include <map>

namespace loomview::host {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kTarget = "loomview_cli";

// Connections that have not yet authenticated, in all and per peer address. A place is taken on
// the loop's strand and given back from whichever thread the connection ends on.
class WaitingConnections {
 public:
  enum class Refusal { None, HostFull, AddressFull };

  Refusal take(const std::string& address) {
    std::lock_guard lock(mutex_);
    if (total_ >= kMaxUnauthenticatedConnections) return Refusal::HostFull;
    auto& mine = per_address_[address];
    if (mine >= kMaxUnauthenticatedPerAddress) return Refusal::AddressFull;
    ++mine;
    ++total_;
    return Refusal::None;
  }
  void give_back(const std::string& address) {
    std::lock_guard lock(mutex_);
    --total_;
    auto it = per_address_.find(address);
    if (--it->second == 0) per_address_.erase(it);  // at most one entry per waiting connection
  }

 private:
  std::mutex mutex_;  // guards the counts
  std::size_t total_ = 0;
  std::map<std::string, std::size_t> per_address_;
};

// What every connection of one run shares; read-only but for the table and the counters.
struct RunShared {
  std::shared_ptr<const PasswordHasher> hasher;
  std::string password_hash;
  std::shared_ptr<FailedAttemptTable> attempts;
  HostRunOptions options;
  HostSessionServices services;
  WaitingConnections waiting;
  PerAddressLogGate refusals_logged;
};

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

// The running connection tasks; touched only on the loop's strand.
struct TaskSet {
  std::map<std::uint64_t, std::shared_ptr<TaskStop>> tasks;
  std::uint64_t next_id = 0;
};

asio::awaitable<void> accept_host_connection(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<RunShared> run,
                                             std::shared_ptr<void> unauthenticated_slot) {
  const std::string peer_text = endpoint_text(peer);
  const auto& options = run->options;
  transport::StreamPtr stream;
  if (options.tls) {
    try {
      auto tls = co_await transport::run_timed_step("TLS handshake", transport::kHostTlsHandshakeDeadline,
                                                    transport::accept_tls(options.tls, std::move(socket)));
      stream = transport::make_tls_stream(std::move(tls));
    } catch (const std::exception&) {
      log::warn(kTarget, "TLS handshake rejected or timed out for {}", peer_text);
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
  in.unauthenticated_slot = std::move(unauthenticated_slot);
  try {
    co_await serve_host_session(std::move(in), run->services);
  } catch (const Error& e) {
    log::warn(kTarget, "Session with {} terminated: {}", peer_text, e.message());
  } catch (const std::exception& e) {
    log::warn(kTarget, "Session with {} terminated: {}", peer_text, e.what());
  }
}

asio::awaitable<void> connection_task(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<RunShared> run,
                                      std::shared_ptr<void> unauthenticated_slot, std::shared_ptr<TaskStop> stop) {
  if (stop->requested) co_return;  // stopped before it began
  co_await accept_host_connection(std::move(socket), peer, std::move(run), std::move(unauthenticated_slot));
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
    log::info(kTarget, "Incoming connection from {}", peer_text);

    std::string address = accepted.peer.address().to_string();
    if (const auto refusal = run->waiting.take(address); refusal != WaitingConnections::Refusal::None) {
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
    std::shared_ptr<void> slot(nullptr,
                               [run, address = std::move(address)](void*) { run->waiting.give_back(address); });

    const std::uint64_t id = set->next_id++;
    auto stop = std::make_shared<TaskStop>(asio::make_strand(connection_executor));
    set->tasks.emplace(id, stop);
    asio::co_spawn(stop->strand,
                   settled(connection_task(std::move(accepted.socket), accepted.peer, run, std::move(slot), stop)),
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

/*
 * Carries one worker from the request on its input descriptor to a single outcome on the output
 * stream. Preparation errors escape before anything is written. After that, an exception from the
 * injected runner becomes an error outcome, and the store recovery and the final event swallow
 * standard exceptions so that the outcome still goes out.
 */
#include "launcher/session_worker.h"

#include "common/blocking.h"
#include "common/error.h"
#include "launcher/worker_lines.h"
#include "signaling/client.h"
#include "signaling/connection_events.h"
#include "store/local_database.h"
#include "store/session_lease.h"
#include "transport/trusted_certs.h"

#include <ostream>

namespace loomview::launcher {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_remote_id(std::string_view id) {
  if (id.size() != 9) return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Connection events are best effort: the outcome goes to the launcher whatever the server says.
void post_final_event(const WorkerRequest& request, const Outcome& outcome) {
  try {
    const auto client = signaling::open_signaling_client(request.root);
    // An outcome with both a history and an error still counts as disconnected; only a missing
    // history is posted as failed.
    if (outcome.history) {
      signaling::post_connection_event(client, request.session_id, "disconnected", kUserDisconnectedReason);
    } else {
      signaling::post_connection_event(client, request.session_id, "failed", kSessionFailedReason);
    }
  } catch (const std::exception&) {
  }
}

}  // namespace

std::vector<std::uint8_t> decode_host_certificate(std::string_view digits) {
  // The even count lets the loop below read digits[i + 1] without passing the end. Empty text is
  // accepted and gives an empty vector.
  if (digits.size() > kMaxCertificateDigits || digits.size() % 2 != 0) throw Error(std::string(kInvalidHostCertificate));
  // The whole text is scanned before decoding, so a non-ASCII byte anywhere gives the certificate
  // error even when a bad ASCII digit comes before it.
  for (char c : digits) {
    if (static_cast<unsigned char>(c) > 0x7f) throw Error(std::string(kInvalidHostCertificate));
  }
  std::vector<std::uint8_t> der;
  der.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int hi = hex_value(digits[i]);
    const int lo = hex_value(digits[i + 1]);
    if (hi < 0 || lo < 0) throw Error(std::string(kInvalidDigit));
    // For "3f" this is 3 * 16 + 15 = 63.
    der.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return der;
}

PinnedCertificate choose_pinned_certificate(const WorkerRequest& request) {
  PinnedCertificate pinned;
  // Relay wins over secure, and the id is not checked on this branch. An empty certificate still
  // sets der, to an empty vector, which is not the same as leaving it unset.
  if (request.relay) {
    pinned.der = decode_host_certificate(request.certificate);
  } else if (request.secure) {
    // The ID becomes a file name: nothing but a Remote ID may reach the path.
    if (!is_remote_id(request.id)) throw Error(std::string(kInvalidRemoteId));
    pinned.path = transport::trusted_certificate_path(request.root, request.id);
  }
  return pinned;
}

SessionWorkerRun prepare_session_worker(std::shared_ptr<BufferedInput> input) {
  // The request must be taken off the reader before the stop thread starts, because that thread
  // treats a further byte as the user's Disconnect.
  WorkerRequest request = read_worker_request(*input);
  OneShot stop;
  OneShot disconnect;
  start_stop_thread(std::move(input), stop, disconnect);
  PinnedCertificate certificate = choose_pinned_certificate(request);
  return SessionWorkerRun{std::move(request), std::move(certificate), stop, disconnect};
}

boost::asio::awaitable<void> report_session_worker(SessionWorkerRun run, SessionRunner runner, std::ostream& out) {
  // Copied because run is moved into the runner, while the root and session ID are needed
  // afterwards.
  const WorkerRequest request = run.request;
  Outcome outcome;
  // A catch handler can't contain co_await, so the error is kept here and the recovery waits until
  // the handler has ended.
  std::optional<Error> failure;
  try {
    outcome = co_await runner(std::move(run));
  } catch (...) {
    failure = to_error(std::current_exception());
  }
  if (failure) {
    co_await run_blocking([root = request.root] {
      try {
        (void)store::recover_interrupted_sessions(store::new_local_store(root));
      } catch (const std::exception&) {
      }
    });
    outcome = Outcome{std::nullopt, failure->message()};
  }
  if (!request.session_id.empty()) {
    // The references stay valid because this coroutine is suspended, with both objects alive,
    // until the job ends.
    co_await run_blocking([&request, &outcome] { post_final_event(request, outcome); });
  }
  write_worker_outcome(outcome, out);
}

void run_session_worker(const std::function<void(boost::asio::awaitable<void>)>& block_on, SessionRunner runner,
                        int input_fd, std::ostream& out) {
  SessionWorkerRun run = prepare_session_worker(std::make_shared<BufferedInput>(input_fd));
  block_on(report_session_worker(std::move(run), std::move(runner), out));
}

}  // namespace loomview::launcher

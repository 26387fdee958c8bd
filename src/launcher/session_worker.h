#pragma once

// The session worker: one outgoing session from the accepted request to its outcome. It reads its
// request line, starts the stop thread, chooses the pinned certificate, runs the session and
// writes one Outcome document to standard output. A refused request ends the process with status 1
// and no output at all.

#include "common/buffered_input.h"
#include "common/one_shot.h"
#include "launcher/worker_records.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace loomview::launcher {

inline constexpr std::size_t kMaxCertificateDigits = 16384;
inline constexpr std::string_view kInvalidHostCertificate = "Invalid host certificate";
inline constexpr std::string_view kInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kInvalidRemoteId = "Invalid Remote ID";
inline constexpr std::string_view kSessionFailedReason = "Session failed";
inline constexpr std::string_view kUserDisconnectedReason = "User disconnected";

// Where the session's TLS client finds the host certificate it pins: a relayed session's comes
// with the request and stays in memory; a direct one's is the trusted file of the Remote ID.
struct PinnedCertificate {
  std::optional<std::vector<std::uint8_t>> der;
  std::optional<std::filesystem::path> path;
};

// The hexadecimal certificate of a request: at most kMaxCertificateDigits ASCII characters, an even
// count, two per byte in either case. Throws kInvalidHostCertificate or kInvalidDigit.
std::vector<std::uint8_t> decode_host_certificate(std::string_view digits);

// relay: the request's certificate; else secure: config/trusted/<id>.der under root, where id must
// be nine ASCII digits (kInvalidRemoteId); else none.
PinnedCertificate choose_pinned_certificate(const WorkerRequest& request);

struct SessionWorkerRun {
  WorkerRequest request;
  PinnedCertificate certificate;
  OneShot stop;  // fires when the launcher closes the pipe or writes one more byte
  // Fires before stop when it was a byte: the user's own Disconnect, which ends the session as
  // the viewer's Disconnect does. The end of input is a launcher that closed or went away.
  OneShot disconnect;
};

// The session itself: route, bridge, controller, history. Yields the outcome, or throws the error
// that ended the session before it had an outcome.
using SessionRunner = std::function<boost::asio::awaitable<Outcome>(SessionWorkerRun)>;

// Reads the request through input, starts the stop thread on the same reader and chooses the
// certificate. Throws on any failure; the caller then exits with status 1 and writes nothing.
SessionWorkerRun prepare_session_worker(std::shared_ptr<BufferedInput> input);

// Runs the session and reports it: a runner error becomes an outcome without history (interrupted
// rows of the store recovered first), the connection event goes to the signaling server when the
// request names a session, and the outcome is written to out. Throws only when writing fails.
boost::asio::awaitable<void> report_session_worker(SessionWorkerRun run, SessionRunner runner, std::ostream& out);

// Runs a whole worker on the caller's run time; block_on blocks until the awaitable ends.
// Standard input is input_fd. Returns for exit status 0; throws for exit status 1, having written
// nothing when the request was refused.
void run_session_worker(const std::function<void(boost::asio::awaitable<void>)>& block_on, SessionRunner runner,
                        int input_fd, std::ostream& out);

}  // namespace loomview::launcher

#pragma once

// One blocking HTTP exchange with the signaling server per call: a fresh HTTP client on a thread
// of its own, no proxy, no redirects, HTTP/1.1, HTTPS verified against the public roots, replies
// of at most 65,536 bytes. Nothing is kept between calls and nothing is logged but one warning per
// process when the origin is plain HTTP to a host that is not loopback (tokens then travel in the
// clear). Errors never hold the URL, a header or a body sent, since those carry tokens.

#include "common/error.h"
#include "platform/fresh_thread.h"
#include "signaling/records.h"
#include "signaling/signaling_client.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace loomview::signaling {

enum class SignalingErrorKind { login_expired, update_required };

inline constexpr std::string_view kClientVersion = "0.2.1";
inline constexpr std::string_view kClientPlatform = "windows";
inline constexpr std::size_t kMaxReplyBytes = 65536;
inline constexpr std::chrono::seconds kConnectTimeout{10};

inline constexpr std::string_view kUnreachableText =
    "Cannot reach signaling API; check its address, VPN, and HTTPS certificate";
inline constexpr std::string_view kTooLargeText = "API response too large";
inline constexpr std::string_view kLoginExpiredText = "Login expired. Sign in again.";
inline constexpr std::string_view kWorkerFailedText = "Signaling request worker failed";

// The reply body of a 200 answer, or an Error: unreachable (transport error as cause), the read
// error, too large, LoginExpired (401 while signed in), UpdateRequired (426), or the reply text.
std::string signaling_request(const SignalingClient& client, std::string_view method, std::string_view path,
                              std::string_view body, std::chrono::milliseconds timeout);

// The HTTP library's process-wide set-up; done once, before any worker thread needs it.
void init_http_client();

bool is_login_expired(const Error& error);
bool is_update_required(const Error& error);
// The notice that an UpdateRequired error carries (anywhere along its causes), else null.
const ClientUpdate* update_required_notice(const Error& error);
// The UpdateRequired error for a notice that already carries the default download location.
Error update_required(ClientUpdate notice);

// Runs job on a new thread and waits for it. Its result or its Error comes back unchanged; any
// other failure of the job becomes "Signaling request worker failed".
template <typename Job>
auto run_on_signaling_worker(Job&& job) -> std::invoke_result_t<Job&> {
  using Result = std::invoke_result_t<Job&>;
  std::optional<Result> result;
  std::exception_ptr error;
  bool failed = false;
  try {
    platform::run_on_fresh_thread([&] {
      try {
        result.emplace(job());
      } catch (const Error&) {
        error = std::current_exception();
      } catch (...) {
        failed = true;
      }
    });
  } catch (const std::system_error& e) {
    throw Error("Cannot start a signaling request worker", Error(e.what()));
  }
  if (failed) throw Error(std::string(kWorkerFailedText));
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// The call operations' exchange: the body (not for GET) written compactly with sorted keys, the
// exchange on a worker thread, and the reply read by read(const JsonView&).
template <typename Read>
auto request_json(const SignalingClient& client, std::string_view method, std::string_view path,
                  const JsonValue* body, std::chrono::milliseconds timeout, Read&& read)
    -> decltype(read(std::declval<const JsonView&>())) {
  const std::string encoded = (method != "GET" && body != nullptr) ? write_request_body(*body) : std::string();
  init_http_client();
  const std::string reply =
      run_on_signaling_worker([&] { return signaling_request(client, method, path, encoded, timeout); });
  return read_reply(reply, std::forward<Read>(read));
}

}  // namespace loomview::signaling

#pragma once

// The host's side of authentication on a fresh connection: the lockout check, the challenge, the
// timed read of the response, the password check and the result that carries the permissions and
// capabilities granted.

#include "host/failed_attempt_table.h"
#include "host/password_hash.h"
#include "host_service/host_service_client.h"
#include "proto/session_message.h"
#include "transport/frame_codec.h"
#include "transport/timed_steps.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace loomview::host {

// The permission switches of a host session.
struct HostPolicy {
  bool view_only = false;
  bool disable_keyboard = false;
  bool disable_mouse = false;
  bool disable_clipboard = false;
  bool disable_files = false;
};

enum class AuthErrorKind { LockedOut, AuthenticationFailed };

inline constexpr std::string_view kInvalidPassword = "Invalid password";
inline constexpr std::string_view kHostLogTarget = "loomview_cli";

// Fixed values of every challenge; the controller uses none of them.
inline constexpr std::array<std::uint8_t, 4> kChallengeSalt{0x3C, 0x9A, 0x5E, 0x71};
inline constexpr std::array<std::uint8_t, 4> kChallengeNonce{0xD2, 0x4B, 0xF8, 0x96};
inline constexpr std::int32_t kChallengeIterations = 3;
inline constexpr std::int32_t kChallengeMemory = 65'536;

// A refusal goes to a peer that may not read it: it must not hold the connection open.
inline constexpr transport::TimedStep kSendingAuthRefusal{"Sending authentication refusal", std::chrono::seconds(20)};

// "Account temporarily locked due to too many failed attempts. Try again in {}s".
std::string locked_out_text(std::uint64_t seconds);

proto::SessionPermissions grant_permissions(const HostPolicy& policy, bool transfer_enabled);

proto::SessionMessage auth_challenge_message();
proto::SessionMessage lockout_reply(std::uint64_t seconds);
proto::SessionMessage failure_reply();
proto::SessionMessage success_reply(const proto::SessionPermissions& granted, const std::string& session_id,
                                    bool supports_secure_attention, bool supports_windows_signin);

// "sess-" and a fresh random unsigned 32-bit number.
std::string new_session_id();

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

struct AuthRequest {
  std::string peer_label;
  std::shared_ptr<const PasswordHasher> hasher;
  std::string password_hash;
  std::shared_ptr<FailedAttemptTable> attempts;
  HostPolicy policy;
  bool transfer_enabled = true;  // of the session's file-transfer options
  bool synthetic = false;
  bool tls = false;
  // Told when the response is in (the connection no longer waits on its peer) and when the
  // password was right; either may be empty.
  std::function<void()> answered;
  std::function<void()> accepted;
};

// What authentication needs of the rest of the host; the defaults are the real ones.
struct AuthServices {
  // Blocks up to 5 s; run on the blocking pool.
  std::function<host_service::HostServiceClient(bool signin)> start_host_service;
  // The host process itself can send the secure attention sequence.
  std::function<bool()> local_secure_attention_available;
  static AuthServices defaults();
};

struct AuthOutcome {
  proto::SessionPermissions granted;
  host_service::HostServiceClient host_service;
  std::string session_id;
};

// Runs the exchange. An address with attempts in flight up to the threshold waits, within the
// deadline of the response, before its password is checked. Throws: Error(LockedOut) with the
// lockout text after the lockout reply;
// "Client {} authentication failed" (AuthenticationFailed) after the failure reply; the transport or
// time-out error when the exchange itself breaks (nothing counted then). On success the table entry
// of the peer is gone and the host-service client is started (the caller closes it).
boost::asio::awaitable<AuthOutcome> authenticate_controller(transport::ByteStream& reader,
                                                            transport::FrameWriter& writer, const AuthRequest& request,
                                                            const AuthServices& services = AuthServices::defaults());

}  // namespace loomview::host

#include "host/auth.h"

#include "common/blocking.h"
#include "common/error.h"
#include "common/log.h"
#include "common/random.h"
#include "host/secure_attention.h"

#include <fmt/format.h>

namespace loomview::host {

std::string locked_out_text(std::uint64_t seconds) {
  return fmt::format("Account temporarily locked due to too many failed attempts. Try again in {}s", seconds);
}

proto::SessionPermissions grant_permissions(const HostPolicy& policy, bool transfer_enabled) {
  proto::SessionPermissions p;
  p.set_view_only(policy.view_only);
  if (!policy.view_only) {
    p.set_allow_keyboard(!policy.disable_keyboard);
    p.set_allow_mouse(!policy.disable_mouse);
    p.set_allow_clipboard(!policy.disable_clipboard);
    p.set_allow_file_transfer(!policy.disable_files && transfer_enabled);
  }
  return p;
}

proto::SessionMessage auth_challenge_message() {
  proto::AuthChallenge c;
  c.set_salt(std::string(kChallengeSalt.begin(), kChallengeSalt.end()));
  c.set_nonce(std::string(kChallengeNonce.begin(), kChallengeNonce.end()));
  c.set_argon2_iterations(kChallengeIterations);
  c.set_argon2_memory(kChallengeMemory);
  return proto::wrap_auth_challenge(std::move(c));
}

namespace {

proto::SessionMessage refusal(bool first_message, const std::string& text) {
  proto::AuthResult r;
  r.set_authenticated(false);
  r.set_error_message(text);
  return proto::wrap_auth_result(std::move(r), first_message);
}

}  // namespace

proto::SessionMessage lockout_reply(std::uint64_t seconds) { return refusal(true, locked_out_text(seconds)); }

proto::SessionMessage failure_reply() { return refusal(false, std::string(kInvalidPassword)); }

proto::SessionMessage success_reply(const proto::SessionPermissions& granted, const std::string& session_id,
                                    bool supports_secure_attention, bool supports_windows_signin) {
  proto::AuthResult r;
  r.set_authenticated(true);
  r.set_session_id(session_id);
  *r.mutable_granted_permissions() = granted;
  r.set_supports_hid_keyboard(true);
  r.set_supports_text_clipboard(true);
  r.set_supports_file_transfer(true);
  r.set_supports_precise_scroll(true);
  r.set_supports_file_browser(true);
  r.set_supports_secure_attention(supports_secure_attention);
  r.set_supports_windows_signin(supports_windows_signin);
  return proto::wrap_auth_result(std::move(r), false);
}

std::string new_session_id() {
  std::uint32_t n = 0;
  fill_random({reinterpret_cast<std::uint8_t*>(&n), sizeof n}, "Cannot draw a session id");
  return "sess-" + std::to_string(n);
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // The longest valid prefix of a sequence is replaced by one U+FFFD.
    std::size_t k = 1;
    while (k < len && i + k < n) {
      const unsigned char b = p[i + k];
      const bool ok = (k == 1) ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++k;
    }
    if (k == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += k;
  }
  return out;
}

AuthServices AuthServices::defaults() {
  AuthServices s;
  s.start_host_service = [](bool signin) { return host_service::start_host_service_client(signin); };
  s.local_secure_attention_available = [] { return secure_attention_available(); };
  return s;
}

namespace {

// Writes a refusal under its deadline; the write's own error (or the time-out) is thrown.
boost::asio::awaitable<void> send_refusal(transport::FrameWriter& writer, proto::SessionMessage message) {
  co_await transport::run_timed_step(kSendingAuthRefusal, transport::write_message(writer, message));
}

[[noreturn]] void throw_locked_out(std::uint64_t seconds) {
  throw Error(AuthErrorKind::LockedOut, locked_out_text(seconds));
}

// The lockout reply, whether or not it can be written, then the LockedOut error.
boost::asio::awaitable<void> refuse_locked(transport::FrameWriter& writer, std::uint64_t seconds) {
  try {
    co_await send_refusal(writer, lockout_reply(seconds));
  } catch (const std::exception&) {
    // Locked out either way.
  }
  throw_locked_out(seconds);
}

struct Answered {
  proto::SessionMessage response;
  std::optional<std::uint64_t> locked_out;  // locked while it waited for its turn
  FailedAttemptTable::Reservation reservation;
};

// The response, then the turn of its password check.
boost::asio::awaitable<Answered> read_answer(transport::ByteStream& reader, const AuthRequest& request) {
  Answered out;
  out.response = co_await transport::read_message(reader);
  if (request.answered) request.answered();
  for (;;) {
    auto admission = request.attempts->admit(request.peer_label);
    if (admission.locked_out || admission.reservation) {
      out.locked_out = admission.locked_out;
      out.reservation = std::move(admission.reservation);
      co_return out;
    }
    co_await admission.busy->async_wait();
  }
}

}  // namespace

boost::asio::awaitable<AuthOutcome> authenticate_controller(transport::ByteStream& reader,
                                                            transport::FrameWriter& writer, const AuthRequest& request,
                                                            const AuthServices& services) {
  // The lockout comes before anything costly: a locked peer gets no challenge and no hashing.
  if (auto left = request.attempts->check_lockout(request.peer_label)) {
    co_await refuse_locked(writer, *left);
  }

  // The password check is reserved once the response is in: attempts in flight bound how many
  // checks of one address run at once, and one beyond them waits here, within the same deadline,
  // for one to end. Dropped undecided (time-out, closed connection), a reservation counts as nothing.
  co_await transport::write_message(writer, auth_challenge_message());
  Answered in = co_await transport::run_timed_step(transport::kWaitingForAuthenticationResponse,
                                                   read_answer(reader, request));
  if (in.locked_out) co_await refuse_locked(writer, *in.locked_out);
  FailedAttemptTable::Reservation attempt = std::move(in.reservation);
  proto::SessionMessage& response = in.response;

  // Argon2id takes tens of milliseconds of CPU and 19 MiB: never on the session's threads.
  bool right = false;
  if (response.has_auth_response()) {
    const std::string offered = utf8_lossy(response.auth_response().auth_tag());
    // Only pointers are captured: g++ 12 destroys owning captures of this job twice.
    const PasswordHasher* hasher = request.hasher.get();
    const std::string* phc = &request.password_hash;
    const std::string* text = &offered;
    right = co_await run_blocking([hasher, text, phc] { return verify_password(*hasher, *text, *phc); });
  }

  // A wrong password counts as a failure of the address and is refused.
  if (!right) {
    attempt.failed();
    co_await send_refusal(writer, failure_reply());
    throw Error(AuthErrorKind::AuthenticationFailed,
                fmt::format("Client {} authentication failed", request.peer_label));
  }

  // A right one clears the address's failures; the grants are the policy's, files only while transfer is on.
  attempt.succeeded();
  if (request.accepted) request.accepted();
  AuthOutcome outcome;
  outcome.granted = grant_permissions(request.policy, request.transfer_enabled);

  // The host service starts; it is asked for sign-in only over TLS, on the real screen, with
  // keyboard and mouse granted.
  const bool signin = outcome.granted.allow_keyboard() && outcome.granted.allow_mouse() && request.tls &&
                      !request.synthetic;
  const auto* start = &services.start_host_service;
  outcome.host_service = co_await run_blocking([start, signin] { return (*start)(signin); });

  // What the reply may offer: secure attention through the service or locally, sign-in when enrolled.
  const auto& client = outcome.host_service;
  const bool service_sas = client.enrolled == 1 && client.ctrl_alt_del_allowed == 1;
  const bool supports_sas = !request.synthetic && (service_sas || services.local_secure_attention_available());
  const bool supports_signin = client.enrolled == 1;

  // The success reply carries a new session ID; if it cannot be sent, the service client is closed again.
  outcome.session_id = new_session_id();
  try {
    co_await transport::write_message(writer, success_reply(outcome.granted, outcome.session_id, supports_sas,
                                                            supports_signin));
  } catch (...) {
    host_service::close_host_service_client(outcome.host_service);
    throw;
  }
  log::info(kHostLogTarget, "Client {} authenticated successfully", request.peer_label);
  co_return outcome;
}

}  // namespace loomview::host

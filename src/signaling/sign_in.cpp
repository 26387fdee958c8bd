/*
 * Runs the account's sign-in and sign-out calls against the server and keeps the client's stored
 * state in step with their outcome. Each call builds a request, has request_json send it and read
 * the reply into a small record, and only then changes the sign-in. An error thrown on the way
 * therefore leaves the previous sign-in as it was. Both ways of signing in end in keep_sign_in;
 * both ways of leaving end in forget_sign_in.
 */
#include "signaling/sign_in.h"

#include "common/unicode_text.h"
#include "common/web_url.h"
#include "signaling/client.h"
#include "signaling/client_request_body.h"
#include "signaling/exchange.h"

#include <array>
#include <chrono>

namespace loomview::signaling {
namespace {

using std::chrono::seconds;

constexpr std::array<std::string_view, 2> kSocialStartKeys = {"flowId", "url"};
constexpr std::array<std::string_view, 2> kOtpVerifyKeys = {"sessionToken", "user"};
constexpr std::array<std::string_view, 3> kSocialStatusKeys = {"complete", "sessionToken", "user"};

struct SignIn {
  std::string session_token;
  AccountUser user;
};

struct SocialStatus {
  bool complete = false;
  std::string session_token;
  std::optional<AccountUser> user;
};

SocialStart read_social_start(const JsonView& view) {
  const JsonRecord r(view, "struct SocialStart", kSocialStartKeys, UnknownKeys::skip, RecordForms::object_only);
  return {r.required("flowId").string(), r.required("url").string()};
}

SignIn read_otp_verify(const JsonView& view) {
  const JsonRecord r(view, "struct OtpVerifyReply", kOtpVerifyKeys, UnknownKeys::skip, RecordForms::object_only);
  SignIn out;
  out.session_token = r.required("sessionToken").string();
  out.user = read_account_user(r.required("user"));
  return out;
}

SocialStatus read_social_status(const JsonView& view) {
  const JsonRecord r(view, "struct SocialStatusReply", kSocialStatusKeys, UnknownKeys::skip, RecordForms::object_only);
  SocialStatus out;
  out.complete = r.required("complete").boolean();
  // A missing token stays empty and a missing or null user stays unset. Neither is an error at
  // this level; poll_social_login decides what a completed flow must contain.
  if (auto v = r.defaulted("sessionToken")) out.session_token = v->string();
  if (auto v = r.optional("user")) out.user = read_account_user(*v);
  return out;
}

// Changes only the bytes A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through. For `M`, 77 - 65 + 97 gives 109, which is `m`.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Sets session, user and last account together before the single save, so the stored file never
// pairs a new session with the former user. The last account now follows the server's reply rather
// than what was typed.
void keep_sign_in(SignalingClient& client, std::string session_token, const AccountUser& user) {
  client.auth_session = std::move(session_token);
  client.last_account_name = user.name;
  client.last_account_email = user.email;
  client.user = user;
  save_sign_in(client);
}

}  // namespace

void request_otp(SignalingClient& client, std::string_view name, std::string_view email) {
  const std::string prepared_name(text::trim_white_space(name));
  const std::string prepared_email = ascii_lower(text::trim_white_space(email));
  client.last_account_name = prepared_name;
  client.last_account_email = prepared_email;
  // Saving comes first: if it throws, no code is requested.
  save_sign_in(client);
  RequestBody body;
  body.text("email", prepared_email).text("name", prepared_name);
  request_json(client, "POST", "/api/auth/otp/request", body.get(), seconds(20), ignore_reply);
}

AccountUser verify_otp(SignalingClient& client, std::string_view email, std::string_view code) {
  RequestBody body;
  body.text("email", email).text("otp", code);
  SignIn reply = request_json(client, "POST", "/api/auth/otp/verify", body.get(), seconds(3), read_otp_verify);
  // Only the token is moved out of the reply, so `reply.user` is still whole for the return below.
  keep_sign_in(client, std::move(reply.session_token), reply.user);
  return reply.user;
}

SocialStart start_social_login(const SignalingClient& client, std::string_view provider) {
  // form_value escapes the provider so that it stays one query value: `google&admin=1` becomes
  // `google%26admin%3D1` and adds no second parameter.
  return request_json(client, "GET", "/api/auth/social/start?provider=" + form_value(provider), nullptr, seconds(3),
                      read_social_start);
}

std::optional<AccountUser> poll_social_login(SignalingClient& client, std::string_view flow_id) {
  SocialStatus reply = request_json(client, "GET", "/api/auth/social/status?flow=" + form_value(flow_id), nullptr,
                                    seconds(3), read_social_status);
  // Completion is tested before anything else, so a token or user sent with a pending reply is
  // ignored and not stored.
  if (!reply.complete) return std::nullopt;
  if (!reply.user) throw Error(std::string(kSocialOmittedUser));
  keep_sign_in(client, std::move(reply.session_token), *reply.user);
  return reply.user;
}

void sign_out(SignalingClient& client) {
  // Without a session there is nothing to end on the server, yet the local state is still cleared.
  // With one, a failed request throws past forget_sign_in, so the session is kept and the call can
  // be repeated.
  if (!client.auth_session.empty()) {
    RequestBody body;
    body.text("session", client.auth_session);
    request_json(client, "POST", "/api/auth/logout", body.get(), seconds(3), ignore_reply);
  }
  forget_sign_in(client);
}

void revoke_sessions(SignalingClient& client) {
  RequestBody body;
  body.boolean("all", true);
  // Sent even when the session is empty, unlike the logout; here too the local sign-in is dropped
  // only after the request has succeeded.
  request_json(client, "POST", "/api/auth/sessions/revoke", body.get(), seconds(3), ignore_reply);
  forget_sign_in(client);
}

}  // namespace loomview::signaling

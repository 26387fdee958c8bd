#pragma once

// Signing in by a mailed one-time code or a social sign-in finished in the browser, signing out
// and revoking every sign-in of the account. Each call is one exchange; those that change the
// stored sign-in need the client to themselves.

#include "signaling/signaling_client.h"

#include <optional>
#include <string>
#include <string_view>

namespace loomview::signaling {

inline constexpr std::string_view kSocialOmittedUser = "Social login response omitted user";

struct SocialStart {
  std::string flow_id;
  std::string url;
};

// Remembers the trimmed name and the trimmed, ASCII-lower-cased e-mail as the last account (saved
// before anything is sent), then asks for a code.
void request_otp(SignalingClient& client, std::string_view name, std::string_view email);
// Signs in with the code; the e-mail and code go out exactly as given.
AccountUser verify_otp(SignalingClient& client, std::string_view email, std::string_view code);
SocialStart start_social_login(const SignalingClient& client, std::string_view provider);
// The account once the flow has completed (then signed in and saved), nullopt while pending.
std::optional<AccountUser> poll_social_login(SignalingClient& client, std::string_view flow_id);
void sign_out(SignalingClient& client);
void revoke_sessions(SignalingClient& client);

}  // namespace loomview::signaling

#pragma once

// Accounts, sign-in and devices of the signaling double.
//
// Accounts are keyed by lower-case e-mail (id "u" and a number, provider "email" or the social
// one). A one-time code has six digits and one use, and only the newest code of an e-mail is
// valid; --otp fixes the code. Session tokens (64 hex digits) belong to an account until logout,
// revocation or the revoke control. A social flow completes when its page
// <origin>/__double/social/page?flow=F is fetched (as social@double.test) or by the control.
// Devices are keyed by device token: a stable nine-digit ID, name, port, account, platform, peer
// address and registration time; online while the device's last request is under 90 s old;
// unregistered devices leave their account's list, presence and resolution.
//
// Controls: GET /__double/otp?email=E (the newest valid code), POST /__double/social/complete
// {flowId,email,name}, POST /__double/revoke {email}, POST /__double/device {id,online}.

#include "tests/support/signaling_double/double_extension.h"

#include <functional>
#include <memory>

namespace loomview::testing {

// A device as other parts of the double see it.
struct DoubleDevice {
  std::string id;
  std::string token;
  bool registered = false;
  bool online = false;
  std::string account_name;   // empty without an account
  std::string account_email;
};

class DoubleDirectory : public DoubleExtension {
 public:
  virtual std::optional<DoubleDevice> device_by_token(const std::string& token) const = 0;
  virtual std::optional<DoubleDevice> device_by_id(const std::string& id) const = 0;
};

// origin() gives the double's own origin, for the social page's address.
std::unique_ptr<DoubleDirectory> make_double_accounts(std::function<std::string()> origin,
                                                      std::optional<std::string> fixed_otp);

}  // namespace loomview::testing

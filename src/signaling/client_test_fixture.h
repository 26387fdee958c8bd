#pragma once

// A fresh data directory, a private credential key folder, a fake machine identity and, on
// demand, an in-process signaling double that the opened client talks to.

#include "common/web_url.h"
#include "platform/fake/fake_machine_identity.h"
#include "signaling/client.h"
#include "signaling/exchange.h"
#include "signaling/sign_in.h"
#include "tests/support/signaling_double/signaling_double.h"
#include "tests/support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace loomview::signaling {

class ClientFixture {
 public:
  explicit ClientFixture(testing::DoubleOptions options = {})
      : options_(std::move(options)),
        xdg_("XDG_DATA_HOME", (home_.path() / "xdg").string()),
        url_("LOOMVIEW_SIGNALING_URL", std::nullopt),
        computer_("COMPUTERNAME", std::nullopt),
        hostname_("HOSTNAME", std::nullopt) {}

  const std::filesystem::path& data() const { return data_.path(); }
  std::filesystem::path config_file() const { return data_.path() / "config" / "signaling.json"; }
  std::filesystem::path key_file() const { return home_.path() / "xdg" / "loomview" / "credentials.key"; }
  platform::FakeMachineIdentity& machine() { return machine_; }
  std::string binding() { return platform::machine_binding(machine_); }

  testing::SignalingDouble& server() {
    if (!server_) server_.emplace(options_);
    return *server_;
  }

  SignalingClient open() { return open_signaling_client(data(), machine_); }

  // The next request to path gets this answer instead of the double's own.
  void reply_once(const std::string& path, int status, std::string body) {
    testing::DoubleFault fault;
    fault.path = path;
    fault.fault = "status";
    fault.status = status;
    fault.body = std::move(body);
    fault.count = 1;
    server().add_fault(fault);
  }

  // A client opened on this data directory that talks to the double.
  SignalingClient open_on_double() {
    SignalingClient c = open();
    set_signaling_address(c, server().origin());
    return c;
  }

  nlohmann::json stored() const { return nlohmann::json::parse(testing::read_file(config_file())); }

  // A control request to the double, made with c's origin.
  static std::string control(const SignalingClient& c, const std::string& method, const std::string& path,
                             const std::string& body = "") {
    init_http_client();
    return signaling_request(c, method, path, body, std::chrono::seconds(10));
  }

  static std::string newest_code(const SignalingClient& c, const std::string& email) {
    return nlohmann::json::parse(control(c, "GET", "/__double/otp?email=" + form_value(email)))["otp"];
  }

  // Signs c in through the double's one-time code.
  static AccountUser sign_in(SignalingClient& c, const std::string& email = "ann@example.test") {
    request_otp(c, "Ann", email);
    return verify_otp(c, email, newest_code(c, email));
  }

 private:
  testing::DoubleOptions options_;
  testing::TempDir home_;
  testing::TempDir data_;
  testing::ScopedEnv xdg_;
  testing::ScopedEnv url_;
  testing::ScopedEnv computer_;
  testing::ScopedEnv hostname_;
  platform::FakeMachineIdentity machine_;
  std::optional<testing::SignalingDouble> server_;
};

}  // namespace loomview::signaling

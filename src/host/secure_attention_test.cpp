/*
 * Runs both Ctrl+Alt+Del routes against fakes and compares the error text and the ordered list of
 * calls the fakes recorded. The call list shows where a route stopped, which the text alone cannot
 * prove. The local route works on a fake system that, left untouched, lets the sequence be sent,
 * so a row changes just what it wants refused. The service route combines a scripted service with
 * desktop probes over a fake desktop. One test asks the system returned by the platform factory
 * instead.
 */
#include "host/secure_attention.h"

#include "common/clock.h"
#include "common/error.h"
#include "platform/fake/fake_desktop_system.h"
#include "platform/fake/secure_attention_fake.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace loomview::host {
namespace {

using platform::FakeSecureAttentionSystem;
using Steps = std::vector<std::string>;

// The error text of fn, or nothing when it succeeded.
template <typename F>
std::optional<std::string> error_of(F fn) {
  // Only Error is turned into text. Another exception type leaves the helper and fails the calling
  // test, so it cannot pass for an expected refusal.
  try {
    fn();
    return std::nullopt;
  } catch (const Error& e) {
    return e.message();
  }
}

// The mouse stays granted whatever the arguments, so a refusal cannot be put down to it.
proto::SessionPermissions permissions(bool view_only, bool keyboard) {
  proto::SessionPermissions p;
  p.set_view_only(view_only);
  p.set_allow_keyboard(keyboard);
  p.set_allow_mouse(true);
  return p;
}

TEST(SecureAttention, LocalChecksStopAtTheFirstMissingCondition) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture; the same setup is applied to
    // two fakes per row.
    void (*setup)(FakeSecureAttentionSystem&);
    std::optional<std::string_view> error;
    Steps steps;
  };
  // Rows follow the order of the checks: token, EnableLUA, SoftwareSASGeneration, library load,
  // SendSAS lookup. The policy values are not judged by being non-zero: EnableLUA 2 is refused,
  // and SoftwareSASGeneration passes with 2 and 3 but not with 1 or 4. When the lookup fails,
  // "free" must still follow "load", so that the library is released.
  const Case cases[] = {
      {"token cannot be opened", [](FakeSecureAttentionSystem& s) { s.token = {false, std::nullopt}; },
       kSasTokenUnavailable, {"token"}},
      {"UIAccess unreadable", [](FakeSecureAttentionSystem& s) { s.token = {true, std::nullopt}; }, kSasNoUiAccess,
       {"token"}},
      {"UIAccess 0 with every policy in place", [](FakeSecureAttentionSystem& s) { s.token = {true, 0}; },
       kSasNoUiAccess, {"token"}},
      {"UAC missing", [](FakeSecureAttentionSystem& s) { s.policy.erase("EnableLUA"); }, kSasUacDisabled,
       {"token", "policy:EnableLUA"}},
      {"UAC 0 although SAS policy is 3", [](FakeSecureAttentionSystem& s) { s.policy["EnableLUA"] = 0; },
       kSasUacDisabled, {"token", "policy:EnableLUA"}},
      {"UAC 2", [](FakeSecureAttentionSystem& s) { s.policy["EnableLUA"] = 2; }, kSasUacDisabled,
       {"token", "policy:EnableLUA"}},
      {"SAS policy missing", [](FakeSecureAttentionSystem& s) { s.policy.erase("SoftwareSASGeneration"); },
       kSasPolicyRefuses, {"token", "policy:EnableLUA", "policy:SoftwareSASGeneration"}},
      {"SAS policy 0", [](FakeSecureAttentionSystem& s) { s.policy["SoftwareSASGeneration"] = 0; }, kSasPolicyRefuses,
       {"token", "policy:EnableLUA", "policy:SoftwareSASGeneration"}},
      {"SAS policy 1", [](FakeSecureAttentionSystem& s) { s.policy["SoftwareSASGeneration"] = 1; }, kSasPolicyRefuses,
       {"token", "policy:EnableLUA", "policy:SoftwareSASGeneration"}},
      {"SAS policy 4", [](FakeSecureAttentionSystem& s) { s.policy["SoftwareSASGeneration"] = 4; }, kSasPolicyRefuses,
       {"token", "policy:EnableLUA", "policy:SoftwareSASGeneration"}},
      {"component missing", [](FakeSecureAttentionSystem& s) { s.library_loads = false; }, kSasComponentUnavailable,
       {"token", "policy:EnableLUA", "policy:SoftwareSASGeneration", "load"}},
      {"SendSAS missing", [](FakeSecureAttentionSystem& s) { s.library_has_send_sas = false; }, kSasSendSasMissing,
       {"token", "policy:EnableLUA", "policy:SoftwareSASGeneration", "load", "lookup", "free"}},
      {"SAS policy 3 sends", [](FakeSecureAttentionSystem&) {}, std::nullopt,
       {"token", "policy:EnableLUA", "policy:SoftwareSASGeneration", "load", "lookup", "send:true", "free"}},
      {"SAS policy 2 sends", [](FakeSecureAttentionSystem& s) { s.policy["SoftwareSASGeneration"] = 2; }, std::nullopt,
       {"token", "policy:EnableLUA", "policy:SoftwareSASGeneration", "load", "lookup", "send:true", "free"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSecureAttentionSystem system;
    c.setup(system);
    const auto error = error_of([&] { local_secure_attention(false, permissions(false, true), system); });
    EXPECT_EQ(error, c.error ? std::optional<std::string>(std::string(*c.error)) : std::nullopt);
    EXPECT_EQ(system.steps(), c.steps);
    // Availability is the same check without loading anything.
    FakeSecureAttentionSystem again;
    c.setup(again);
    // The last two errors arise only when the library is loaded or searched, so availability is
    // expected to be true in those rows although sending fails.
    const bool checks_pass = !c.error || *c.error == kSasComponentUnavailable || *c.error == kSasSendSasMissing;
    EXPECT_EQ(secure_attention_available(again), checks_pass);
  }
}

TEST(SecureAttention, LocalRouteRefusedWithoutTouchingTheToken) {
  struct Case {
    bool synthetic, view_only, keyboard;
  };
  // Each row breaks one condition: a synthetic picture, a view-only session, a missing keyboard
  // grant. The empty call list proves that these are looked at before the token.
  for (const Case c : {Case{true, false, true}, Case{false, true, true}, Case{false, false, false}}) {
    FakeSecureAttentionSystem system;
    const auto error = error_of([&] { local_secure_attention(c.synthetic, permissions(c.view_only, c.keyboard), system); });
    EXPECT_EQ(error, std::string(kSasLocalRouteRefused));
    EXPECT_TRUE(system.steps().empty());
  }
}

// The expected text belongs to the UIAccess check, so the test holds only where the token can be
// opened but does not grant UIAccess.
TEST(SecureAttention, ThisSystemOffersNoLocalRoute) {
  auto system = platform::make_secure_attention_system();
  EXPECT_FALSE(secure_attention_available(*system));
  EXPECT_EQ(error_of([&] { local_secure_attention(false, permissions(false, true), *system); }),
            std::string(kSasNoUiAccess));
}

// Records a call before it throws, so a failing step still shows in the list. agent_active keeps
// its preset value after enrollment, so the route is expected to send without seeing it change.
class ScriptedService final : public CtrlAltDelService {
 public:
  bool agent_active = false;
  std::optional<std::string> enrollment_error;
  std::optional<std::string> send_error;
  Steps steps;

  bool signin_agent_active() override {
    steps.push_back("agent?");
    return agent_active;
  }
  void check_service_enrollment() override {
    steps.push_back("enroll");
    if (enrollment_error) throw Error(*enrollment_error);
  }
  void send_ctrl_alt_del() override {
    steps.push_back("send");
    if (send_error) throw Error(*send_error);
  }
};

TEST(SecureAttention, ServiceRoute) {
  struct Case {
    const char* name;
    bool desktop_capturable;
    bool agent_active;
    std::optional<std::string> enrollment_error;
    std::optional<std::string> send_error;
    std::optional<std::string> error;
    Steps steps;
  };
  // Rows with a capturable desktop have no "agent?" step: the probe decides first and spares the
  // service the question.
  const Case cases[] = {
      {"user desktop captured: straight to the service", true, false, {}, {}, {}, {"send"}},
      {"secure desktop, agent off: start it first", false, false, {}, {}, {}, {"agent?", "enroll", "send"}},
      {"secure desktop, agent running", false, true, {}, {}, {}, {"agent?", "send"}},
      {"starting the agent fails: nothing sent", false, false, "Windows host service is not enrolled for this user",
       {}, "Windows host service is not enrolled for this user", {"agent?", "enroll"}},
      {"service refuses", true, false, {}, "Ctrl+Alt+Del unavailable", "Ctrl+Alt+Del unavailable", {"send"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto desktop_system = std::make_shared<platform::FakeDesktopSystem>();
    // Winlogon is the secure desktop of Windows; as the input desktop it makes the probe report
    // that the user desktop cannot be captured.
    if (!c.desktop_capturable) desktop_system->set_input_desktop(std::string("Winlogon"));
    FakeClock clock;
    platform::DesktopProbes desktop(desktop_system, clock);
    ScriptedService service;
    service.agent_active = c.agent_active;
    service.enrollment_error = c.enrollment_error;
    service.send_error = c.send_error;
    EXPECT_EQ(error_of([&] { service_secure_attention(service, desktop); }), c.error);
    EXPECT_EQ(service.steps, c.steps);
  }
}

}  // namespace
}  // namespace loomview::host

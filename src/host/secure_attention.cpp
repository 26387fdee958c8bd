/*
 * Sends the secure attention sequence (Ctrl+Alt+Del) by one of two routes. The local route checks
 * the session's permissions, then the process token and two policy values, and only then loads the
 * library that sends it. The service route passes the request to the host service through its
 * client. Local refusals are thrown as an Error with a kind of their own, which the availability
 * query turns into false.
 */
#include "host/secure_attention.h"

#include "common/error.h"
#include "host_service/host_service_client.h"

#include <string>

namespace loomview::host {

namespace {

[[noreturn]] void fail(SecureAttentionError kind, std::string_view text) { throw Error(kind, std::string(text)); }

platform::SecureAttentionSystem& process_system() {
  // Built on the first call and shared by the overloads that take no system.
  static const auto system = platform::make_secure_attention_system();
  return *system;
}

class ClientCtrlAltDel final : public CtrlAltDelService {
 public:
  explicit ClientCtrlAltDel(const host_service::HostServiceClient& client) : client_(client) {}
  bool signin_agent_active() override { return host_service::signin_agent_active(client_); }
  void check_service_enrollment() override { host_service::check_service_enrollment(client_); }
  void send_ctrl_alt_del() override { host_service::send_ctrl_alt_del(client_); }

 private:
  // Not owned: the client must outlive this adapter.
  const host_service::HostServiceClient& client_;
};

}  // namespace

// The first check that fails decides the error, so the order matters when several would fail.
void check_uiaccess_sas(platform::SecureAttentionSystem& system) {
  const auto token = system.read_token_ui_access();
  if (!token.token_opened) fail(SecureAttentionError::TokenUnavailable, kSasTokenUnavailable);
  // A flag that could not be read counts as no UI access.
  if (!token.ui_access || *token.ui_access == 0) fail(SecureAttentionError::NoUiAccess, kSasNoUiAccess);
  const auto lua = read_software_sas_policy(system, kEnableLuaValue);
  if (!lua.read || lua.value != 1) fail(SecureAttentionError::UacDisabled, kSasUacDisabled);
  const auto sas = read_software_sas_policy(system, kSoftwareSasGenerationValue);
  // An unread value is refused like a wrong one: 2 and 3 pass, 1 does not.
  if (!sas.read || (sas.value != 2 && sas.value != 3)) fail(SecureAttentionError::PolicyRefuses, kSasPolicyRefuses);
}

PolicyReading read_software_sas_policy(platform::SecureAttentionSystem& system, std::string_view value_name) {
  const auto value = system.read_policy_dword(value_name);
  return value ? PolicyReading{true, *value} : PolicyReading{};
}

void send_secure_attention_sequence(platform::SecureAttentionSystem& system) {
  check_uiaccess_sas(system);
  auto library = system.load_sas_library();  // freed on every path when it goes out of scope
  if (!library) fail(SecureAttentionError::ComponentUnavailable, kSasComponentUnavailable);
  if (!library->has_send_sas()) fail(SecureAttentionError::SendSasMissing, kSasSendSasMissing);
  library->send_sas(/*as_user=*/true);
}

void local_secure_attention(bool synthetic, const proto::SessionPermissions& granted,
                            platform::SecureAttentionSystem& system) {
  // View-only refuses even when the keyboard is allowed.
  if (synthetic || granted.view_only() || !granted.allow_keyboard()) {
    fail(SecureAttentionError::LocalRouteRefused, kSasLocalRouteRefused);
  }
  send_secure_attention_sequence(system);
}

void local_secure_attention(bool synthetic, const proto::SessionPermissions& granted) {
  local_secure_attention(synthetic, granted, process_system());
}

// Stops short of loading the library, so sending can still fail after true.
bool secure_attention_available(platform::SecureAttentionSystem& system) {
  try {
    check_uiaccess_sas(system);
    return true;
  } catch (const Error&) {
    return false;
  }
}

bool secure_attention_available() { return secure_attention_available(process_system()); }

void service_secure_attention(CtrlAltDelService& service, platform::DesktopProbes& desktop) {
  // Enrollment is checked only if the desktop cannot be captured and no sign-in agent is active;
  // if that check throws, nothing is sent.
  if (!desktop.user_desktop_capturable() && !service.signin_agent_active()) service.check_service_enrollment();
  service.send_ctrl_alt_del();
}

void service_secure_attention(const host_service::HostServiceClient& client) {
  ClientCtrlAltDel service(client);
  service_secure_attention(service, platform::process_desktop_probes());
}

}  // namespace loomview::host

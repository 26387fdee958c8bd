#pragma once

// Ctrl+Alt+Del for the controller. Two routes: the privileged host service sends it, or the host
// sends it itself, which the system accepts only from a UIAccess process with User Account
// Control on and a policy that lets such processes generate the sequence. The local checks stop at
// the first missing condition and name it; neither route falls back to the other.

#include "platform/desktop_probe.h"
#include "platform/secure_attention.h"
#include "proto/session.pb.h"

#include <cstdint>
#include <string_view>

namespace loomview::host_service {
struct HostServiceClient;
}

namespace loomview::host {

enum class SecureAttentionError {
  TokenUnavailable,
  NoUiAccess,
  UacDisabled,
  PolicyRefuses,
  ComponentUnavailable,
  SendSasMissing,
  LocalRouteRefused,
  WorkerUnavailable,
};

inline constexpr std::string_view kSasTokenUnavailable = "Cannot inspect host UIAccess authorization.";
inline constexpr std::string_view kSasNoUiAccess =
    "Ctrl+Alt+Del requires a trusted signed UIAccess host installed in a protected location. The unsigned portable "
    "host cannot send it.";
inline constexpr std::string_view kSasUacDisabled = "Windows requires UAC enabled for this UIAccess Ctrl+Alt+Del request.";
inline constexpr std::string_view kSasPolicyRefuses =
    "Host Windows policy does not explicitly permit software Secure Attention Sequence for UIAccess applications. "
    "Contact the host administrator.";
inline constexpr std::string_view kSasComponentUnavailable = "Windows Secure Attention Sequence component is unavailable.";
inline constexpr std::string_view kSasSendSasMissing = "Windows does not expose SendSAS on this host.";
inline constexpr std::string_view kSasLocalRouteRefused =
    "Host Ctrl+Alt+Del requires keyboard-control permission on a real host.";
// The service route's blocking job could not run.
inline constexpr std::string_view kSasWorkerUnavailable = "Windows sign-in worker unavailable";

inline constexpr std::string_view kEnableLuaValue = "EnableLUA";
inline constexpr std::string_view kSoftwareSasGenerationValue = "SoftwareSASGeneration";

struct PolicyReading {
  bool read = false;
  std::uint32_t value = 0;
};

// Each throws Error (kind SecureAttentionError) with the text of the first missing condition.
void check_uiaccess_sas(platform::SecureAttentionSystem& system);
PolicyReading read_software_sas_policy(platform::SecureAttentionSystem& system, std::string_view value_name);
void send_secure_attention_sequence(platform::SecureAttentionSystem& system);
// Only for a real picture, a session that is not view-only, and keyboard granted.
void local_secure_attention(bool synthetic, const proto::SessionPermissions& granted,
                            platform::SecureAttentionSystem& system);
void local_secure_attention(bool synthetic, const proto::SessionPermissions& granted);
bool secure_attention_available(platform::SecureAttentionSystem& system);
bool secure_attention_available();

// What the service route needs of the host service.
class CtrlAltDelService {
 public:
  virtual ~CtrlAltDelService() = default;
  virtual bool signin_agent_active() = 0;
  virtual void check_service_enrollment() = 0;  // starts the sign-in agent
  virtual void send_ctrl_alt_del() = 0;
};

// Waits for the host service: run it on a blocking thread. Starts the sign-in agent first when
// the user desktop cannot be captured and the agent is not running; its error is the answer.
void service_secure_attention(CtrlAltDelService& service, platform::DesktopProbes& desktop);
void service_secure_attention(const host_service::HostServiceClient& client);

}  // namespace loomview::host

#pragma once

// What the host needs to send the Secure Attention Sequence (Ctrl+Alt+Del) itself: the process
// token's UIAccess value, the machine policy values, and the system's sequence component. The
// checks and their order live above this layer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace loomview::platform {

// The machine policy values are read from this key of the local machine.
inline constexpr std::string_view kSystemPolicyKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
inline constexpr std::string_view kSasLibraryName = "sas.dll";
inline constexpr std::string_view kSendSasName = "SendSAS";

struct UiAccessReading {
  bool token_opened = false;               // the process token could be opened for querying
  std::optional<std::uint32_t> ui_access;  // nothing: the value could not be read
};

// The loaded sequence component; releasing it frees the library.
class SasLibrary {
 public:
  virtual ~SasLibrary() = default;
  virtual bool has_send_sas() = 0;
  // Windows reports nothing back: returning means only that the request was handed over.
  virtual void send_sas(bool as_user) = 0;
};

class SecureAttentionSystem {
 public:
  virtual ~SecureAttentionSystem() = default;
  virtual UiAccessReading read_token_ui_access() = 0;
  // A 32-bit value under the system policy key; nothing when it cannot be read as one.
  virtual std::optional<std::uint32_t> read_policy_dword(std::string_view value_name) = 0;
  // The component from the system folder only; null when it cannot be loaded.
  virtual std::unique_ptr<SasLibrary> load_sas_library() = 0;
};

// This machine's. On Linux no process holds UIAccess, so the local route is never available.
std::shared_ptr<SecureAttentionSystem> make_secure_attention_system();

}  // namespace loomview::platform

#include "platform/secure_attention.h"

namespace loomview::platform {

namespace {

// Linux has no secure attention component that a user process may drive; the sequence goes
// through the host service only.
class LinuxSecureAttentionSystem final : public SecureAttentionSystem {
 public:
  UiAccessReading read_token_ui_access() override { return {true, 0}; }
  std::optional<std::uint32_t> read_policy_dword(std::string_view) override { return std::nullopt; }
  std::unique_ptr<SasLibrary> load_sas_library() override { return nullptr; }
};

}  // namespace

std::shared_ptr<SecureAttentionSystem> make_secure_attention_system() {
  return std::make_shared<LinuxSecureAttentionSystem>();
}

}  // namespace loomview::platform

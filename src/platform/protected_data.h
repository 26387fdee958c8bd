#pragma once

// Secrets at rest for the current user: values are sealed with AES-256-GCM under a per-user key
// that lives outside the data directory, so a copied data directory carries no readable secret.
//
// A sealed value is "enc1:" followed by base64 of a fresh 12-byte nonce, the ciphertext and the
// 16-byte tag; the value's name is the additional data, so a sealed value moved to another name
// does not open. The key is 32 random bytes in a file of its own (folder 0700, file 0600), made
// without replacing one, so processes racing to create it end up sharing one key.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace loomview::platform {

inline constexpr std::string_view kSealedPrefix = "enc1:";
inline constexpr std::string_view kInvalidCredentialKey = "Credential key file is invalid";
inline constexpr std::string_view kNoCredentialKeyFolder = "No folder for the credential key";
inline constexpr std::size_t kCredentialKeyBytes = 32;

// $XDG_DATA_HOME/loomview/credentials.key (an absolute XDG_DATA_HOME only), else
// $HOME/.local/share/loomview/credentials.key. Throws when neither variable gives a folder.
std::filesystem::path default_credential_key_path();

class CredentialKey {
 public:
  // Reads the key file, creating it when missing. A file of another size, not a regular file, or
  // open to group or others fails with "Credential key file is invalid" and is left as it is.
  static CredentialKey load_or_create(const std::filesystem::path& key_file);

  std::string seal(std::string_view plain, std::string_view name) const;
  // The plain value, or nullopt when the sealed text is malformed or fails authentication (another
  // key, another name, changed bytes).
  std::optional<std::string> open(std::string_view sealed, std::string_view name) const;

 private:
  std::array<unsigned char, kCredentialKeyBytes> key_{};
};

inline bool is_sealed(std::string_view stored) { return stored.substr(0, kSealedPrefix.size()) == kSealedPrefix; }

}  // namespace loomview::platform

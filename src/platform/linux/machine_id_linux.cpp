#include "platform/machine_id.h"

#include "common/atomic_file.h"
#include "common/unicode_text.h"

#include <unistd.h>

#include <array>
#include <climits>

namespace loomview::platform {
namespace {

// An identifier is kept only when it is a short run of printable ASCII: it ends up in a JSON file
// that must stay readable, and a binding may hold at most 512 bytes.
constexpr std::size_t kMaxIdBytes = 256;

std::optional<std::string> read_id(const char* path) {
  std::string text;
  try {
    text = read_file_limited(path, 4096, "machine id file is too large");
  } catch (const Error&) {
    return std::nullopt;
  }
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t\r\n");
  std::string id = text.substr(first, last - first + 1);
  if (id.size() > kMaxIdBytes) return std::nullopt;
  for (unsigned char c : id) {
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
  }
  return id;
}

class LinuxMachineIdentity final : public MachineIdentity {
 public:
  std::optional<std::string> machine_id() override {
    if (auto id = read_id("/etc/machine-id")) return id;
    return read_id("/var/lib/dbus/machine-id");
  }

  std::optional<std::string> system_host_name() override {
    std::array<char, HOST_NAME_MAX + 1> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return std::nullopt;
    std::string text(name.data());
    if (!text::is_valid_utf8(text)) return std::nullopt;
    return text;
  }
};

}  // namespace

std::shared_ptr<MachineIdentity> make_system_machine_identity() { return std::make_shared<LinuxMachineIdentity>(); }

}  // namespace loomview::platform

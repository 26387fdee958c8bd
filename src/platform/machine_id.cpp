/*
 * Settles the name a machine goes by and the string a sign-in is bound to, trying each source in a
 * fixed order and stopping at the first that answers.
 */
#include "platform/machine_id.h"

#include "common/unicode_text.h"

#include <cstdlib>

namespace loomview::platform {
namespace {

// A variable that is unset or not valid UTF-8 counts as absent.
std::optional<std::string> text_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string host_name(MachineIdentity& identity, const char* fallback) {
  // An empty variable still answers: with COMPUTERNAME set to "" and no machine identifier, the
  // binding is just "fallback:linux:".
  if (auto v = text_variable("COMPUTERNAME")) return *v;
  if (auto v = text_variable("HOSTNAME")) return *v;
  if (auto v = identity.system_host_name()) return *v;
  return fallback;
}

}  // namespace

std::string machine_binding(MachineIdentity& identity) {
  if (auto id = identity.machine_id()) return "linux:" + *id;
  return "fallback:linux:" + host_name(identity, "unknown-host");
}

std::string computer_name(MachineIdentity& identity) { return host_name(identity, "Remote computer"); }

}  // namespace loomview::platform

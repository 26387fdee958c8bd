/*
 * Loads the installation identity, or creates it when the file does not exist. One lock covers the
 * look at the file and the write; without it two processes could both find nothing and each make
 * its own ID.
 */
#include "store/identity.h"

#include "common/atomic_file.h"
#include "common/error.h"
#include "common/file_lock.h"
#include "common/strict_json.h"
#include "store/json_fields.h"

#include <array>

namespace loomview::store {
namespace {

namespace fs = std::filesystem;

// A record written as an array gives its values in this order.
constexpr std::array<std::string_view, 2> kIdentityKeys = {"schemaVersion", "deviceId"};

}  // namespace

std::string identity_file_text(const Identity& identity) {
  return "{\n  \"schemaVersion\": " + std::to_string(identity.schema_version) + ",\n  \"deviceId\": \"" +
         identity.device_id.text() + "\"\n}\n";
}

Identity parse_identity(std::string_view text) {
  const JsonValue value = parse_json(text);
  const JsonRecord r(JsonView(value), "struct Identity", kIdentityKeys, UnknownKeys::refuse);
  const auto version = r.required("schemaVersion").integer<std::uint32_t>();
  return Identity{version, read_device_id(r.required("deviceId"))};
}

Identity load_identity(const fs::path& data_dir) {
  const fs::path config = data_dir / "config";
  // Must come before the lock, whose file lies in this folder.
  create_private_directories(config);
  const FileLock lock = FileLock::acquire(config / "identity.lock");
  const fs::path file = config / "identity.json";
  std::string text;
  try {
    text = read_file_limited(file, kIdentityFileLimit, kIdentityTooLarge);
  } catch (const Error& e) {
    // Only a missing file leads to a new ID. Other read errors, such as one over the size limit,
    // go to the caller.
    if (!e.is(FileErrorKind::not_found)) throw;
    Identity created{kIdentitySchemaVersion, generate_device_id()};
    write_file_no_replace(file, identity_file_text(created), kPrivateFilePerms);
    return created;
  }
  // DeviceId has no default constructor, so the value is built in a lambda instead of being
  // declared first and assigned inside the try.
  Identity identity = [&] {
    try {
      return parse_identity(text);
    } catch (const Error& e) {
      throw Error(std::string(kIdentityCorrupt), e);
    }
  }();
  // Stands outside the wrapping above, so a readable file of another version is reported as
  // unsupported, not corrupt.
  if (identity.schema_version != kIdentitySchemaVersion) throw Error(std::string(kIdentityUnsupported));
  return identity;
}

}  // namespace loomview::store

/*
 * Loads, repairs and stores the signaling client's configuration, which is split between a JSON
 * file and the local settings store. Loading takes the file lock, merges both sources, discards
 * credentials that cannot be opened or belong to another machine binding, and saves the result
 * before returning it. The later changes, signing out or setting another address, edit the client
 * in memory and go through save_sign_in, which takes the same lock. Tokens and sessions are sealed
 * with the platform credential key on every save.
 */
#include "signaling/client.h"

#include "common/atomic_file.h"
#include "common/error.h"
#include "common/file_lock.h"
#include "common/hex.h"
#include "common/json_text.h"
#include "common/random.h"
#include "common/strict_json.h"
#include "platform/protected_data.h"
#include "signaling/endpoint.h"
#include "store/device_id.h"
#include "store/local_database.h"


#include <array>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

namespace loomview::signaling {
namespace {

namespace fs = std::filesystem;

// Reading accepts more than encode_file writes: the address and the last account's name and email
// are saved as settings, and their values in the file serve only as a fallback.
constexpr std::array<std::string_view, 8> kStoredKeys = {
    "address", "token", "id", "auth_session", "user", "last_account_name", "last_account_email", "machine_binding"};

fs::path lock_path(const fs::path& config_path) { return config_path.parent_path() / "signaling.lock"; }

struct Stored {
  std::string address;
  std::string token;
  std::optional<store::DeviceId> id;
  std::string auth_session;
  std::optional<AccountUser> user;
  std::string last_account_name;
  std::string last_account_email;
  std::string machine_binding;
};

// Unknown keys are skipped, so they do not stop a load, but the save that follows drops them from
// the file.
Stored read_stored(const JsonView& view) {
  const JsonRecord r(view, "struct StoredSignaling", kStoredKeys, UnknownKeys::skip, RecordForms::object_only);
  Stored s;
  s.address = text_or_empty(r, "address");
  s.token = text_or_empty(r, "token");
  if (auto v = r.optional("id")) {
    try {
      s.id = store::parse_device_id(v->string());
    } catch (const Error& e) {
      // A JSON error, such as a value of the wrong type, already has its form and passes
      // unchanged; an id that does not parse is reported through the view.
      if (e.find_kind<JsonErrorKind>()) throw;
      v->fail_with(e);
    }
  }
  s.auth_session = text_or_empty(r, "auth_session");
  if (auto v = r.optional("user")) s.user = read_account_user(*v);
  s.last_account_name = text_or_empty(r, "last_account_name");
  s.last_account_email = text_or_empty(r, "last_account_email");
  s.machine_binding = text_or_empty(r, "machine_binding");
  return s;
}

// The plain value; nullopt for a sealed value that does not open (another key, a copy from another
// user, changed bytes).
std::optional<std::string> unseal(std::optional<platform::CredentialKey>& key, const std::string& stored,
                                  std::string_view name) {
  if (!platform::is_sealed(stored)) return stored;
  // The key is loaded at the first sealed value and kept in the caller's optional for the next
  // one. Plain values are returned above without it, and become sealed at the next save.
  if (!key) key = platform::CredentialKey::load_or_create(platform::default_credential_key_path());
  return key->open(stored, name);
}

std::string encode_file(const SignalingClient& client, const platform::CredentialKey& key) {
  std::string out;
  JsonText w(out);
  w.begin_object();
  // The field name given to seal is the one unseal passes to open, so the two must be changed
  // together.
  w.key("auth_session").string(key.seal(client.auth_session, "auth_session"));
  w.key("id");
  if (client.id) {
    w.string(client.id->text());
  } else {
    w.null();
  }
  w.key("machine_binding").string(client.machine_binding);
  w.key("token").string(key.seal(client.token, "token"));
  w.key("user");
  if (client.user) {
    write_account_user(w, *client.user);
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

// The caller must hold the signaling lock. This does not take it, so that load_signaling_config
// can read, merge and save under a single hold.
void save_locked(const SignalingClient& client) {
  const std::array<std::pair<std::string, std::string>, 3> settings = {{
      {std::string(kSettingAddress), client.address},
      {std::string(kSettingLastName), client.last_account_name},
      {std::string(kSettingLastEmail), client.last_account_email},
  }};
  store::set_settings(store::new_local_store(client.data_dir), settings);
  const auto key = platform::CredentialKey::load_or_create(platform::default_credential_key_path());
  write_file_replace(client.config_path, encode_file(client, key), kPrivateFilePerms);
}

// The installed endpoint, validated, when there is one.
std::optional<std::string> installed_origin() {
  const std::optional<std::string> installed = resolve_signaling_origin();
  if (!installed) return std::nullopt;
  return validate_signaling_origin(*installed);
}

}  // namespace

std::string generate_device_token() {
  // 32 random bytes become a token of 64 hex digits.
  std::array<unsigned char, 32> bytes{};
  fill_random(bytes, "Cannot draw a device token");
  return to_hex(bytes);
}

SignalingClient open_signaling_client(const fs::path& data_dir, platform::MachineIdentity& machine) {
  return load_signaling_config(data_dir, platform::machine_binding(machine));
}

SignalingClient open_signaling_client(const fs::path& data_dir) {
  // The temporary identity lives until this full expression ends, so the reference stays valid for
  // the call.
  return open_signaling_client(data_dir, *platform::make_system_machine_identity());
}

SignalingClient load_signaling_config(const fs::path& data_dir, std::string_view binding) {
  if (binding.empty() || binding.size() > kMaxBindingBytes) throw Error(std::string(kInvalidBinding));
  const fs::path config = data_dir / "config";
  create_private_directories(config);
  FileLock lock = FileLock::acquire(config / "signaling.lock");

  SignalingClient client;
  client.config_path = config / "signaling.json";
  client.data_dir = data_dir;
  client.machine_binding = std::string(binding);

  std::error_code ec;
  (void)fs::status(client.config_path, ec);
  // Only a missing file starts a new configuration. Going on after another error, such as denied
  // access, would replace a token that is still stored.
  if (ec == std::errc::no_such_file_or_directory) {
    const std::optional<std::string> installed = resolve_signaling_origin();
    client.address = validate_signaling_origin(installed ? *installed : kDefaultOrigin);
    client.token = generate_device_token();
    save_locked(client);
    return client;
  }
  if (ec) throw Error("Cannot read signaling configuration", system_file_error(ec.value()));

  const std::string text = read_file_limited(client.config_path, kMaxConfigBytes, kConfigTooLarge);
  const Stored stored = read_stored(JsonView(parse_json(text)));

  const store::LocalStore local = store::new_local_store(data_dir);
  const std::optional<std::string> setting_address = store::get_setting(local, kSettingAddress);
  // An empty setting counts as absent: the file's address is tried next, then the default. An
  // installed origin, applied near the end, overrides all three.
  std::string candidate = setting_address && !setting_address->empty() ? *setting_address : stored.address;
  if (candidate.empty()) candidate = std::string(kDefaultOrigin);
  client.address = validate_signaling_origin(candidate);

  std::optional<platform::CredentialKey> key;
  client.token = unseal(key, stored.token, "token").value_or(std::string());
  if (client.token.empty()) client.token = generate_device_token();
  // Unlike the address, a setting that is present but empty wins here; the file's value is used
  // only when there is no setting.
  client.last_account_name = store::get_setting(local, kSettingLastName).value_or(stored.last_account_name);
  client.last_account_email = store::get_setting(local, kSettingLastEmail).value_or(stored.last_account_email);
  client.id = stored.id;
  client.user = stored.user;
  if (auto session = unseal(key, stored.auth_session, "auth_session")) {
    client.auth_session = std::move(*session);
  } else {
    // A session that cannot be read back is no sign-in.
    client.user.reset();
  }

  // With "A" stored and "B" passed in, the token is redrawn and the id and sign-in are dropped,
  // while the address and last account stay. A file without a binding is accepted, and the save
  // below writes the current one into it.
  if (!stored.machine_binding.empty() && stored.machine_binding != binding) {
    client.token = generate_device_token();
    client.auth_session.clear();
    client.id.reset();
    client.user.reset();
  }

  if (auto installed = installed_origin()) client.address = std::move(*installed);
  // Saving on every load makes a redrawn token or a new binding last; otherwise the next load
  // would repeat the replacement and give a different token.
  save_locked(client);
  return client;
}

void save_sign_in(const SignalingClient& client) {
  FileLock lock = FileLock::acquire(lock_path(client.config_path));
  save_locked(client);
}

void forget_sign_in(SignalingClient& client) {
  // The name and email must be copied before the user is reset. With no user signed in, the
  // earlier last account is kept. Token, id and address are untouched.
  if (client.user) {
    client.last_account_name = client.user->name;
    client.last_account_email = client.user->email;
  }
  client.auth_session.clear();
  client.user.reset();
  save_sign_in(client);
}

void set_signaling_address(SignalingClient& client, std::string_view text) {
  // Validation comes first, so a rejected address leaves the client as it was. The id is then
  // dropped even if the address is unchanged, while the token and sign-in stay.
  std::string address = validate_signaling_origin(text);
  client.address = std::move(address);
  client.id.reset();
  save_sign_in(client);
}

}  // namespace loomview::signaling

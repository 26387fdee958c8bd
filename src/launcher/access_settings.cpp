/*
 * Carries the access settings between the typed AccessConfig, the flat text pairs of the local
 * store, the JSON of the access-mode file and the view handed back to callers. A change works on a
 * copy: the apply functions check the input and return a new record, and the change functions save
 * that record before they move it over the caller's. Input from a request is refused with an
 * error, while stored or imported values that break a rule fall back to defaults. Loading looks at
 * the stored mode first, because its absence selects the import path instead of the normal read.
 */
#include "launcher/access_settings.h"

#include "common/atomic_file.h"
#include "common/error.h"
#include "common/unicode_text.h"
#include "signaling/records.h"
#include "store/json_fields.h"
#include "store/local_database.h"

#include <algorithm>
#include <array>
#include <set>

namespace loomview::launcher {
namespace {

namespace fs = std::filesystem;

// These are the names under which values live in the store, so renaming one makes the old value
// read as absent. HostPolicy::view_only has no key here: a value imported from the JSON file lasts
// for that run, and a load from the store leaves it at its default.
constexpr std::string_view kModeKey = "access.mode";
constexpr std::string_view kIdsKey = "access.controller_ids";
constexpr std::string_view kRecordKey = "access.record_auto_sessions";
constexpr std::string_view kFpsKey = "access.recording_fps";
constexpr std::string_view kDirectoryKey = "recording.directory";
constexpr std::string_view kPortKey = "network.listen_port";
constexpr std::string_view kKeyboardKey = "permissions.disable_keyboard";
constexpr std::string_view kMouseKey = "permissions.disable_mouse";
constexpr std::string_view kClipboardKey = "permissions.disable_clipboard";
constexpr std::string_view kFilesKey = "permissions.disable_files";
constexpr std::string_view kLockKey = "session.lock_after_disconnect";

constexpr std::string_view kAcceptAll = "accept_all";
// Loads as ask, but its presence makes load_access_config write the settings back, which replaces
// it with "ask".
constexpr std::string_view kAcceptListed = "accept_listed";

constexpr std::array<std::string_view, 5> kPolicyKeys = {"view_only", "disable_keyboard", "disable_mouse",
                                                         "disable_clipboard", "disable_files"};
constexpr std::array<std::string_view, 2> kRecordingKeys = {"path", "fps"};
constexpr std::array<std::string_view, 8> kFileKeys = {"mode",       "controllerIds", "recordAutoSessions",
                                                       "recordingFps", "recordingDirectory", "listenPort",
                                                       "hostPolicy", "lockAfterSession"};
// The order matters: read_access_mode_file compares the index of the matched text with 1, so
// accept_all has to stay in second place. Both other texts become ask.
constexpr std::array<std::string_view, 3> kModeTexts = {"ask", "accept_all", "accept_listed"};

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

// An unsigned decimal with an optional "+" and any leading zeros, at most max; else nullopt.
std::optional<std::uint64_t> stored_number(std::string_view text, std::uint64_t max) {
  // Just one sign is removed, so "++5" still fails in the loop at its second plus.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Catches a lone "+" as well as an empty text; without it both would come out as 0.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the next multiplication small, so a long text cannot wrap
    // around. With max 65535, a row of nines stops at the fifth digit, since 99999 is greater than
    // 65535.
    if (value > max) return std::nullopt;
  }
  return value;
}

// The frame-rate table: an allowed rate as it is, anything else 2.
std::uint8_t fps_from_stored(std::optional<std::uint64_t> n) {
  // The callers pass at most 255, so the cast to a signed type cannot turn the value negative.
  return n ? host::recording_fps_from_setting(static_cast<std::int64_t>(*n)) : host::kDefaultRecordingFps;
}

// Absent, unreadable and zero all give 9000. The narrowing cast keeps the value because the
// callers pass at most 65535.
std::uint16_t port_from_stored(std::optional<std::uint64_t> n) {
  return n && *n != 0 ? static_cast<std::uint16_t>(*n) : kDefaultListenPort;
}

// A failed read counts as absent.
std::optional<std::string> read_setting(const store::LocalStore& store, std::string_view key) {
  try {
    return store::get_setting(store, key);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Only the exact text "true" counts. "TRUE", "1", " true", an absent key and a failed read are all
// false.
bool read_flag(const store::LocalStore& store, std::string_view key) { return read_setting(store, key) == "true"; }

// Used while loading, where the caller already holds usable settings, so a store that cannot be
// written must not stop the start.
void save_quietly(const AccessConfig& settings, const fs::path& data_dir) {
  try {
    save_access_config(settings, data_dir);
  } catch (const Error&) {
    // The next start takes the same path again.
  }
}

// The file under the data directory, when it is a regular file of at most kAccessFileMax bytes.
// Opened without blocking, so that a FIFO in its place cannot stall the start.
std::optional<std::string> read_access_file(const fs::path& path) {
  try {
    return read_file_limited(path, kAccessFileMax, "Access file is too large", FileToRead::regular_only);
  } catch (const Error&) {
    // A missing file, one over the limit and one of another kind look the same to the caller,
    // which then keeps the defaults.
    return std::nullopt;
  }
}

// Imported values meet the rules of the stored form before they are used: the frame-rate table,
// port 0 as 9000, and the controller ID rules (sorted, no duplicates, nine digits, else ask with
// no IDs). The run then behaves as every later start, which reads them back from the store.
AccessConfig imported(AccessConfig settings) {
  // The field always holds a number, so the optional is never empty here; going through the same
  // helper as the stored text keeps both paths on one rule. A rate of 7 becomes 2.
  settings.recording_fps = fps_from_stored(settings.recording_fps);
  settings.listen_port = port_from_stored(settings.listen_port);
  // This is true for an empty list, so a file with accept_all and no IDs keeps its mode.
  const bool nine_digits = std::all_of(settings.controller_ids.begin(), settings.controller_ids.end(),
                                       [](const store::DeviceId& id) { return id.is_remote_id(); });
  // One longer ID drops the mode and the whole list, not just itself. That matches a stored list,
  // where such an ID makes parse_controller_ids throw and the load falls back to ask with no IDs.
  if (!nine_digits) {
    settings.mode = AccessMode::ask;
    settings.controller_ids.clear();
  } else {
    // std::unique removes only neighbouring equals, so the sort has to come first: 223456789,
    // 123456789, 123456789 ends as 123456789, 223456789.
    std::sort(settings.controller_ids.begin(), settings.controller_ids.end());
    settings.controller_ids.erase(std::unique(settings.controller_ids.begin(), settings.controller_ids.end()),
                                  settings.controller_ids.end());
  }
  return settings;
}

}  // namespace

// The text for accept_all is the same constant that parse_access_mode_and_ids compares with, so a
// saved mode reads back unchanged.
std::string_view access_mode_text(AccessMode mode) { return mode == AccessMode::accept_all ? kAcceptAll : "ask"; }

bool same_host_policy(const host::HostPolicy& a, const host::HostPolicy& b) {
  return a.view_only == b.view_only && a.disable_keyboard == b.disable_keyboard &&
         a.disable_mouse == b.disable_mouse && a.disable_clipboard == b.disable_clipboard &&
         a.disable_files == b.disable_files;
}

// Written out field by field, so a field added to AccessConfig or HostPolicy is ignored by
// comparisons until it is listed here or in same_host_policy.
bool operator==(const AccessConfig& a, const AccessConfig& b) {
  return a.mode == b.mode && a.controller_ids == b.controller_ids && a.record_auto_sessions == b.record_auto_sessions &&
         a.recording_fps == b.recording_fps && a.recording_directory == b.recording_directory &&
         a.listen_port == b.listen_port && same_host_policy(a.host_policy, b.host_policy) &&
         a.lock_after_session == b.lock_after_session;
}

AccessSettingsView access_settings_view(const AccessConfig& settings, const fs::path& data_dir) {
  AccessSettingsView v;
  v.access_mode = settings.mode;
  v.access_ids.reserve(settings.controller_ids.size());
  for (const auto& id : settings.controller_ids) v.access_ids.push_back(store::format_device_id(id));
  v.record_auto_sessions = settings.record_auto_sessions;
  v.recording_fps = settings.recording_fps;
  // Shows the folder in force, so the view has a path even when none was chosen and the record
  // holds an empty text.
  v.recording_directory = effective_recording_directory(settings, data_dir).string();
  v.listen_port = settings.listen_port;
  // One switch stands for two flags and is on only when neither is disabled: with the keyboard
  // disabled and the mouse enabled it shows false.
  v.allow_input = !settings.host_policy.disable_keyboard && !settings.host_policy.disable_mouse;
  v.allow_clipboard = !settings.host_policy.disable_clipboard;
  v.allow_files = !settings.host_policy.disable_files;
  v.lock_after_session = settings.lock_after_session;
  return v;
}

std::vector<store::DeviceId> parse_controller_ids(std::string_view text) {
  // The set gives the sorted order and drops duplicates, including the same ID written with and
  // without dashes.
  std::set<store::DeviceId> ids;
  // White space separates too, so "123 456 789" is three pieces, and the first already fails to
  // parse.
  for (const std::string_view piece : text::split_words(text, ",;")) {
    // Declared outside the try so that only a parse failure is wrapped with its cause. The
    // nine-digit error below is thrown on its own, without one.
    std::optional<store::DeviceId> id;
    try {
      id.emplace(store::parse_device_id(piece));
    } catch (const Error& e) {
      throw Error(std::string(kInvalidControllerId), e);
    }
    // A 27-character ID parses well and is refused only here.
    if (!id->is_remote_id()) throw Error(std::string(kControllerIdsNineDigits));
    ids.insert(std::move(*id));
  }
  return {ids.begin(), ids.end()};
}

AccessConfig parse_access_mode_and_ids(std::string_view mode, std::string_view ids) {
  AccessConfig settings;
  // The comparison is exact, so "ACCEPT_ALL" gives ask.
  settings.mode = mode == kAcceptAll ? AccessMode::accept_all : AccessMode::ask;
  settings.controller_ids = parse_controller_ids(ids);
  return settings;
}

AccessConfig apply_access_mode_and_ids(const AccessConfig& settings, std::string_view mode, std::string_view ids) {
  // The parsed record holds defaults in its other fields, so only the mode and the IDs are taken
  // from it; assigning it whole would reset the port, the policy and the rest.
  AccessConfig parsed = parse_access_mode_and_ids(mode, ids);
  AccessConfig next = settings;
  next.mode = parsed.mode;
  next.controller_ids = std::move(parsed.controller_ids);
  return next;
}

AccessConfig apply_recording_options(const AccessConfig& settings, bool record_auto_sessions, std::uint8_t fps) {
  // A rate chosen in a request is refused, whereas fps_from_stored quietly replaces a bad stored
  // one.
  if (!host::is_allowed_recording_fps(fps)) throw Error(std::string(kInvalidFrameRate));
  AccessConfig next = settings;
  next.record_auto_sessions = record_auto_sessions;
  next.recording_fps = fps;
  return next;
}

AccessConfig apply_network_options(const AccessConfig& settings, std::uint16_t port, bool allow_input,
                                   bool allow_clipboard, bool allow_files, bool lock_after_session) {
  // The parameter type already rules out anything above 65535, so zero is the one value left to
  // refuse.
  if (port == 0) throw Error(std::string(kInvalidPort));
  AccessConfig next = settings;
  next.listen_port = port;
  next.lock_after_session = lock_after_session;
  // Keyboard and mouse move together here. view_only is not an argument and keeps the value copied
  // from the current settings.
  next.host_policy.disable_keyboard = !allow_input;
  next.host_policy.disable_mouse = !allow_input;
  next.host_policy.disable_clipboard = !allow_clipboard;
  next.host_policy.disable_files = !allow_files;
  return next;
}

AccessConfig apply_access_request(const AccessConfig& settings, const AccessRequest& request) {
  // The steps run in the order IDs, frame rate, port, and each throws at once, so a request with a
  // bad ID and a bad rate reports the ID.
  AccessConfig next = apply_access_mode_and_ids(settings, request.mode, request.ids);
  // Absent and zero are folded into one case. With a current rate of 10, both a missing rate and 0
  // pass 10 on, which is then checked like a new choice.
  const std::uint8_t fps = request.fps.value_or(0) == 0 ? next.recording_fps : *request.fps;
  next = apply_recording_options(next, request.record_auto_sessions, fps);
  const std::uint16_t port = request.port.value_or(0) == 0 ? next.listen_port : *request.port;
  const host::HostPolicy& p = next.host_policy;
  // The request speaks of allowing and the policy of disabling, so each fallback is negated here
  // and negated back in apply_network_options.
  return apply_network_options(next, port, request.allow_input.value_or(!p.disable_keyboard && !p.disable_mouse),
                               request.allow_clipboard.value_or(!p.disable_clipboard),
                               request.allow_files.value_or(!p.disable_files),
                               request.lock_after_session.value_or(next.lock_after_session));
}

void set_recording_directory(AccessConfig& settings, const fs::path& folder) {
  if (!folder.native().starts_with('/')) throw Error(std::string(kRecordingFolderNotAbsolute));
  std::error_code ec;
  // The error_code overload returns false instead of throwing its own exception, so a missing
  // folder, a plain file and a dangling link all end in the same message.
  if (!fs::is_directory(folder, ec)) throw Error(std::string(kRecordingFolderUnavailable));
  settings.recording_directory = text::replace_invalid_utf8(folder.native());
}

// Any text without a leading slash, the empty one included, selects the folder under the data
// directory. The path is only computed, not created.
fs::path effective_recording_directory(const AccessConfig& settings, const fs::path& data_dir) {
  if (settings.recording_directory.starts_with('/')) return fs::path(settings.recording_directory);
  return data_dir / "recordings";
}

std::vector<std::pair<std::string, std::string>> access_setting_pairs(const AccessConfig& settings) {
  std::string ids;
  for (const auto& id : settings.controller_ids) {
    // The line feed goes between IDs, not after the last, and is one of the separators
    // parse_controller_ids splits on. An empty list is saved as an empty text.
    if (!ids.empty()) ids += '\n';
    ids += id.text();
  }
  const host::HostPolicy& p = settings.host_policy;
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(11);
  pairs.emplace_back(kModeKey, access_mode_text(settings.mode));
  pairs.emplace_back(kIdsKey, std::move(ids));
  pairs.emplace_back(kRecordKey, bool_text(settings.record_auto_sessions));
  // std::to_string widens the eight-bit rate to int, so 10 is written as the digits "10" and not
  // as one character.
  pairs.emplace_back(kFpsKey, std::to_string(settings.recording_fps));
  pairs.emplace_back(kDirectoryKey, settings.recording_directory);
  pairs.emplace_back(kPortKey, std::to_string(settings.listen_port));
  pairs.emplace_back(kKeyboardKey, bool_text(p.disable_keyboard));
  pairs.emplace_back(kMouseKey, bool_text(p.disable_mouse));
  pairs.emplace_back(kClipboardKey, bool_text(p.disable_clipboard));
  pairs.emplace_back(kFilesKey, bool_text(p.disable_files));
  pairs.emplace_back(kLockKey, bool_text(settings.lock_after_session));
  return pairs;
}

void save_access_config(const AccessConfig& settings, const fs::path& data_dir) {
  try {
    store::set_settings(store::new_local_store(data_dir), access_setting_pairs(settings));
  } catch (const Error& e) {
    throw Error(std::string(kCannotSaveAccessMode), e);
  }
}

AccessConfig load_access_config(const fs::path& data_dir) {
  const store::LocalStore store = store::new_local_store(data_dir);
  const std::optional<std::string> mode = read_setting(store, kModeKey);
  // An absent mode marks a store that has not been filled yet. Once the save below succeeds the
  // mode exists, and later starts skip this branch and the file.
  if (!mode) {
    AccessConfig settings;
    if (const auto text = read_access_file(data_dir / "config" / "access-mode.json")) {
      try {
        settings = imported(read_access_mode_file(*text));
      } catch (const Error&) {
        settings = AccessConfig{};
      }
    }
    // Runs without a file too, so that the defaults are recorded and a file put there later is not
    // imported.
    save_quietly(settings, data_dir);
    return settings;
  }
  AccessConfig settings;
  try {
    // Mode and IDs share one try: a bad ID resets both, so "accept_all" with a 27-character ID
    // loads as ask with none. The remaining keys are read afterwards and are not affected.
    settings = parse_access_mode_and_ids(*mode, read_setting(store, kIdsKey).value_or(""));
  } catch (const Error&) {
    settings = AccessConfig{};
  }
  // The caller gives the largest value its field can hold; a number above it counts as absent and
  // takes the default.
  const auto number = [&](std::string_view key, std::uint64_t max) -> std::optional<std::uint64_t> {
    const auto text = read_setting(store, key);
    return text ? stored_number(*text, max) : std::nullopt;
  };
  settings.record_auto_sessions = read_flag(store, kRecordKey);
  settings.recording_fps = fps_from_stored(number(kFpsKey, 255));
  settings.recording_directory = read_setting(store, kDirectoryKey).value_or("");
  settings.listen_port = port_from_stored(number(kPortKey, 65535));
  settings.host_policy.disable_keyboard = read_flag(store, kKeyboardKey);
  settings.host_policy.disable_mouse = read_flag(store, kMouseKey);
  settings.host_policy.disable_clipboard = read_flag(store, kClipboardKey);
  settings.host_policy.disable_files = read_flag(store, kFilesKey);
  settings.lock_after_session = read_flag(store, kLockKey);
  // Has to come after every key is read, because the save writes all of them. Done earlier, it
  // would replace a stored port of 5900 with 9000.
  if (*mode == kAcceptListed) save_quietly(settings, data_dir);
  return settings;
}

AccessSettingsView change_access_settings(AccessConfig& record, const AccessRequest& request, const fs::path& data_dir) {
  AccessConfig next = apply_access_request(record, request);
  save_access_config(next, data_dir);
  record = std::move(next);
  return access_settings_view(record, data_dir);
}

AccessSettingsView change_recording_folder(AccessConfig& record, const fs::path& folder, const fs::path& data_dir) {
  AccessConfig next = record;
  set_recording_directory(next, folder);
  save_access_config(next, data_dir);
  record = std::move(next);
  return access_settings_view(record, data_dir);
}

AccessConfig read_access_mode_file(std::string_view json) {
  const JsonValue value = parse_json(json);
  const JsonRecord r(JsonView(value), "struct AccessConfig", kFileKeys, UnknownKeys::skip, RecordForms::object_only);
  AccessConfig settings;
  // A text outside the table is an error rather than ask, and the load then discards the whole
  // file.
  settings.mode = r.required("mode").variant(kModeTexts) == 1 ? AccessMode::accept_all : AccessMode::ask;
  // Longer IDs, duplicates and any order are accepted at this point; imported() applies the list
  // rules afterwards.
  settings.controller_ids = r.required("controllerIds").list(store::read_device_id);
  settings.record_auto_sessions = signaling::flag(r, "recordAutoSessions");
  // Only the range of the type is enforced here. A rate of 7 or a port of 0 passes through and is
  // corrected by imported().
  if (const auto v = r.defaulted("recordingFps")) settings.recording_fps = v->integer<std::uint8_t>();
  if (const auto v = r.defaulted("recordingDirectory")) settings.recording_directory = v->string();
  if (const auto v = r.defaulted("listenPort")) settings.listen_port = v->integer<std::uint16_t>();
  if (const auto v = r.defaulted("hostPolicy")) settings.host_policy = read_host_policy(*v);
  settings.lock_after_session = signaling::flag(r, "lockAfterSession");
  return settings;
}

void write_access_config(const AccessConfig& settings, std::string& out) {
  JsonText w(out);
  w.begin_object().key("mode").string(access_mode_text(settings.mode)).key("controllerIds").begin_array();
  for (const auto& id : settings.controller_ids) w.string(id.text());
  w.end_array()
      .key("recordAutoSessions").boolean(settings.record_auto_sessions)
      .key("recordingFps").integer(settings.recording_fps)
      .key("recordingDirectory").string(settings.recording_directory)
      .key("listenPort").integer(settings.listen_port)
      .key("hostPolicy");
  // The writer stands right after the hostPolicy key, so the call must add exactly one JSON value
  // for the object to stay well formed.
  write_host_policy(w, settings.host_policy);
  w.key("lockAfterSession").boolean(settings.lock_after_session).end_object();
}

void write_host_policy(JsonText& out, const host::HostPolicy& p) {
  out.begin_object()
      .key("view_only").boolean(p.view_only)
      .key("disable_keyboard").boolean(p.disable_keyboard)
      .key("disable_mouse").boolean(p.disable_mouse)
      .key("disable_clipboard").boolean(p.disable_clipboard)
      .key("disable_files").boolean(p.disable_files)
      .end_object();
}

host::HostPolicy read_host_policy(const JsonView& view) {
  // Keys that are not in the table are passed over, as in the outer record.
  const JsonRecord r(view, "struct HostPolicy", kPolicyKeys);
  host::HostPolicy p;
  p.view_only = signaling::flag(r, "view_only");
  p.disable_keyboard = signaling::flag(r, "disable_keyboard");
  p.disable_mouse = signaling::flag(r, "disable_mouse");
  p.disable_clipboard = signaling::flag(r, "disable_clipboard");
  p.disable_files = signaling::flag(r, "disable_files");
  return p;
}

void write_recording_config(JsonText& out, const host::RecordingConfig& config) {
  // Tested before the object is opened, so a refused path adds nothing to the output. Replacing
  // the bad bytes instead would name a different file.
  if (!text::is_valid_utf8(config.path.native())) throw Error(std::string(kPathNotUtf8));
  out.begin_object().key("path").string(config.path.native()).key("fps").integer(config.fps).end_object();
}

host::RecordingConfig read_recording_config(const JsonView& view) {
  const JsonRecord r(view, "struct RecordingConfig", kRecordingKeys);
  host::RecordingConfig config;
  config.path = r.required("path").string();
  config.fps = r.required("fps").integer<std::uint8_t>();
  return config;
}

}  // namespace loomview::launcher

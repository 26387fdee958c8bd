/*
 * Moves devices and connection histories from the older JSON files into the database once.
 * import_legacy_library looks for a marker row, then in one write transaction collects the Device
 * IDs, the saved devices and each ID's history, and writes the marker last. Each of the folder
 * readers it calls first replays a pending journal and holds library.lock until it returns. File
 * texts go through a size-limited read, a version envelope and the record readers. A history text
 * is first cut into records that are parsed separately, and falls back to a whole-document parse.
 */
#include "store/legacy_library.h"

#include "common/atomic_file.h"
#include "common/error.h"
#include "common/json_text.h"
#include "common/strict_json.h"
#include "common/unicode_text.h"
#include "store/json_fields.h"
#include "store/library.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <set>
#include <system_error>
#include <thread>

namespace loomview::store {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLibraryFile = "library.json";
constexpr std::string_view kJournalFile = "transaction.json";
constexpr std::string_view kLockFile = "library.lock";
constexpr std::string_view kHistoryFolder = "history";

constexpr std::array<std::string_view, 2> kVersionedKeys = {"schemaVersion", "content"};
constexpr std::array<std::string_view, 1> kIndexKeys = {"devices"};
constexpr std::array<std::string_view, 2> kTransactionKeys = {"index", "history"};

constexpr std::size_t kMaxDepth = JsonParseOptions{}.max_depth;

// ---- reading ----

// The envelope of every file; `content` is read by the given reader.
template <typename ReadContent>
auto read_versioned(const JsonView& root, std::uint32_t& schema_version, ReadContent&& read_content) {
  // An extra key in the envelope is an error, while the index and transaction records below pass
  // over keys they do not know.
  const JsonRecord record(root, "struct Versioned", kVersionedKeys, UnknownKeys::refuse);
  // The content is read whatever the version is; parse_legacy_file compares the version with 1
  // only after the content has parsed.
  schema_version = record.required("schemaVersion").integer<std::uint32_t>();
  return read_content(record.required("content"));
}

LegacyIndex read_index(const JsonView& view) {
  const JsonRecord record(view, "struct Index", kIndexKeys);
  LegacyIndex index;
  // A key is parsed into a DeviceId but not compared with the device_id inside its record.
  // list_legacy_devices goes by the record and load_legacy_library by the key, so the two may
  // differ for one entry.
  index.devices = record.required("devices").map<DeviceId, SavedDevice>(
      [](std::string_view key) { return parse_device_id(key); },
      [](const JsonView& value) { return deserialize_saved_device(value); });
  return index;
}

// The pair is written as a two-element array: ["123456789",[]] gives that ID with no records, and
// a third element fails with "invalid length 3".
std::pair<DeviceId, std::vector<History>> read_journal_history(const JsonView& view) {
  if (view.kind() != JsonValue::Kind::array) view.fail_type("a tuple of size 2");
  const auto items = view.elements();
  if (items.size() != 2) {
    view.fail(JsonErrorKind::invalid_length,
              "invalid length " + std::to_string(items.size()) + ", expected a tuple of size 2");
  }
  // Read before the records, so a bad ID is the error reported even when the records are bad too.
  DeviceId id = read_device_id(items[0]);
  return {std::move(id), items[1].list([](const JsonView& v) { return deserialize_history(v); })};
}

LegacyTransaction read_transaction(const JsonView& view) {
  const JsonRecord record(view, "struct Transaction", kTransactionKeys);
  LegacyTransaction transaction;
  transaction.index = read_index(record.required("index"));
  // Without a history the member stays nullopt, and the replay then rewrites the index alone.
  if (auto history = record.optional("history")) transaction.history = read_journal_history(*history);
  return transaction;
}

// History files can be large: read them record by record, so that memory holds the text and the
// records but never a whole document tree. The structural scan below only finds where values
// start and end; whenever it meets something it does not expect, or any record fails, the whole
// text goes through the ordinary reader, which then reports the fault exactly as it would have.
namespace scan {

constexpr std::size_t npos = std::string_view::npos;

// May return t.size(), so callers check the bound before they look at t[i].
std::size_t skip_space(std::string_view t, std::size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// Expects i on the opening quote and returns the index just past the closing one. The character
// after a backslash is stepped over unseen: for "a\"b", six characters with its quotes, the
// escaped quote at 3 is skipped and the result is 6.
std::size_t skip_string(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return npos;
}

// The end of the value that starts at i (no white space before it).
std::size_t skip_value(std::string_view t, std::size_t i) {
  if (i >= t.size()) return npos;
  const char c = t[i];
  if (c == '"') return skip_string(t, i);
  if (c == '{' || c == '[') {
    // Braces and brackets share one counter, so a mismatched pair such as [1} passes here. That is
    // enough, because the slice is split or parsed again later and is refused there. The first
    // character raises the depth to 1, so the decrement below cannot go under zero.
    std::size_t depth = 0;
    while (i < t.size()) {
      const char d = t[i];
      if (d == '"') {
        // Strings are jumped over whole, since a bracket inside a comment text would otherwise
        // change the depth.
        i = skip_string(t, i);
        if (i == npos) return npos;
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return npos;
  }
  // A number or literal runs up to the next delimiter and is not checked here. If nothing lies
  // before the delimiter there is no value, which is how the missing element in [1,] is noticed.
  std::size_t j = i;
  while (j < t.size() && std::string_view(" \t\r\n,]}:[{\"").find(t[j]) == npos) ++j;
  return j == i ? npos : j;
}

// The elements of an array value (the whole of t), or nullopt.
std::optional<std::vector<std::string_view>> split_array(std::string_view t) {
  std::vector<std::string_view> out;
  if (t.empty() || t.front() != '[') return std::nullopt;
  std::size_t i = skip_space(t, 1);
  // t must be exactly the array, so text after the closing bracket is refused here and at the end
  // of the loop.
  if (i < t.size() && t[i] == ']') return i + 1 == t.size() ? std::optional(out) : std::nullopt;
  for (;;) {
    const std::size_t end = skip_value(t, i);
    if (end == npos) return std::nullopt;
    // The slices are views into the file's text, which has to stay alive and unchanged until the
    // records are parsed.
    out.push_back(t.substr(i, end - i));
    i = skip_space(t, end);
    if (i >= t.size()) return std::nullopt;
    if (t[i] == ',') {
      i = skip_space(t, i + 1);
      continue;
    }
    if (t[i] == ']' && i + 1 == t.size()) return out;
    return std::nullopt;
  }
}

// For {"schemaVersion":1,"content":[...]} the skeleton is {"schemaVersion":1,"content":[]}, a
// small copy that the strict reader can check cheaply. The content is a view into the scanned text
// and owns nothing.
struct Envelope {
  std::string skeleton;  // the text with the content replaced by []
  std::string_view content;
};

// Accepts the envelope as an object with keys in any order or as the array [version, content]. A
// nullopt means only that the scan gives up; the ordinary reader decides whether the text is
// valid.
std::optional<Envelope> split_envelope(std::string_view t) {
  std::size_t i = skip_space(t, 0);
  std::size_t content_begin = npos;
  std::size_t content_end = npos;
  if (i >= t.size()) return std::nullopt;
  if (t[i] == '{') {
    i = skip_space(t, i + 1);
    if (i < t.size() && t[i] == '}') return std::nullopt;
    for (;;) {
      if (i >= t.size() || t[i] != '"') return std::nullopt;
      const std::size_t key_end = skip_string(t, i);
      if (key_end == npos) return std::nullopt;
      // Subtracting 2 drops both quotes: for "content" starting at 1, key_end is 10 and the length
      // is 7.
      const std::string_view key = t.substr(i + 1, key_end - i - 2);
      if (key.find('\\') != npos) return std::nullopt;
      i = skip_space(t, key_end);
      if (i >= t.size() || t[i] != ':') return std::nullopt;
      i = skip_space(t, i + 1);
      const std::size_t end = skip_value(t, i);
      if (end == npos) return std::nullopt;
      if (key == "content") {
        // Only one content value can be cut out, so a repeated key goes to the ordinary reader.
        if (content_begin != npos) return std::nullopt;
        content_begin = i;
        content_end = end;
      }
      i = skip_space(t, end);
      if (i >= t.size()) return std::nullopt;
      if (t[i] == ',') {
        i = skip_space(t, i + 1);
        continue;
      }
      if (t[i] != '}') return std::nullopt;
      break;
    }
  } else if (t[i] == '[') {
    // In the array form the position tells the values apart: the version first, the content
    // second, then the closing bracket.
    i = skip_space(t, i + 1);
    const std::size_t version_end = skip_value(t, i);
    if (version_end == npos) return std::nullopt;
    i = skip_space(t, version_end);
    if (i >= t.size() || t[i] != ',') return std::nullopt;
    content_begin = skip_space(t, i + 1);
    content_end = skip_value(t, content_begin);
    if (content_end == npos) return std::nullopt;
    i = skip_space(t, content_end);
    if (i >= t.size() || t[i] != ']') return std::nullopt;
  } else {
    return std::nullopt;
  }
  // i stands on the closing bracket here, and only white space may follow it.
  if (skip_space(t, i + 1) != t.size() || content_begin == npos) return std::nullopt;
  Envelope envelope;
  // The exact final length: the text before the content, two characters for [], and the text after
  // it.
  envelope.skeleton.reserve(content_begin + 2 + (t.size() - content_end));
  envelope.skeleton.append(t.substr(0, content_begin)).append("[]").append(t.substr(content_end));
  envelope.content = t.substr(content_begin, content_end - content_begin);
  return envelope;
}

// Reads elements [begin, end) as history records; false when one of them fails.
bool read_records(const std::vector<std::string_view>& elements, std::size_t begin, std::size_t end,
                  std::vector<History>& out) noexcept {
  // This runs as a thread's body, where an escaping exception would end the program. Every
  // failure, running out of memory included, becomes false.
  try {
    // Records two levels below the top (envelope, content array) may nest two levels less.
    const JsonParseOptions options{kMaxDepth - 2};
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      // The value tree lives for one turn of the loop, so each worker holds one parsed record tree
      // at a time.
      const JsonValue value = parse_json(elements[i], options);
      out.push_back(deserialize_history(JsonView(value)));
    }
    return true;
  } catch (...) {
    return false;
  }
}

// Large files are parsed on a few threads at once: the records do not depend on each other.
constexpr std::size_t kRecordsPerWorker = 8192;
constexpr unsigned kMaxWorkers = 4;

// The records in up to kMaxWorkers consecutive parts, or nullopt.
std::optional<std::vector<std::vector<History>>> read_history_parts(std::string_view text,
                                                                     std::uint32_t& schema_version) {
  const auto envelope = split_envelope(text);
  if (!envelope) return std::nullopt;
  // This also proves that the content is an array. Without it the [] in the skeleton would hide a
  // content of another type, such as {}.
  const auto elements = split_array(envelope->content);
  if (!elements) return std::nullopt;
  try {
    // Checks everything around the content with the strict reader: unknown or repeated keys,
    // syntax and the version's type.
    const JsonValue skeleton = parse_json(envelope->skeleton);
    read_versioned(JsonView(skeleton), schema_version, [](const JsonView& content) {
      if (content.kind() != JsonValue::Kind::array) content.fail_type("a sequence");
      return 0;
    });
  } catch (const Error&) {
    return std::nullopt;
  }
  const std::size_t n = elements->size();
  // One worker per 8192 records, limited by the processor count and by 4. With 25000 records on 8
  // processors this gives 3, and with 8000 it gives 0, raised to 1. The lower bound also covers
  // hardware_concurrency, which may return 0.
  const std::size_t workers =
      std::clamp<std::size_t>(std::min<std::size_t>(n / kRecordsPerWorker, std::thread::hardware_concurrency()), 1,
                              kMaxWorkers);
  std::vector<std::vector<History>> parts(workers);
  // Chars rather than bool, because vector<bool> packs its flags into shared words and threads
  // writing neighbouring flags would race.
  std::vector<char> ok(workers, 0);
  std::vector<std::thread> threads;
  for (std::size_t w = 1; w < workers; ++w) {
    // Neighbouring parts share their boundary, so no record is lost or read twice: 25000 records
    // in 3 parts give 0 to 8333, 8333 to 16666 and 16666 to 25000. The captured locals are used
    // until the join below.
    auto work = [&, w] { ok[w] = read_records(*elements, n * w / workers, n * (w + 1) / workers, parts[w]); };
    // If the system cannot start a thread, the part is read here instead. The thread gets a copy
    // of work, so it can still be called.
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      work();
    }
  }
  // The calling thread reads the first part itself, so one worker means that no thread is started.
  ok[0] = read_records(*elements, 0, n / workers, parts[0]);
  // The flags and parts may be read only after all threads have finished.
  for (auto& t : threads) t.join();
  if (std::find(ok.begin(), ok.end(), 0) != ok.end()) return std::nullopt;
  return parts;
}

std::vector<History> join_parts(std::vector<std::vector<History>> parts) {
  // A single part is handed over without moving record by record. There is at least one part,
  // since the worker count is never below 1.
  if (parts.size() == 1) return std::move(parts[0]);
  std::size_t n = 0;
  for (const auto& part : parts) n += part.size();
  std::vector<History> records;
  records.reserve(n);
  for (auto& part : parts) {
    std::move(part.begin(), part.end(), std::back_inserter(records));
    std::vector<History>().swap(part);  // free each part as soon as it is moved
  }
  return records;
}

}  // namespace scan

// Reads a whole file; a missing one gives nullopt.
std::optional<std::string> read_legacy_file(const fs::path& path) {
  try {
    return read_file_limited(path, kLegacyMaxFileBytes, kLegacyFileTooLarge);
  } catch (const Error& e) {
    // Only a missing file counts as absent; one that is too large or cannot be read still throws.
    if (e.is(FileErrorKind::not_found)) return std::nullopt;
    throw;
  }
}

// Gives a parse failure the file's path and keeps the cause in the chain. Errors from reading the
// file, such as the size limit, arise earlier in read_legacy_file and carry no such prefix.
template <typename Parse>
auto parse_legacy_file(const fs::path& path, std::string text, Parse&& parse) {
  std::uint32_t version = 0;
  try {
    auto content = parse(std::move(text), version);
    if (version != 1) throw Error(std::string(kLegacyUnsupportedSchema));
    return content;
  } catch (const Error& e) {
    // The version error thrown just above lands in this catch too, and is recognised by its
    // message so that it leaves unwrapped.
    if (e.message() == kLegacyUnsupportedSchema) throw;
    throw Error("Cannot read " + path.string() + "; preserve it and restore a validated backup", e);
  }
}

// ---- writing (only the journal replay writes) ----

void write_versioned(const fs::path& target, std::string_view content) {
  if (target.parent_path().empty()) throw Error(std::string(kLegacyMissingDirectory));
  std::string text;
  // The envelope adds 31 characters, 29 before the content and 2 after it, so 32 avoids a second
  // allocation.
  text.reserve(content.size() + 32);
  text.append(R"({"schemaVersion":1,"content":)").append(content).append("}\n");
  // The limit is the one used for reading, so a file written here can be read back. It is checked
  // before the target is touched.
  if (text.size() > kLegacyMaxFileBytes) throw Error(std::string(kLegacyWriteTooLarge));
  write_file_replace(target, text, kPrivateFilePerms);
}

// Writes the normalised IDs in map order. Keys that read_index passed over are not written back.
std::string index_json(const LegacyIndex& index) {
  std::string out;
  JsonText w(out);
  w.begin_object().key("devices").begin_object();
  for (const auto& [id, device] : index.devices) {
    w.key(id.text());
    std::string record;
    serialize_saved_device_json(device, record);
    w.raw(record);
  }
  w.end_object().end_object();
  return out;
}

std::string history_list_json(const std::vector<History>& records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i != 0) out += ',';
    serialize_history_json(records[i], out);
  }
  out += ']';
  return out;
}

fs::path history_file(const fs::path& data_folder, const DeviceId& id) {
  return data_folder / kHistoryFolder / (device_id_file_name(id) + ".json");
}

LegacyIndex read_library_index(const fs::path& data_folder) {
  const fs::path path = data_folder / kLibraryFile;
  auto text = read_legacy_file(path);
  // A missing library.json is an empty index, not an error, so histories can still be found by
  // their file names.
  if (!text) return {};
  return parse_legacy_file(path, std::move(*text), parse_legacy_index);
}

void throw_if(const std::error_code& ec) {
  if (ec) throw Error(ec.message());
}

}  // namespace

LegacyIndex parse_legacy_index(std::string_view text, std::uint32_t& schema_version) {
  const JsonValue root = parse_json(text);
  return read_versioned(JsonView(root), schema_version, read_index);
}

std::vector<History> parse_legacy_history_file(std::string text, std::uint32_t& schema_version) {
  if (auto parts = scan::read_history_parts(text, schema_version)) {
    std::string().swap(text);  // the records no longer need it: free it before they are joined
    return scan::join_parts(std::move(*parts));
  }
  // The scan may have set schema_version before it gave up; this reader sets it again or throws.
  return parse_legacy_history_document(text, schema_version);
}

std::vector<History> parse_legacy_history_document(std::string_view text, std::uint32_t& schema_version) {
  const JsonValue root = parse_json(text);
  return read_versioned(JsonView(root), schema_version,
                        [](const JsonView& content) { return deserialize_history_list(content); });
}

LegacyTransaction parse_legacy_transaction(std::string_view text, std::uint32_t& schema_version) {
  const JsonValue root = parse_json(text);
  return read_versioned(JsonView(root), schema_version, read_transaction);
}

FileLock replay_legacy_journal(const fs::path& data_folder) {
  // Comes first because the lock file lies in this data folder and load_legacy_library lists the
  // history folder, even for a fresh store.
  create_private_directories(data_folder / kHistoryFolder);
  // Taken before the journal is looked for and returned to the caller, so that the caller's own
  // reads happen under the same lock.
  FileLock lock = FileLock::acquire(data_folder / kLockFile);
  const fs::path journal_path = data_folder / kJournalFile;
  auto text = read_legacy_file(journal_path);
  if (!text) return lock;
  // The whole journal is parsed before the first write, so a bad one leaves the other files
  // untouched.
  const auto journal = parse_legacy_file(journal_path, std::move(*text), parse_legacy_transaction);
  if (journal.history) {
    write_versioned(history_file(data_folder, journal.history->first), history_list_json(journal.history->second));
  }
  write_versioned(data_folder / kLibraryFile, index_json(journal.index));
  std::error_code ec;
  // The journal goes last. If a write fails or the process stops earlier, the next call replays it
  // from the start, and replacing whole files twice gives the same result.
  fs::remove(journal_path, ec);
  throw_if(ec);
  return lock;
}

std::vector<DeviceId> load_legacy_library(const fs::path& data_folder) {
  FileLock lock = replay_legacy_journal(data_folder);
  // A set, so an ID known from both the index and a file name is listed once and its history is
  // imported once.
  std::set<DeviceId> ids;
  for (auto& entry : read_library_index(data_folder).devices) ids.insert(entry.first);
  std::error_code ec;
  fs::directory_iterator it(data_folder / kHistoryFolder, ec);
  throw_if(ec);
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    throw_if(ec);
    const fs::path name = it->path().filename();
    // The comparison is exact: 123456789.JSON is passed over, and so is a file named just .json,
    // which has no extension.
    if (name.extension().native() != ".json") continue;
    const std::string stem = name.stem().native();
    if (!text::is_valid_utf8(stem)) continue;
    try {
      // A stem that is not a Device ID throws, and the empty handler below skips the file instead
      // of failing the import. A stem such as 123-456-789 parses but differs from the ID's own
      // text, so it is not counted.
      DeviceId id = parse_device_id(stem);
      // Only a name in the ID's own form counts: "_" is not read back as "*".
      if (id.text() == stem) ids.insert(std::move(id));
    } catch (const Error&) {
    }
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so its error
  // is seen only here.
  throw_if(ec);
  return {ids.begin(), ids.end()};
}

std::vector<SavedDevice> list_legacy_devices(const fs::path& data_folder) {
  FileLock lock = replay_legacy_journal(data_folder);
  std::vector<SavedDevice> devices;
  for (auto& entry : read_library_index(data_folder).devices) devices.push_back(std::move(entry.second));
  return devices;
}

std::vector<History> read_legacy_history(const fs::path& data_folder, const DeviceId& id) {
  FileLock lock = replay_legacy_journal(data_folder);
  const fs::path path = history_file(data_folder, id);
  auto text = read_legacy_file(path);
  // An ID from the index need not have a history file; it then adds no records.
  if (!text) return {};
  auto records = parse_legacy_file(path, std::move(*text), parse_legacy_history_file);
  // One record of another device refuses the whole file. This loop runs to its end first, so a
  // mismatch is reported before any bad history ID.
  for (const auto& record : records) {
    if (record.device_id != id) throw Error(std::string(kLegacyMismatchedDevice));
  }
  for (const auto& record : records) {
    try {
      // Called only for its check: a history ID must have the form of a Device ID.
      parse_device_id(record.history_id);
    } catch (const Error& e) {
      throw Error(std::string(kLegacyInvalidHistoryId), e);
    }
  }
  return records;
}

}  // namespace loomview::store

namespace loomview::store {
namespace {

// The key is spelled out here and in kInsertMarker, and must stay equal to kLegacyMarkerKey.
constexpr const char* kMarkerQuery = "SELECT value FROM settings WHERE key='migration.legacy_json'";
constexpr const char* kInsertDevice =
    "INSERT OR REPLACE INTO devices(device_id,display_name,notes,created_at,updated_at) VALUES(?1,?2,?3,?4,?5)";
constexpr const char* kInsertMarker = "INSERT INTO settings(key,value) VALUES('migration.legacy_json','complete')";

// Only the row's presence counts, not its value.
bool marker_exists(sqlite::Database& db) {
  auto query = db.prepare(kMarkerQuery);
  return query.step();
}

}  // namespace

void import_legacy_library(const LocalStore& store, sqlite::Database& db) {
  // Spares later opens the write transaction; the check is repeated inside, where it decides.
  if (marker_exists(db)) return;
  const std::filesystem::path data_folder = store.database_path.parent_path();
  // Two processes may both get here on a first open: the second one waits for the first one's
  // write lock, then finds the marker and leaves everything as it is.
  write_transaction(db, [&] {
    if (marker_exists(db)) return;
    // library.lock is taken inside these calls while the database's write lock is held, which
    // keeps the lock order given in the header.
    const auto ids = load_legacy_library(data_folder);
    const auto devices = list_legacy_devices(data_folder);
    auto insert_device = db.prepare(kInsertDevice);
    for (const auto& device : devices) {
      // One prepared statement serves all devices, so it is reset before new values are bound.
      insert_device.reset();
      insert_device.bind(1, device.device_id.text());
      insert_device.bind(2, device.display_name);
      insert_device.bind(3, device.notes);
      // Only whole seconds are stored; a fraction in the file is dropped.
      insert_device.bind(4, device.created_at.unix_seconds());
      insert_device.bind(5, device.updated_at.unix_seconds());
      insert_device.run();
    }
    HistoryRowWriter insert_history(db);
    for (const auto& id : ids) {
      for (const auto& record : read_legacy_history(data_folder, id)) insert_history.insert(record);
    }
    // Written last in the same transaction: an exception before this point leaves no marker, and
    // the next open tries the import again.
    db.exec(kInsertMarker);
  });
}

}  // namespace loomview::store

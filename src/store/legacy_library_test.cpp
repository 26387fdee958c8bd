/*
 * Tests the import through open_local_database on temporary folders, and the history parsers
 * directly on texts. The helpers build file texts with the store's own serialisers, and the Legacy
 * fixture puts them into the data folder. Results are read back through the store's listing
 * functions, the raw files or the database itself. Files meant to be imported have to be written
 * before the first successful open, because that open sets the marker. The last test runs two
 * child processes on one folder.
 */
#include "store/legacy_library.h"

#include "store/library.h"
#include "tests/support/error_of.h"
#include "tests/support/store_child/store_child_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace loomview::store {
namespace {

using testing::error_chain_of;
using testing::error_message_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

namespace fs = std::filesystem;

// Matches the layout that write_versioned produces, down to the final newline, so the journal test
// can compare a rewritten file byte by byte.
std::string versioned(const std::string& content, int version = 1) {
  return R"({"schemaVersion":)" + std::to_string(version) + R"(,"content":)" + content + "}\n";
}

// The half second in created_at and the count of 7 are values that the import does not carry over,
// which the index test checks.
SavedDevice device(const DeviceId& id, const std::string& name) {
  return SavedDevice{.device_id = id,
                     .display_name = name,
                     .notes = "notes of " + name,
                     .created_at = *Timestamp::from_unix(1'600'000'000, 500'000'000),
                     .updated_at = *Timestamp::from_unix(1'600'000'100),
                     .last_connected_at = std::nullopt,
                     .last_disconnected_at = std::nullopt,
                     .last_session_duration_seconds = std::nullopt,
                     .latest_comment = "",
                     .total_connection_count = 7};
}

// The history ID is a generated Device ID because read_legacy_history refuses other forms. The
// quotes and brackets in the comment would upset the record scan if it did not step over strings.
History record(const DeviceId& device_id, std::int64_t at, Status status = Status::completed) {
  return History{.comment_pending = true,
                 .history_id = generate_device_id().text(),
                 .device_id = device_id,
                 .account_name = "Ann",
                 .account_email = "ann@example.com",
                 .connected_at = *Timestamp::from_unix(at),
                 .disconnected_at = Timestamp::from_unix(at + 60),
                 .duration_seconds = 60,
                 .comment = "a \"quoted\" ] } [ { comment",
                 .direction = Direction::outgoing,
                 .status = status,
                 .disconnect_reason = "session_closed"};
}

// Keys are given as text, apart from the devices, so that a key can be spelled differently from
// its record's ID or name another device. The extra "other" key is one that read_index has to pass
// over.
std::string index_of(const std::vector<std::pair<std::string, SavedDevice>>& entries) {
  std::string out = R"({"devices":{)";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) out += ',';
    out += '"' + entries[i].first + "\":";
    serialize_saved_device_json(entries[i].second, out);
  }
  return out + "},\"other\":[1,2]}";
}

std::string list_of(const std::vector<History>& records) {
  std::string out;
  serialize_history_list_json(records, out);
  return out;
}

// dir is declared first because the store and the data path are initialised from it. The history
// folder is made here so that tests can write into it before any open has created it.
struct Legacy {
  TempDir dir;
  LocalStore store = new_local_store(dir.path());
  fs::path data = dir.path() / "data";
  Legacy() { fs::create_directories(data / "history"); }
  void write(const std::string& name, const std::string& text) { write_file(data / name, text); }
  void open() { open_local_database(store); }
  std::string open_error() { return error_chain_of([&] { open(); }); }
};

const DeviceId kRemote = parse_device_id(std::string_view("123456789"));

TEST(LegacyLibrary, FreshDataDirectoryImportsNothingAndMarksItOnce) {
  TempDir dir;
  const auto store = new_local_store(dir.path());
  open_local_database(store);
  EXPECT_TRUE(fs::is_directory(dir / "data/history"));
  EXPECT_TRUE(fs::exists(dir / "data/library.lock"));
  EXPECT_EQ(get_setting(store, std::string(kLegacyMarkerKey)), "complete");
  // Once marked, the files are never read again: even a broken one.
  write_file(dir / "data/library.json", "not json");
  // Another run of the import would throw on this text, so a plain empty list shows that the file
  // was not read.
  EXPECT_TRUE(list_saved_devices(store, "").empty());
}

TEST(LegacyLibrary, MarkerWithAnyValuePreventsTheImport) {
  Legacy legacy;
  legacy.open();
  {
    auto db = open_local_database(legacy.store);
    // The row stays and only its value becomes empty, which tells a check for the row from a check
    // for "complete".
    db.exec("UPDATE settings SET value='' WHERE key='migration.legacy_json'");
  }
  legacy.write("library.json", versioned(index_of({{kRemote.text(), device(kRemote, "Desk")}})));
  EXPECT_TRUE(list_saved_devices(legacy.store, "").empty());
}

TEST(LegacyLibrary, ImportsIndexAndHistoryFiles) {
  Legacy legacy;
  // Draws IDs until one ends in "*", so that its text and its file name differ. Its history can be
  // found only through the index.
  const DeviceId starred = [] {
    for (;;) {
      DeviceId id = generate_device_id();
      if (id.text().back() == '*') return id;
    }
  }();
  // (An ID with "*" names its file with "_", which the listing does not read back.)
  const DeviceId unindexed = [] {
    // Without a "*" the file's stem equals the ID, so load_legacy_library can find this one by
    // name even though no index key holds it.
    for (;;) {
      DeviceId id = generate_device_id();
      if (id.text().back() != '*') return id;
    }
  }();
  // Neither the index nor a usable stem leads to this ID, so its one record must be missing from
  // the result.
  const DeviceId unindexed_starred = [] {
    for (;;) {
      DeviceId id = generate_device_id();
      if (id.text().back() == '*') return id;
    }
  }();
  // The key in the index is not compared with the record's own ID.
  legacy.write("library.json", versioned(index_of({{"123-456-789", device(kRemote, "Desk")},
                                                   {starred.text(), device(starred, "Star")},
                                                   {"987654321", device(unindexed, "Renamed")}})));
  // The times rise from desk to star to loose, and the listing at the end is expected newest
  // first.
  const auto desk = record(kRemote, 1'700'000'000);
  const auto star = record(starred, 1'700'000'100, Status::interrupted);
  const auto loose = record(unindexed, 1'700'000'200);
  legacy.write("history/123456789.json", versioned(list_of({desk})));
  legacy.write("history/" + device_id_file_name(starred) + ".json", versioned(list_of({star})));
  // Found by its name alone: the stem must be the ID itself, so "_" for "*" is not read back.
  legacy.write("history/" + unindexed.text() + ".json", versioned(list_of({loose})));
  legacy.write("history/" + device_id_file_name(unindexed_starred) + ".json",
               versioned(list_of({record(unindexed_starred, 1)})));
  // These fail at different checks: the extension's case, another extension, no extension at all
  // for a name that starts with its only dot, and a stem that is not a Device ID. If one were
  // read, "garbage" would fail the import.
  for (const auto& skipped : {"123456789.JSON", "123456789.txt", ".tmpAbC123", "notanid.json"}) {
    legacy.write(std::string("history/") + skipped, "garbage");
  }

  const auto devices = list_saved_devices(legacy.store, "");
  std::vector<std::string> names;
  for (const auto& d : devices) names.push_back(d.device_id.text() + " " + d.display_name);
  // Two of the IDs are random, so both lists are sorted before they are compared.
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected{kRemote.text() + " Desk", starred.text() + " Star", unindexed.text() + " Renamed"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  for (const auto& d : devices) {
    if (d.device_id == kRemote) {
      EXPECT_EQ(d.created_at.unix_seconds(), 1'600'000'000);
      EXPECT_EQ(d.created_at.nanoseconds(), 0u);  // whole seconds
      // The index says 7, but one record was imported for this device.
      EXPECT_EQ(d.total_connection_count, 1u);    // computed, not imported
    }
  }
  const auto history = list_history(legacy.store, std::nullopt);
  // Four valid records were written; the one for unindexed_starred is not found.
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0], loose);
  EXPECT_EQ(history[1], star);
  EXPECT_EQ(history[2], desk);
  // The files stay as they were.
  EXPECT_EQ(read_file(legacy.data / "history/123456789.JSON"), "garbage");
}

TEST(LegacyLibrary, PendingJournalIsAppliedBeforeTheImport) {
  Legacy legacy;
  legacy.write("library.json", versioned(index_of({{kRemote.text(), device(kRemote, "Old")}})));
  legacy.write("history/123456789.json", versioned(list_of({record(kRemote, 5)})));
  const auto first = record(kRemote, 10);
  const auto second = record(kRemote, 20);
  // The journal spells the ID with hyphens, yet the replay has to write history/123456789.json,
  // since the name is made from the parsed ID. The "unknown" key must not stop it.
  legacy.write("transaction.json",
               versioned(R"({"unknown":true,"index":)" + index_of({{kRemote.text(), device(kRemote, "New")}}) +
                         R"(,"history":["123-456-789",)" + list_of({first, second}) + "]}"));
  legacy.open();
  EXPECT_FALSE(fs::exists(legacy.data / "transaction.json"));
  EXPECT_EQ(list_saved_devices(legacy.store, "").at(0).display_name, "New");
  // The record at time 5 is gone: the journal's history replaces the file and is not merged with
  // it.
  EXPECT_EQ(list_history(legacy.store, kRemote), (std::vector<History>{second, first}));
  // Rewritten compactly, in the versioned envelope.
  const std::string rewritten = read_file(legacy.data / "history/123456789.json");
  EXPECT_EQ(rewritten, versioned(list_of({first, second})));
}

TEST(LegacyLibrary, RefusedFilesFailEveryOpenAndChangeNothing) {
  const std::string cannot_read_library_prefix = "Cannot read ";
  struct Case {
    std::string file;
    std::string text;
    std::string expected_start;
  };
  const auto good_index = index_of({{kRemote.text(), device(kRemote, "Desk")}});
  // Version and identity errors are expected under their own messages, while faults found during
  // parsing get the "Cannot read" prefix with the path.
  const std::vector<Case> cases = {
      {"library.json", versioned(good_index, 2), std::string(kLegacyUnsupportedSchema)},
      {"library.json", R"({"schemaVersion":1,"content":)" + good_index + R"(,"extra":1})", "Cannot read "},
      {"library.json", R"({"schemaVersion":1,"schemaVersion":1,"content":)" + good_index + "}", "Cannot read "},
      {"library.json", versioned(R"({"devices":{"not-an-id":{}}})"), "Cannot read "},
      {"history/123456789.json", versioned(list_of({record(generate_device_id(), 1)})),
       std::string(kLegacyMismatchedDevice)},
      {"history/123456789.json", versioned(R"([{"historyId":"h","deviceId":"123456789","connectedAt":"2024-01-01T00:00:00Z","comment":"","direction":"OUTGOING","status":"completed","disconnectReason":""}])"),
       std::string(kLegacyInvalidHistoryId) + ": "},
      {"history/123456789.json", versioned(R"([{"deviceId":"123456789"}])"), "Cannot read "},
      // The journal names a file by its Device ID: one that is not an ID writes nothing.
      {"transaction.json", versioned(R"({"index":{"devices":{}},"history":["../x",[]]})"), "Cannot read "},
  };
  for (const auto& c : cases) {
    Legacy legacy;
    legacy.write("library.json", versioned(good_index));
    // For the library.json cases this replaces the good index written just before; the other cases
    // keep it beside the bad file.
    legacy.write(c.file, c.text);
    const std::string before = read_file(legacy.data / "library.json");
    // The second attempt must fail like the first, because a failed import leaves no marker
    // behind.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const std::string error = legacy.open_error();
      EXPECT_TRUE(error.starts_with(c.expected_start)) << c.file << ": " << error;
      if (c.expected_start == "Cannot read ") {
        EXPECT_NE(error.find((legacy.data / c.file).string() + "; preserve it and restore a validated backup"),
                  std::string::npos)
            << error;
      }
    }
    EXPECT_EQ(read_file(legacy.data / c.file), c.text);
    EXPECT_EQ(read_file(legacy.data / "library.json"), before);
    // From the history folder, "../x" would lead to x.json in the data folder. That place and the
    // folder above it are both checked.
    EXPECT_FALSE(fs::exists(legacy.dir / "x.json"));
    EXPECT_FALSE(fs::exists(legacy.data / "x.json"));
    // Nothing was imported: the database holds no device and no marker.
    auto db = sqlite::Database::open((legacy.data / "loomview.db").string(), 0x00000002);
    // The two counts are added, so a single 0 shows that both tables are empty. The database is
    // opened directly, because open_local_database would run the import again and throw.
    auto count = db.prepare("SELECT (SELECT COUNT(*) FROM devices)+(SELECT COUNT(*) FROM settings)");
    ASSERT_TRUE(count.step());
    EXPECT_EQ(count.column_int64(0), 0) << c.file;
  }
}

TEST(LegacyLibrary, SizeLimitOfEveryFile) {
  Legacy legacy;
  std::string text = versioned(index_of({{kRemote.text(), device(kRemote, "Desk")}}));
  // The spaces go in before the final brace and newline, so the text stays valid JSON while it
  // grows to exactly 67,108,864 bytes.
  text.insert(text.size() - 2, kLegacyMaxFileBytes - text.size(), ' ');
  ASSERT_EQ(text.size(), kLegacyMaxFileBytes);
  // One byte over the limit. The message is compared whole, since the size error arises before
  // parse_legacy_file could add the path.
  legacy.write("library.json", text + " ");
  EXPECT_EQ(legacy.open_error(), kLegacyFileTooLarge);
  // A file of exactly the limit is accepted, and the failed open before it does not prevent this
  // import.
  legacy.write("library.json", text);
  legacy.open();
  EXPECT_EQ(list_saved_devices(legacy.store, "").size(), 1u);
}

// History files are read record by record; the result and every error must be those of reading
// the whole document at once.
TEST(LegacyLibrary, RecordByRecordReadingMatchesTheWholeDocument) {
  const auto a = record(kRemote, 1);
  const auto b = record(kRemote, 2);
  std::string ab = list_of({a, b});
  // The compact, positional and reordered envelopes suit the scan. The escaped key, the repeated
  // content, the trailing comma and the cut-off array make it give up, and the record with only a
  // status splits well but fails when it is read. Version 3 is no error here, because only
  // parse_legacy_file compares the version.
  const std::vector<std::string> texts = {
      versioned(ab),
      " [ 1 , " + ab + " ] ",
      "{\n  \"content\" : [ \n" + ab.substr(1, ab.size() - 2) + " \n ] , \"schemaVersion\": 1 }",
      versioned("[]"),
      versioned(ab, 3),
      R"({"schemaVersion":1,"content":[],"content":[]})",
      R"({"schemaVersion":1,"con\u0074ent":)" + ab + "}",
      versioned("[" + ab.substr(1, ab.size() - 2) + ",]"),
      versioned("[" + ab.substr(1, ab.size() - 2) + ",{\"status\":\"x\"}]"),
      versioned(ab) + "x",
      versioned(ab.substr(0, ab.size() - 1)),
      versioned("{}"),
      R"([1,[],2])",
      "",
  };
  for (const auto& text : texts) {
    std::uint32_t version = 0;
    const std::string streamed = error_chain_of([&] { parse_legacy_history_file(text, version); });
    std::uint32_t whole_version = 0;
    const std::string whole = error_chain_of([&] { parse_legacy_history_document(text, whole_version); });
    // An empty chain means success, so this also compares whether both readers accept the text.
    EXPECT_EQ(streamed, whole) << text;
    if (whole.empty()) {
      EXPECT_EQ(version, whole_version);
      std::uint32_t v = 0;
      // The accepted texts hold either both records or an empty array, and "[]" does not occur
      // inside the records, so searching for it tells the expected count.
      EXPECT_EQ(parse_legacy_history_file(text, v).size(), text.find("[]") == std::string::npos ? 2u : 0u) << text;
    }
  }
}

}  // namespace
}  // namespace loomview::store

namespace loomview::store {
namespace {

TEST(LegacyLibraryProcesses, TwoFirstOpensAtOnceBothSucceedAndImportOnce) {
  Legacy legacy;
  const auto other = generate_device_id();
  legacy.write("library.json", versioned(index_of({{kRemote.text(), device(kRemote, "Desk")},
                                                   {other.text(), device(other, "Other")}})));
  legacy.write("history/123456789.json",
               versioned(list_of({record(kRemote, 1), record(kRemote, 2), record(kRemote, 3)})));
  std::vector<std::unique_ptr<testing::StoreChild>> children;
  for (int i = 0; i < 2; ++i) {
    // Both children are started before either is waited for, so that their first opens can
    // overlap.
    children.push_back(std::make_unique<testing::StoreChild>(std::vector<std::string>{legacy.dir.path().string(), "open"}));
  }
  for (auto& child : children) {
    const auto result = child->wait();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "2\n");
  }
  // The totals equal what the files hold, two devices and three records, so the second open added
  // nothing.
  EXPECT_EQ(list_saved_devices(legacy.store, "").size(), 2u);
  EXPECT_EQ(list_history(legacy.store, std::nullopt).size(), 3u);
  EXPECT_EQ(get_setting(legacy.store, std::string(kLegacyMarkerKey)), "complete");
}

}  // namespace
}  // namespace loomview::store

/*
 * Tests the activity report from stored rows to the finished page. The main test inserts four
 * history rows, exports them, cuts the JSON back out of the page and compares it record by record,
 * along with the file mode, the escaping and the member order. The other two cover an empty
 * history, failing exports, and the filling and escaping functions on their own. Rows start from
 * one fixed time, so expected timestamps can be written out as text.
 */
#include "web_ui/activity_report.h"

#include "store/local_database.h"
#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace loomview::web_ui {
namespace {

using store::Direction;
using store::History;
using store::Status;

// Dereferences the result without a check, so it is only for times that Timestamp can represent.
store::Timestamp at(std::int64_t unix_seconds) { return *store::Timestamp::from_unix(unix_seconds); }

// Builds an incoming row that starts at 2026-01-01T00:00:00Z and, unless it is active, ends
// duration seconds later. The end is computed here, so a caller that moves connected_at afterwards
// does not move disconnected_at with it.
History row(std::string id, const char* device, Status status, std::optional<std::uint64_t> duration,
            std::string comment) {
  History h{.history_id = std::move(id), .device_id = store::parse_device_id(device)};
  h.account_name = "Ann";
  h.account_email = "Ann@Example.test";
  h.connected_at = at(1'767'225'600);
  if (status != Status::active) h.disconnected_at = at(1'767'225'600 + static_cast<std::int64_t>(duration.value_or(0)));
  h.duration_seconds = duration;
  h.comment = std::move(comment);
  h.direction = Direction::incoming;
  h.status = status;
  return h;
}

// The JSON that the written page hands its script.
nlohmann::json report_of(const std::string& page) {
  // Both search texts must match the script in the built-in page. The closing one contains a raw
  // line break, which a JSON string cannot hold, so the text of a record cannot end the cut too
  // early.
  const std::string head = "const REPORT = ";
  const std::size_t from = page.find(head);
  const std::size_t to = page.find(";\n(function", from);
  EXPECT_NE(from, std::string::npos);
  EXPECT_NE(to, std::string::npos);
  return nlohmann::json::parse(page.substr(from + head.size(), to - from - head.size()));
}

TEST(ActivityReport, RecordsFromTheStoreAndTheWrittenFile) {
  testing::TempDir dir;
  const auto local = store::new_local_store(dir.path());
  // Only this device is saved; the row for 123456789 therefore has to fall back to a name made
  // from its ID.
  store::save_device(local, store::parse_device_id("234567891"), "Desk", "", false);
  {
    // The block destroys db before the export opens the store for itself.
    auto db = store::open_local_database(local);
    // Newest first is the store's order: later connection times first.
    History a = row("h-60", "234567891", Status::completed, 60, "</script><b>x");
    History b = row("h-61", "234567891", Status::completed, 61, "=1+1");
    History c = row("h-active", "123456789", Status::active, std::nullopt, "/*__REPORT_DATA__*/");
    History d = row("h-failed", "234567891", Status::failed, 600, "\xE2\x80\xA8line");
    // With a left at its start time, the four rows begin 100 seconds apart and are inserted oldest
    // first, so the expected order is exactly the reverse of the insertion.
    b.connected_at = at(1'767'225'700);
    c.connected_at = at(1'767'225'800);
    d.connected_at = at(1'767'225'900);
    for (const History& h : {a, b, c, d}) store::insert_history_row(db, h);
  }

  // The spaces, the line break and the capitals in these arguments show the trimming of both
  // values and the lower-casing of the e-mail alone.
  const auto path = export_activity_report(dir.path(), "  Ann Admin \n", " Ann@Example.TEST ");
  EXPECT_EQ(path, dir.path() / "data" / "connection-analysis.html");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Read and write for the owner, and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  const std::string page = testing::read_file(path);
  // Nothing of a comment can close the script element or open a tag.
  EXPECT_EQ(page.find("</script><b>"), std::string::npos);
  // The raw separator must be gone from the page, while the parsed record further down still
  // yields it: the escape changes the spelling and not the value.
  EXPECT_EQ(page.find("\xE2\x80\xA8"), std::string::npos);
  EXPECT_NE(page.find("\\u003c/script\\u003e\\u003cb\\u003ex"), std::string::npos);
  const nlohmann::json report = report_of(page);
  EXPECT_EQ(report["applicationTitle"], "Zelvan Loomview");
  EXPECT_EQ(report["printedByName"], "Ann Admin");
  EXPECT_EQ(report["printedByEmail"], "ann@example.test");
  const auto& records = report["records"];
  ASSERT_EQ(records.size(), 4u);

  struct Want {
    const char* history_id;
    const char* device_id;
    const char* device_name;
    const char* status;
    nlohmann::json duration;
    bool eligible;
    const char* work_done;
  };
  // Newest first. The last two rows sit on either side of the 61-second limit, and the failed row
  // shows that 600 seconds do not help without the completed status. The active row's comment is
  // the template marker itself, which must come through as plain text.
  const Want want[] = {
      {"h-failed", "234-567-891", "Desk", "Failed", 600, false, "\xE2\x80\xA8line"},
      {"h-active", "123-456-789", "Device 123-456-789", "Active", nullptr, false, "/*__REPORT_DATA__*/"},
      {"h-61", "234-567-891", "Desk", "Completed", 61, true, "=1+1"},
      {"h-60", "234-567-891", "Desk", "Completed", 60, false, "</script><b>x"},
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(want[i].history_id);
    const auto& r = records[i];
    EXPECT_EQ(r["historyId"], want[i].history_id);
    EXPECT_EQ(r["deviceId"], want[i].device_id);
    EXPECT_EQ(r["deviceName"], want[i].device_name);
    EXPECT_EQ(r["status"], want[i].status);
    EXPECT_EQ(r["durationSeconds"], want[i].duration);
    EXPECT_EQ(r["serviceReportEligible"], want[i].eligible);
    EXPECT_EQ(r["workDone"], want[i].work_done);
    EXPECT_EQ(r["direction"], "Incoming");
  }
  EXPECT_TRUE(records[1]["disconnectedAt"].is_null());
  EXPECT_EQ(records[3]["connectedAt"], "2026-01-01T00:00:00Z");
  // The start time plus the 60 seconds of h-60, the one row whose start was not moved.
  EXPECT_EQ(records[3]["disconnectedAt"], "2026-01-01T00:01:00Z");
  // Member order is part of the format.
  const std::string raw = page.substr(page.find("{\"historyId\""), 400);
  const char* order[] = {"historyId", "deviceId", "deviceName", "accountName", "accountEmail", "connectedAt",
                         "disconnectedAt", "durationSeconds", "direction", "status", "workDone",
                         "serviceReportEligible"};
  // Each name is searched with its quotes from the start of the first record, so positions that
  // never go back prove the order of the members.
  std::size_t last = 0;
  for (const char* k : order) {
    const std::size_t p = raw.find(std::string("\"") + k + "\"");
    ASSERT_NE(p, std::string::npos) << k;
    EXPECT_GE(p, last) << k;
    last = p;
  }
}

TEST(ActivityReport, EmptyHistoryAndFailures) {
  testing::TempDir dir;
  const auto path = export_activity_report(dir.path(), "", "");
  EXPECT_TRUE(report_of(testing::read_file(path))["records"].empty());

  // A folder in the report's place: the write fails and names the file.
  std::filesystem::remove(path);
  std::filesystem::create_directories(path / "x");
  // The compared text is the outer error's message alone; the system error behind it is not part
  // of it.
  EXPECT_EQ(testing::error_message_of([&] { export_activity_report(dir.path(), "", ""); }), "Cannot write " + path.string());

  // A data folder that is a file: the store cannot open, and nothing is written.
  testing::TempDir other;
  testing::write_file(other / "data", "not a folder");
  EXPECT_ANY_THROW(export_activity_report(other.path(), "", ""));
  EXPECT_EQ(testing::read_file(other / "data"), "not a folder");
}

TEST(ActivityReport, MarkerOnlyInTheTemplate) {
  // The marker inside the data stays as it is, since only the template is searched.
  EXPECT_EQ(fill_report_template("a /*__REPORT_DATA__*/ b", "{\"c\":\"/*__REPORT_DATA__*/\"}"),
            "a {\"c\":\"/*__REPORT_DATA__*/\"} b");
  // The last character, E2 80 A0, shares its first two bytes with the two separators and must pass
  // unchanged, so the third byte has to be tested as well.
  EXPECT_EQ(script_safe_json("<>&\xE2\x80\xA9\xE2\x80\xA8\xE2\x80\xA0"), "\\u003c\\u003e\\u0026\\u2029\\u2028\xE2\x80\xA0");
}

}  // namespace
}  // namespace loomview::web_ui

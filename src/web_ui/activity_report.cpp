/*
 * Turns the local store's saved devices and history into one HTML report. build_report_data writes
 * the JSON, script_safe_json escapes it for a script element, fill_report_template puts it in
 * place of the marker, and export_activity_report runs these in turn and writes the page. Escaping
 * has to come before filling, because the filler copies its data unchanged. The whole page is
 * built in memory before the target is touched, so an error while reading or building leaves an
 * earlier report as it was.
 */
#include "web_ui/activity_report.h"

#include "common/atomic_file.h"
#include "common/error.h"
#include "common/json_text.h"
#include "common/unicode_text.h"
#include "store/device_id.h"
#include "store/local_database.h"
#include "store/timestamp.h"
#include "web_ui/ui_assets.h"

#include <cerrno>
#include <map>
#include <system_error>

namespace loomview::web_ui {
namespace {

// The shortest completed connection that counts as eligible: 61 seconds does, 60 does not.
constexpr std::uint64_t kEligibleSeconds = 61;

std::string_view direction_text(store::Direction d) {
  return d == store::Direction::incoming ? "Incoming" : "Outgoing";
}

std::string_view status_label(store::Status s) {
  switch (s) {
    case store::Status::active:
      return "Active";
    case store::Status::completed:
      return "Completed";
    case store::Status::interrupted:
      return "Interrupted";
    case store::Status::failed:
      return "Failed";
  }
  // Reached only by a value outside the four enumerators, which then reads as Failed.
  return "Failed";
}

// Changes only A to Z, byte by byte, so the result does not depend on the locale and the bytes of
// multi-byte UTF-8 characters pass through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string build_report_data(const std::vector<store::SavedDevice>& devices, const std::vector<store::History>& rows,
                              std::string_view printed_by_name, std::string_view printed_by_email,
                              const store::Timestamp& generated_at) {
  // Ordered by ID; for a repeated ID the later device wins.
  std::map<std::string, std::string> names;
  for (const auto& d : devices) names[d.device_id.text()] = d.display_name;

  std::string out;
  out.reserve(128);
  JsonText w(out);
  w.begin_object();
  w.key("applicationTitle").string("Zelvan Loomview");
  w.key("printedByName").string(text::trim_white_space(printed_by_name));
  w.key("printedByEmail").string(ascii_lower(text::trim_white_space(printed_by_email)));
  w.key("generatedAt").string(store::format_timestamp(generated_at));
  w.key("records").begin_array();
  for (const auto& h : rows) {
    // The grouped form, such as 234-567-891, is for display only; the lookup below uses text(),
    // the same form as the keys of the map.
    const std::string shown_id = store::format_device_id(h.device_id);
    auto name = names.find(h.device_id.text());
    w.begin_object();
    w.key("historyId").string(h.history_id);
    w.key("deviceId").string(shown_id);
    // A row whose device is not among the saved ones still gets a name, for example "Device
    // 123-456-789".
    w.key("deviceName").string(name != names.end() ? name->second : "Device " + shown_id);
    w.key("accountName").string(h.account_name);
    w.key("accountEmail").string(h.account_email);
    w.key("connectedAt").string(store::format_timestamp(h.connected_at));
    w.key("disconnectedAt");
    // The key is written in either case, with null for a row that has no end time, so all records
    // have the same members.
    if (h.disconnected_at) {
      w.string(store::format_timestamp(*h.disconnected_at));
    } else {
      w.null();
    }
    w.key("durationSeconds");
    if (h.duration_seconds) {
      w.integer(*h.duration_seconds);
    } else {
      w.null();
    }
    w.key("direction").string(direction_text(h.direction));
    w.key("status").string(status_label(h.status));
    w.key("workDone").string(h.comment);
    // A completed row without a duration is not eligible, and the test for a present duration must
    // stay ahead of the dereference.
    w.key("serviceReportEligible")
        .boolean(h.status == store::Status::completed && h.duration_seconds && *h.duration_seconds >= kEligibleSeconds);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

std::string script_safe_json(std::string_view json) {
  std::string out;
  // The extra eighth is only an estimate for the longer escapes; the string grows if it needs
  // more.
  out.reserve(json.size() + json.size() / 8);
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      // E2 80 A8 and E2 80 A9 are the UTF-8 bytes of U+2028 and U+2029, which older JavaScript
      // engines take as line ends inside a string literal.
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the second and third byte of the sequence; the loop's own increment moves past the
      // first.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string fill_report_template(std::string_view page_template, std::string_view safe_json) {
  const std::size_t at = page_template.find(kReportDataMarker);
  // An asset that is not found arrives here as an empty template, so it ends in this error too and
  // no empty report is written.
  if (at == std::string_view::npos) throw Error("The report template has no data marker");
  std::string out;
  out.reserve(page_template.size() + safe_json.size());
  out.append(page_template.substr(0, at));
  out.append(safe_json);
  out.append(page_template.substr(at + kReportDataMarker.size()));
  return out;
}

std::filesystem::path export_activity_report(const std::filesystem::path& data_dir, std::string_view account_name,
                                             std::string_view account_email) {
  const store::LocalStore local = store::new_local_store(data_dir);
  const std::vector<store::SavedDevice> devices = store::list_saved_devices(local, "");
  const std::vector<store::History> rows = store::list_all_history(local);
  const std::string data = build_report_data(devices, rows, account_name, account_email, store::now_utc());
  const std::string page =
      fill_report_template(find_ui_asset("activity_report.html").value_or(""), script_safe_json(data));

  const std::filesystem::path folder = data_dir / "data";
  create_private_directories(folder);
  const std::filesystem::path target = folder / kReportFileName;
  try {
    // The report names accounts and their work: the owner alone may read it.
    write_file_replace(target, page, kPrivateFilePerms);
  } catch (const Error& e) {
    throw Error("Cannot write " + target.string(), e);
  }
  return target;
}

}  // namespace loomview::web_ui

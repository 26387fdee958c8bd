#pragma once

// The Activity Analysis report: every history row of the local store as one record, written as
// JSON into the built-in report page, saved as data/connection-analysis.html.

#include "store/library.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace loomview::web_ui {

inline constexpr std::string_view kReportFileName = "connection-analysis.html";
inline constexpr std::string_view kReportDataMarker = "/*__REPORT_DATA__*/";

// The report data: the records of the rows (newest first) under the printing account's name and
// e-mail, with the time of the export.
std::string build_report_data(const std::vector<store::SavedDevice>& devices, const std::vector<store::History>& rows,
                              std::string_view printed_by_name, std::string_view printed_by_email,
                              const store::Timestamp& generated_at);

// Escapes the JSON so that it cannot end or open a tag inside a script element.
std::string script_safe_json(std::string_view json);

// Puts the data in place of the one marker of the template; the data itself is never searched.
std::string fill_report_template(std::string_view page_template, std::string_view safe_json);

// Writes the report for the data directory (atomically, for the owner alone) and returns its path.
// Throws the store's errors as they are (no file is written then), the system error when the data
// folder cannot be made, and "Cannot write <path>" with the system error as its cause.
std::filesystem::path export_activity_report(const std::filesystem::path& data_dir, std::string_view account_name,
                                             std::string_view account_email);

}  // namespace loomview::web_ui

#pragma once

// The one call the `analytics` action makes to write the connection-history report. The report
// itself lives above the launcher (the local UI folder), so the launcher declares the call and the
// program's start-up hands the real one in through BackendOptions; tests hand in a fake.

#include "store/local_database.h"

#include <filesystem>
#include <functional>
#include <string_view>

namespace loomview::launcher {

struct ActivityReportInput {
  const store::LocalStore& store;        // the store of `data_dir`, for the devices and history
  const std::filesystem::path& data_dir;  // the report goes to data/ inside it
  std::string_view account_name;         // the signed-in account, untrimmed
  std::string_view account_email;
};

// Writes the report and returns the path of the written file; throws loomview::Error on failure
// (a store error as it is, "Cannot write <path>" with the system error as its cause, ...).
using ActivityReportExporter = std::function<std::filesystem::path(const ActivityReportInput&)>;

}  // namespace loomview::launcher

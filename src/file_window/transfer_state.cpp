/*
 * Job queries that take no lock themselves, so a call on the shared state needs its mutex held.
 */
#include "file_window/transfer_state.h"

#include "file_window/path_text.h"

namespace loomview::file_window {

bool is_active_job_state(std::string_view state) {
  // An empty or unknown state also counts as active.
  return state != "Completed" && state != "Failed" && state != "Cancelled";
}

// The pointer dangles once jobs reallocates; null means no such id.
TransferJob* TransferState::find_job(std::uint64_t id) {
  for (auto& job : jobs) {
    if (job.id == id) return &job;
  }
  return nullptr;
}

bool job_overlaps_selection(const TransferJob& job, std::string_view folder, const std::vector<std::string>& names) {
  return paths_overlap(folder, names, job.source_folder, job.names);
}

}  // namespace loomview::file_window

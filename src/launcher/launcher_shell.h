#pragma once

// The shell calls the actions share (an address in the browser, a file with its program, the
// session lock) and the recording of an automatically accepted session.

#include "common/clock.h"
#include "host/recording.h"
#include "launcher/access_settings.h"
#include "platform/shell.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace loomview::launcher {

// Only absolute http and https addresses go to the browser.
void open_in_browser(platform::Shell& shell, std::string_view address);

// Opens the file's canonical path (links followed); a path that does not resolve fails with the
// system's error before anything starts.
void open_with_shell(platform::Shell& shell, const std::filesystem::path& path);

void lock_workstation(platform::Shell& shell);

// "<folder in force>/<requester>_<YYYYMMDD-HHMMSS>Z.avi" at the settings' frame rate, only for an
// automatically accepted session while automatic sessions are recorded.
std::optional<host::RecordingConfig> automatic_recording_config(const std::filesystem::path& data_dir,
                                                                const AccessConfig& settings, bool automatic,
                                                                std::string_view requester_id,
                                                                const Clock& clock = system_clock());

}  // namespace loomview::launcher

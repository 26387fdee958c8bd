/*
 * Thin wrappers that pass launcher requests to the platform shell, plus the decision whether a
 * session gets a recording and where it goes.
 */
#include "launcher/launcher_shell.h"

#include "common/error.h"

#include <system_error>

namespace loomview::launcher {

void open_in_browser(platform::Shell& shell, std::string_view address) { shell.open_url(address); }

void open_with_shell(platform::Shell& shell, const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload does not throw filesystem_error for an unresolvable path, so callers
  // see the failure as the launcher's own Error.
  const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) throw Error(ec.message());
  shell.open_path(canonical);
}

void lock_workstation(platform::Shell& shell) { shell.lock_session(); }

std::optional<host::RecordingConfig> automatic_recording_config(const std::filesystem::path& data_dir,
                                                                const AccessConfig& settings, bool automatic,
                                                                std::string_view requester_id, const Clock& clock) {
  // Both conditions must hold: a session accepted by hand is not recorded here even with the
  // setting on.
  if (!automatic || !settings.record_auto_sessions) return std::nullopt;
  const std::filesystem::path folder = effective_recording_directory(settings, data_dir);
  return host::RecordingConfig{host::recording_path(folder, requester_id, clock.system_now()), settings.recording_fps};
}

}  // namespace loomview::launcher

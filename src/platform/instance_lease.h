#pragma once

// One launcher per data folder. The lease is an exclusive flock on the folder's
// config/launcher.lock; the running launcher also listens on a local socket named after the
// folder's real path, through which a second start asks it to open its page again. Only the lock
// holder unlinks and binds that socket, so a launcher killed without cleaning up blocks no later
// start.

#include "common/file_lock.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace loomview::platform {

inline constexpr std::string_view kLeaseNamePrefix = "Zelvan.Loomview.Legacy.";
inline constexpr std::string_view kReopenRequest = "reopen\n";
inline constexpr std::string_view kCannotCreateLease = "Cannot create application lease";
inline constexpr std::string_view kCannotRegisterWindow = "Cannot register application window";
inline constexpr std::string_view kCannotReopen = "Cannot reopen the running application";
inline constexpr std::string_view kStillStarting = "The application is still starting; retry Open from the tray";

inline constexpr int kReopenTries = 50;
inline constexpr std::chrono::milliseconds kReopenInterval{100};
// A reopen sender must have sent its whole request and closed its end within this time.
inline constexpr std::chrono::milliseconds kReopenReadLimit{1000};

enum class LeaseErrorKind { timed_out };

// kLeaseNamePrefix and 16 lower-case hex digits of SipHash-1-3 (zero key) over the path's bytes,
// as they are, followed by one 0xFF byte.
std::string application_lease_name(std::string_view real_path);

// The per-user folder for the launcher's private files: $XDG_RUNTIME_DIR/loomview, else
// loomview-<uid> in $TMPDIR (when absolute) or /tmp. Created 0700 when missing. Under
// XDG_RUNTIME_DIR a folder that is a link, not ours, or open to anybody else is refused (Error);
// in the shared temporary folder, where anybody may have made the name first, such a folder is
// passed over for a private loomview-<uid>-XXXXXX beside it (the first one still private, else a
// new one by mkdtemp), with one warning per process.
std::filesystem::path application_runtime_folder();

// What keeps a lease (or a registration) alive; released with its last owner.
class LeaseHold {
 public:
  virtual ~LeaseHold() = default;
};

struct ApplicationLease {
  std::string name;
  std::unique_ptr<LeaseHold> hold;
};

// Another process holds the lease of the folder with this name.
struct LeaseHeldElsewhere {
  std::string name;
};

using LeaseResult = std::variant<ApplicationLease, LeaseHeldElsewhere>;

class InstanceLeases {
 public:
  virtual ~InstanceLeases() = default;

  // Creates the data folder (with its parents) and takes its lease without waiting. Throws Error
  // when the folder cannot be made or resolved, or the lock cannot be taken for another reason
  // than another holder.
  virtual LeaseResult acquire_application_lease(const std::filesystem::path& data_dir) = 0;

  // Starts answering reopen requests for the lease: each valid request calls on_reopen once, on a
  // thread of the registration's own (the caller moves the work where it belongs). Registration
  // ends when the returned hold is released. Throws Error kCannotRegisterWindow.
  virtual std::unique_ptr<LeaseHold> register_application_window(const ApplicationLease& lease,
                                                                 std::function<void()> on_reopen) = 0;

  // Asks the holder of the named lease to reopen, trying kReopenTries times kReopenInterval apart
  // while nobody listens yet. Throws Error kCannotReopen (after the tries with the cause
  // kStillStarting of kind timed_out).
  virtual void reopen_running_application(const std::string& name) = 0;
};

// Leases of this machine (flock and a Unix-domain socket in application_runtime_folder()).
InstanceLeases& system_instance_leases();

// The same with other reopen tries, for tests that need not wait five seconds.
std::unique_ptr<InstanceLeases> make_system_instance_leases(int reopen_tries, std::chrono::milliseconds reopen_interval);

}  // namespace loomview::platform

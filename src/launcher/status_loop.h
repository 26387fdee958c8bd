#pragma once

// The launcher worker thread's loop: periodic work against the signaling server and the store,
// then at most one action, carried out by the dispatcher, then the republished sessions and the
// status of a failure. Everything the dispatcher works with between actions is owned here, so
// actions and periodic work never run at the same time.

#include "common/clock.h"
#include "common/error.h"
#include "launcher/access_settings.h"
#include "launcher/action_queue.h"
#include "launcher/action_table.h"
#include "launcher/launcher_backend.h"
#include "launcher/session_limits.h"
#include "launcher/worker_spawn.h"
#include "platform/child_process.h"
#include "platform/shell.h"
#include "signaling/signaling_client.h"
#include "store/local_database.h"
#include "store/session_lease.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loomview::launcher {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kUpdatePeriod{30};
inline constexpr std::chrono::seconds kRegistrationPeriod{15};
inline constexpr std::chrono::seconds kPendingPeriod{2};
inline constexpr std::chrono::seconds kPresencePeriod{60};
inline constexpr std::chrono::seconds kTrackedSessionPeriod{1};
inline constexpr std::chrono::seconds kCommentWatchPeriod{2};
inline constexpr std::chrono::seconds kCommentWatchLife{600};
inline constexpr std::chrono::seconds kReconnectGrace{30};
inline constexpr std::chrono::seconds kActionWait{1};

inline constexpr std::string_view kUpdateRequiredText =
    "Update required. Download the latest Zelvan Loomview to continue.";
inline constexpr std::string_view kUnknownAction = "Unknown launcher action";
inline constexpr std::string_view kConnectedAccessing = "Connected / accessing";

// An accepted request whose host worker has not reported readiness yet.
struct PendingHostDecision {
  std::string session_id;
  std::string access_key;  // a credential
};

// The incoming history row of the running host session.
struct HostSessionRecord {
  std::optional<store::SessionLease> lease;
  store::DeviceId controller_id;
  SteadyTime began;
};

// An incoming session whose controller's comment is still awaited.
struct CommentWatch {
  store::DeviceId device_id;
  std::string history_id;
  std::string session_id;
  SteadyTime added;
  bool store_failed = false;  // storing the comment failed once already (logged)
};

// What the worker thread owns for its whole run; lent to the dispatcher one action at a time.
struct LauncherContext {
  std::shared_ptr<SharedState> shared;
  ActionSender sender;
  ActionReceiver receiver;
  std::filesystem::path data_dir;
  const Clock* clock = &system_clock();
  std::function<std::unique_ptr<platform::Clipboard>()> open_clipboard;
  std::unique_ptr<platform::Clipboard> clipboard;
  platform::MachineIdentity* machine = nullptr;  // none: the real machine
  ActivityReportExporter export_activity_report;  // empty: `analytics` fails
  platform::Shell* shell = nullptr;               // none: the desktop's
  WorkerSpawnOptions worker_spawn;                // which program the workers run

  std::optional<signaling::SignalingClient> client;
  std::optional<Error> client_error;  // why the client could not be opened
  store::LocalStore store;
  AccessConfig access;

  bool update_required = false;
  bool signed_in = false;

  SteadyTime last_update_check{};
  SteadyTime last_registration{};
  SteadyTime last_pending_poll{};
  SteadyTime last_presence_poll{};
  SteadyTime last_tracked_poll{};
  SteadyTime last_comment_watch{};
  std::optional<SteadyTime> first_registration_failure;

  platform::OwnedFd host_worker;  // input pipe of the running host worker
  std::optional<PendingHostDecision> pending_host_decision;
  std::optional<HostSessionRecord> host_session;
  std::optional<std::string> host_signaling_session;
  SessionTable sessions;
  std::map<std::string, std::string> comment_sync;  // history ID -> signaling session ID
  std::vector<CommentWatch> comment_watch;
  // Incoming requests this launcher has answered (accepted or rejected), by signaling session ID:
  // each is decided once, so a request the server still lists is never accepted again. Kept while
  // the server lists them.
  std::set<std::string> decided_requests;

  // The clipboard, opened on first use; throws the opening error.
  platform::Clipboard& desktop_clipboard();
  // The client, or the error with which opening it failed.
  signaling::SignalingClient& signaling();
  platform::Shell& desktop_shell() { return shell ? *shell : platform::system_shell(); }
};

struct ActionContext {
  Action action;
  LauncherContext& launcher;
};

// Runs one action of launcher_action_table() on the worker thread; throws the action's error:
// kUpdateRequiredText while an update is required and the action may not run then,
// kUnknownAction for a name that is not in the table.
void handle_launcher_action(ActionContext& context);

// Copies the access settings into the state's view. Takes the locked state.
void publish_access_settings(LauncherState& state, const AccessSettingsView& view);

// The state's session list from the table, sorted by Device ID, and busy with it.
void publish_sessions(LauncherState& state, const SessionTable& table);

// Opens the client, loads the access settings and the store and fills the state; a store failure
// goes into the status line and the rest stays empty. Starts the loop's timers.
void load_launcher_startup(LauncherContext& context);

enum class PassEnd { idle, action, login_expired, closed };

// One pass. Waits at most `wait` for an action (zero: takes only one already queued).
PassEnd run_status_pass(LauncherContext& context, std::chrono::steady_clock::duration wait);

// Passes until every sender is gone.
void run_launcher_status_loop(LauncherContext& context);

}  // namespace loomview::launcher

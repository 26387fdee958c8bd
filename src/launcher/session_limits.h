#pragma once

// The outgoing sessions the launcher keeps, and what may be added to them: at most four at a
// time, one per Remote ID. Also the Remote ID copy of the page.

#include "platform/child_process.h"
#include "platform/clipboard.h"
#include "store/device_id.h"

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace loomview::launcher {

inline constexpr std::size_t kMaxOutgoingSessions = 4;

inline constexpr std::string_view kSessionStatusWaiting = "Waiting for approval";

struct SessionEntry {
  // The session worker's standard input; empty until the worker runs. Dropping it stops the worker.
  platform::OwnedFd input;
  store::DeviceId device_id;
  std::string status;
};

// Keyed by signaling session ID.
using SessionTable = std::map<std::string, SessionEntry>;

// Throws Error when one more session to remote_id is not allowed. Every entry counts, whatever
// its status, until it is removed.
void check_session_limits(const SessionTable& table, const store::DeviceId& remote_id);

// The checks above, then a new entry "Waiting for approval" without input pipe.
void register_pending_session(SessionTable& table, const std::string& session_id, const store::DeviceId& remote_id);

// Puts the Remote ID in display form on the clipboard; throws Error with the reason. The sign-in
// and the ID are checked before the clipboard is opened (its opening error comes last).
void copy_remote_id(bool signed_in, std::string_view text, const std::function<platform::Clipboard&()>& clipboard);

}  // namespace loomview::launcher

/*
 * Guards the table of outgoing sessions and the copying of a Remote ID, throwing an Error before
 * the table or the clipboard is changed when a rule is broken.
 */
#include "launcher/session_limits.h"

#include "common/error.h"

#include <algorithm>

namespace loomview::launcher {

void check_session_limits(const SessionTable& table, const store::DeviceId& remote_id) {
  // The scan comes first, so with a full table a repeated id is reported as already open or
  // pending and not as the limit.
  for (const auto& [id, entry] : table) {
    if (entry.device_id == remote_id) throw Error("A session to this Remote ID is already open or pending");
  }
  if (table.size() >= kMaxOutgoingSessions) {
    throw Error("The four-session limit has been reached; disconnect one session first");
  }
}

void register_pending_session(SessionTable& table, const std::string& session_id, const store::DeviceId& remote_id) {
  check_session_limits(table, remote_id);
  if (table.contains(session_id)) throw Error("Duplicate connection request");
  table.emplace(session_id, SessionEntry{platform::OwnedFd(), remote_id, std::string(kSessionStatusWaiting)});
}

void copy_remote_id(bool signed_in, std::string_view text, const std::function<platform::Clipboard&()>& clipboard) {
  if (!signed_in) throw Error("Sign in to copy a Remote ID");
  if (text.size() > 32) throw Error("Invalid Remote ID");
  const store::DeviceId id = store::parse_device_id(text);
  const auto& t = id.text();
  if (t.size() != 9 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw Error("Invalid Remote ID");
  }
  // The clipboard is asked for last, so rejected text does not touch it.
  clipboard().write(store::format_device_id(id), false);
}

}  // namespace loomview::launcher

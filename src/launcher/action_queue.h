#pragma once

// What the launcher is asked to do, and the bounded queue through which every sender hands it to
// the launcher worker thread.

#include "common/channel.h"
#include "host/auth.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace loomview::launcher {

struct Action {
  host::HostPolicy policy;
  std::string action;
  std::string id;
  std::string name;
  std::string notes;
  std::string password;
  std::string session_id;
  std::string history_id;
  std::string comment;
  bool enabled = false;
  std::uint8_t fps = 0;
  bool automatic = false;
  std::uint16_t port = 0;
  std::optional<bool> allow_input;
  std::optional<bool> allow_clipboard;
  std::optional<bool> allow_files;
  std::optional<bool> lock_after_session;
};

// An internal action: the name and, where given, its one argument; every other member at its
// default.
Action internal_action(std::string name);

// One JSON object (or the array of the members in declared order); unknown members are skipped.
// Throws the JSON reader's Error, which names the member.
Action parse_action_json(std::string_view body);

inline constexpr std::size_t kActionQueueCapacity = 64;

using ActionSender = Sender<Action>;
using ActionReceiver = Receiver<Action>;

// The queue closes for its receiver once the last sender is dropped.
Channel<Action> make_action_queue();

// Waits for room; false when the queue is closed and the action was dropped.
bool send_launcher_event(const ActionSender& sender, Action action);

// Only if there is room now; the action is moved out only when it was sent.
TrySend try_send_launcher_event(const ActionSender& sender, Action& action);

}  // namespace loomview::launcher

#pragma once

// The one list of the launcher's actions: each name with its handler and who may ask for it. The
// worker's dispatcher and the page server's gate both read it, so a name the page may post always
// has a handler, and the rules for signed-out use and a required update sit beside the name.

#include <span>
#include <string_view>

namespace loomview::launcher {

struct ActionContext;

// Whether a successful handler ends with the refresh (list devices, last connection, revision).
enum class Handled { refresh, done };
using ActionHandler = Handled (*)(ActionContext&);

struct ActionEntry {
  std::string_view name;
  ActionHandler handler;
  bool from_page = false;               // the page may post it while signed in
  bool signed_out = false;              // ... and also while signed out
  bool during_required_update = false;  // it still runs while an update is required
};

// Every action, the internal ones (sent by workers, watchers and the window) included.
std::span<const ActionEntry> launcher_action_table();

// The row of the name, compared exactly; none for a name the launcher does not know.
const ActionEntry* find_launcher_action(std::string_view name);

}  // namespace loomview::launcher

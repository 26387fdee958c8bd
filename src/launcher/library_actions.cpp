/*
 * Carries out the actions on saved devices, history and session comments. Each handler parses the
 * device id, works on the store, and asks for a refresh by its return value; the shared state is
 * locked only where a handler changes it directly. The three comment actions share store_comment
 * and differ only by kind.
 */
#include "common/unicode_text.h"
#include "launcher/launcher_actions.h"
#include "launcher/status_loop_texts.h"
#include "signaling/connection_events.h"
#include "store/library.h"

namespace loomview::launcher {
namespace {

using Lock = std::lock_guard<std::mutex>;

enum class CommentKind { history, comment, skip };

// A skip stores an empty comment whatever text the action carried, and posts that empty text too
// if the session is still mapped. A history edit is never posted and leaves the mapping alone.
Handled store_comment(ActionContext& c, CommentKind kind) {
  LauncherContext& l = c.launcher;
  const store::DeviceId id = store::parse_device_id(c.action.id);
  const std::string& history_id = c.action.history_id;
  const std::string comment = kind == CommentKind::skip ? std::string() : c.action.comment;
  // Stored first: if this throws, the mapping and the shared state are still untouched.
  store::set_history_comment(l.store, id, history_id, comment);
  if (kind != CommentKind::history) {
    const auto mapped = l.comment_sync.find(history_id);
    if (mapped != l.comment_sync.end()) {
      // Copied out because erasing the entry destroys the string it holds.
      const std::string session_id = mapped->second;
      l.comment_sync.erase(mapped);
      // Sent once: a failed post is only logged, the comment stays stored here.
      if (l.client) {
        try {
          signaling::post_connection_comment(*l.client, session_id, text::trim_white_space(comment));
        } catch (const Error& e) {
          append_launcher_log(l.data_dir, "outgoing_comment_sync", e, *l.clock);
        }
      }
    }
  }
  // Locked only after the post, so front ends can read the state while the request is under way.
  Lock lock(l.shared->mutex);
  LauncherState& s = l.shared->state;
  if (kind == CommentKind::history) s.history = store::list_history(l.store, id);
  std::erase_if(s.pending, [&](const store::History& h) { return h.history_id == history_id; });
  return Handled::refresh;
}

}  // namespace

Handled save_action(ActionContext& c) {
  store::save_device(c.launcher.store, store::parse_device_id(c.action.id), c.action.name, c.action.notes, false);
  return Handled::refresh;
}

Handled edit_action(ActionContext& c) {
  store::save_device(c.launcher.store, store::parse_device_id(c.action.id), c.action.name, c.action.notes, true);
  return Handled::refresh;
}

Handled delete_action(ActionContext& c) {
  store::remove_device(c.launcher.store, store::parse_device_id(c.action.id));
  return Handled::refresh;
}

Handled history_action(ActionContext& c) {
  LauncherContext& l = c.launcher;
  std::vector<store::History> rows = store::list_history(l.store, store::parse_device_id(c.action.id));
  // The rows are already read, so the lock covers just the move.
  Lock lock(l.shared->mutex);
  l.shared->state.history = std::move(rows);
  return Handled::refresh;
}

Handled history_comment_action(ActionContext& c) { return store_comment(c, CommentKind::history); }
Handled comment_action(ActionContext& c) { return store_comment(c, CommentKind::comment); }
Handled skip_action(ActionContext& c) { return store_comment(c, CommentKind::skip); }

}  // namespace loomview::launcher

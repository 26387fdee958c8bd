/*
 * Runs the viewer's session as a series of passes, each taking whatever has arrived from the host
 * and the user without waiting for more. A pass decodes video into one picture, settles focus and
 * clipboard state, handles a menu command, sends keyboard and pointer input, and finally draws.
 * The order matters: later steps use the focus state, the pending command and the shared-file list
 * set by earlier ones. Outgoing messages share one channel, and in most places its closing is
 * raised as an Error that leaves the pass.
 */
#include "controller/session_loop.h"

#include "common/error.h"
#include "common/log.h"
#include "controller/menu_model.h"
#include "controller/phone_viewer.h"

#include <type_traits>

namespace loomview::controller {
namespace {

constexpr const char* kChannelClosed = "channel closed";
constexpr const char* kInputClosed = "Input connection closed";

// Drawing modes compared by present. This kStretch is not the menu command of the same name, which
// is written command::kStretch.
enum Mode { kPhone = 0, kStretch = 1, kFitted = 2 };

proto::SessionMessage control(proto::ControlCommand command) { return proto::control_message(command); }

}  // namespace

// window_ refers to the window held by the moved-in parts_, so parts_ must be initialised first.
// The first frame becomes the picture before any pass, giving pointer mapping and drawing a size
// to work with.
SessionLoop::SessionLoop(SessionLoopParts parts, const capture::CapturedFrame& first_frame,
                         std::optional<PixelSize> primary_display)
    : parts_(std::move(parts)), window_(*parts_.window) {
  files_enabled_ = parts_.grants.files;
  window_.set_files_menu(build_viewer_files_menu(files_enabled_, parts_.grants.file_browser, {}));
  validate_remote_frame(first_frame, picture_);
  ++picture_version_;
  tracker_ = new_mouse_tracker(parts_.grants.precise_scroll);
  // The result of this send is ignored, so a closed channel does not fail construction; a later
  // send_or will report it.
  if (primary_display) {
    auto message = control(proto::ChangeResolution);
    message.mutable_control()->set_target_width(primary_display->width);
    message.mutable_control()->set_target_height(primary_display->height);
    (void)parts_.outgoing.send(std::move(message));
  }
}

void SessionLoop::send_or(proto::SessionMessage message, const char* error_text) {
  if (!parts_.outgoing.send(std::move(message))) throw Error(error_text);
}

void SessionLoop::send_input(const std::vector<proto::InputEvent>& events, const char* error_text) {
  for (const auto& e : events) send_or(proto::wrap_input_event(e), error_text);
}

void SessionLoop::take_screen_packets() {
  // Packets that an earlier pass took while testing for closure go first, ahead of newer ones,
  // because deltas depend on the order. The clear puts the moved-from vector into a known empty
  // state.
  std::vector<proto::VideoPacket> packets = std::move(held_packets_);
  held_packets_.clear();
  while (auto packet = parts_.video.try_receive()) packets.push_back(std::move(*packet));
  for (const auto& packet : packets) {
    const capture::CapturedFrame* frame = nullptr;
    try {
      frame = &parts_.decoder.apply(packet);
    } catch (const Error&) {
      continue;  // a packet that does not decode is dropped
    }
    try {
      const bool same_size = picture_.width == frame->width && picture_.height == frame->height;
      // A change of size replaces the whole picture even without a keyframe, as rectangles can
      // only be copied between frames of equal size.
      if (packet.is_keyframe() || !same_size) {
        validate_remote_frame(*frame, picture_);
        // The version is what tells present that there is something new to draw. It is raised
        // after the copy, so a frame that fails validation does not count as a change.
        ++picture_version_;
      } else if (packet.dirty_rects_size() > 0 && !packet.data().empty()) {
        // The decoder checked the rectangles against this size.
        for (const auto& r : packet.dirty_rects()) update_remote_rect(*frame, r.x(), r.y(), r.width(), r.height(), picture_);
        ++picture_version_;
      }
      // A delta without data changed nothing: there is nothing new to show.
    } catch (const Error& e) {
      log::warn(kViewerLogTarget, "Ignoring invalid remote frame: {}", e.what());
    }
  }
}

void SessionLoop::update_clipboard_state() {
  // The later steps for host messages, keyboard and pointer rely on this value, so it has to be
  // refreshed before them.
  window_active_ = window_.is_open() && window_.is_active();
  const bool wanted = window_active_ && parts_.grants.clipboard;
  // The shared focus flag is stored on every pass, whereas the commands below go out only when the
  // state flips.
  if (parts_.clipboard_focus) parts_.clipboard_focus->store(wanted);
  if (wanted == clipboard_active_) return;
  clipboard_active_ = wanted;
  // Both ends are switched together: the local clipboard worker, if there is one, and then the
  // host.
  if (parts_.clipboard) clipboard::send_clipboard_command(parts_.clipboard, clipboard::SetSync{wanted});
  send_or(control(wanted ? proto::EnableClipboardSync : proto::DisableClipboardSync), kChannelClosed);
}

void SessionLoop::handle_event(const transport::SessionEvent& event) {
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, proto::ControlMessage>) {
          const auto command = proto::control_command(m);
          if (command == proto::SecureAttentionStatus || command == proto::WindowsSigninStatus ||
              command == proto::MoveToConsoleStatus) {
            // A status counts only while an action started here awaits its answer. Unrequested or
            // repeated replies are dropped without a box.
            if (!host_action_pending_) return;
            host_action_pending_ = false;
            if (auto title = host_action_reply_title(m)) window_.show_information(*title, m.message());
          } else if (command == proto::ClipboardStatus) {
            log::warn("loomview_cli", "Remote clipboard: {}", m.message());
          }
        } else if constexpr (std::is_same_v<T, proto::ClipboardMessage>) {
          // Host clipboard content is applied only while the viewer is in front, even if the host
          // sends some after focus was lost.
          if (parts_.grants.clipboard && window_active_ && parts_.clipboard) {
            clipboard::send_clipboard_command(parts_.clipboard, clipboard::Apply{m});
          }
        } else {
          if (parts_.file_session) files::queue_file_command(*parts_.file_session, m);
        }
      },
      event);
}

// Repeats the grant checks itself rather than relying on the menu having disabled the item. A
// missing host capability is explained in a box instead of being sent as a request.
void SessionLoop::run_host_action(int command_id) {
  const auto& g = parts_.grants;
  if (command_id == command::kCtrlAltDel) {
    if (!g.keyboard || g.view_only) return;
    // Pointer buttons are let go before the host switches screens; pass has already released the
    // keys by the time it calls this.
    send_input(mouse_events_from_state(tracker_, std::nullopt, {}, std::nullopt), kChannelClosed);
    if (g.secure_attention) {
      send_or(control(proto::SendSecureAttention), kChannelClosed);
      // Set only after the send succeeded. The reply is picked up in a later pass, because host
      // messages are read before host actions.
      host_action_pending_ = true;
    } else {
      window_.show_information(kCtrlAltDelUnavailableTitle, kCtrlAltDelUnavailableText);
    }
  } else if (command_id == command::kMoveToConsole) {
    if (!g.keyboard || !g.mouse || g.view_only) return;
    if (g.windows_signin) {
      if (window_.ask_yes_no(kMoveToConsoleTitle, kMoveToConsoleQuestion)) {
        send_or(control(proto::MoveToConsole), kChannelClosed);
        host_action_pending_ = true;
      }
    } else {
      window_.show_information(kMoveToConsoleTitle, kMoveToConsoleUnavailableText);
    }
  }
}

// The loop stands still while a dialog is open, so a key or button reported as down would stay
// down on the host. Passing no position makes the tracker release its buttons and disarm them, so
// one still held is not reported again until it has been seen up.
void SessionLoop::release_before_dialog() {
  send_input(release_all_keys(pressed_), kChannelClosed);
  send_input(mouse_events_from_state(tracker_, std::nullopt, {}, std::nullopt), kChannelClosed);
}

void SessionLoop::discard_input_gathered_meanwhile() {
  // Typing in a picker never reaches the host.
  if (!parts_.keys) return;
  (void)parts_.keys->take_key_records();
  (void)parts_.keys->take_wheel_delta();
}

void SessionLoop::run_files_command(int command_id) {
  auto& f = parts_.files;
  auto queue = [&](files::FileCommand c) {
    if (f.queue) f.queue(std::move(c));
  };
  switch (command_id) {
    case command::kOpenFileManager: {
      release_before_dialog();
      // The file manager is started on first use and kept, so choosing the command again reopens
      // the same one. If starting fails file_window_ stays empty and the next attempt starts over.
      if (!file_window_) {
        try {
          if (!f.start_file_manager) throw Error("File transfer is not available");
          file_window_ = f.start_file_manager();
        } catch (const Error& e) {
          window_.show_information(kCannotOpenFileManagerTitle, e.message());
          return;
        }
      }
      try {
        file_window_->open_file_window();
      } catch (const Error& e) {
        window_.show_information(kCannotOpenFileWindowTitle, e.message());
      }
      return;
    }
    case command::kSendFile: {
      release_before_dialog();
      auto chosen = window_.choose_file(kSendFilePickerTitle);
      // A cancelled picker queues nothing, but the input gathered while it was open is still
      // discarded.
      if (chosen) queue(files::command::SendFile{*chosen});
      discard_input_gathered_meanwhile();
      return;
    }
    case command::kChooseReceiveFolder: {
      release_before_dialog();
      auto chosen = window_.choose_folder(kReceiveFolderPickerTitle);
      if (chosen) queue(files::command::SetReceiveFolder{*chosen});
      discard_input_gathered_meanwhile();
      return;
    }
    case command::kRefreshSharedFiles:
      queue(files::command::ListSharedFiles{});
      return;
    case command::kCancelTransfer:
      queue(files::command::Cancel{});
      return;
    default:
      break;
  }
  if (command_id >= command::kDownloadBase) {
    // Undoes the numbering used by the menu: command 1001 is index 1. The bounds check covers a
    // command chosen from a list that no longer has that many files.
    const auto index = static_cast<std::size_t>(command_id - command::kDownloadBase);
    if (index < shared_files_.size()) queue(files::command::RequestSharedFile{shared_files_[index].name()});
  }
}

void SessionLoop::take_shared_files() {
  // The callback is optional and may have no update, in which case the present list and menu stay.
  if (!parts_.files.take_update) return;
  auto update = parts_.files.take_update();
  if (!update) return;
  shared_files_ = std::move(*update);
  // The menu is rebuilt together with the list, since download commands are indexes into it.
  // Passing true is right only because pass calls this under the file grant.
  window_.set_files_menu(build_viewer_files_menu(true, parts_.grants.file_browser, shared_files_));
}

void SessionLoop::close_file_window() {
  if (file_window_) file_window_->close_file_window();
  file_window_.reset();
}

// Must choose the same layout as present, or clicks would land beside what is shown. An empty
// result means the point is outside the picture, which the tracker treats as the pointer having
// left.
std::optional<NormalisedPoint> SessionLoop::map_pointer(WindowPoint p) const {
  const auto client = window_.client_size();
  if (parts_.phone_layout) {
    return window_point_to_phone_screen(p.x, p.y, client.width, client.height, picture_.width, picture_.height);
  }
  if (stretch_to_fill_) return window_point_to_stretched(p.x, p.y, client.width, client.height);
  return window_point_to_remote(p.x, p.y, client.width, client.height, picture_.width, picture_.height);
}

void SessionLoop::present() {
  const auto client = window_.client_size();
  const bool empty_client = client.width == 0 || client.height == 0;
  // Stretching to an empty client area is impossible, so a minimised window falls back to the
  // fitted mode. The phone layout takes precedence over stretching.
  const int mode = parts_.phone_layout ? kPhone : (stretch_to_fill_ && !empty_client) ? kStretch : kFitted;
  // Everything that decides the drawn image: picture version, client size and mode. If none has
  // changed, a refresh is enough and the resampling is skipped.
  const Shown now{picture_version_, client, mode};
  const bool changed = !shown_ || !(*shown_ == now);
  // shown_ is left alone here, so a window restored to its old size with the same picture needs
  // only a refresh.
  if (mode == kPhone && empty_client) {
    window_.refresh();
    return;
  }
  if (!changed) {
    window_.refresh();
    return;
  }
  if (mode == kPhone) {
    render_phone_view(picture_.pixels, picture_.width, picture_.height, client.width, client.height, client_buffer_);
    window_.present_client_buffer(client_buffer_, client);
  } else if (mode == kStretch) {
    resample_nearest(picture_.pixels, picture_.width, picture_.height, client.width, client.height, client_buffer_);
    window_.present_client_buffer(client_buffer_, client);
  } else {
    window_.present_fitted(picture_);
  }
  shown_ = now;
}

// One round of the session. The returns of ended do not release held keys or buttons; that is left
// to release_everything, which pass does not call. An Error from a closed channel leaves through
// the caller.
PassOutcome SessionLoop::pass() {
  // 1. A closed window, or a stop from outside, ends the session.
  if (!window_.is_open() || (parts_.stop && parts_.stop->fired())) return PassOutcome::ended;
  // 2. Screen packets.
  take_screen_packets();
  // 3. Clipboard state.
  update_clipboard_state();
  // 4. Local keys, full screen and stretching.
  auto records = parts_.keys ? parts_.keys->take_key_records() : std::vector<RawKeyRecord>{};
  // At most one command is taken per pass, and it influences several of the steps below.
  const std::optional<int> pending = window_.take_command();
  const bool was_fullscreen = window_.fullscreen();
  bool toggle = take_local_keys(records, was_fullscreen);
  // Assigned rather than flipped, so a local key and the menu command in the same pass toggle once
  // instead of cancelling out.
  if (pending == command::kFullscreen) toggle = true;
  if (pending == command::kStretch && !parts_.phone_layout) stretch_to_fill_ = !stretch_to_fill_;
  if (toggle) window_.toggle_fullscreen();
  const bool fullscreen_toggled = toggle;
  // 5. Disconnect and the Files commands.
  if (pending == command::kDisconnect) return PassOutcome::ended;
  // May block in a picker. The grant is checked here because run_files_command does not check it.
  if (pending && is_files_command(*pending) && parts_.grants.files) run_files_command(*pending);
  // 6. The host's shared-file list.
  if (parts_.grants.files) take_shared_files();
  // 7. The host's other messages.
  while (auto event = parts_.events.try_receive()) handle_event(*event);
  // 8. Keyboard.
  const auto& g = parts_.grants;
  const bool keyboard_active = g.control && window_active_ && g.keyboard;
  std::vector<proto::InputEvent> key_events;
  // A command or a full-screen switch releases everything held, and this pass's key records are
  // not translated. The combination is appended after the releases, so keys the user still holds
  // do not become part of it.
  if (pending || fullscreen_toggled) {
    key_events = release_all_keys(pressed_);
    if (keyboard_active && pending) {
      const auto combination = key_combination_for(*pending);
      if (!combination.empty()) {
        auto combo = send_key_combination(pressed_, combination);
        key_events.insert(key_events.end(), combo.begin(), combo.end());
      }
    }
  } else {
    key_events = translate_key_records(pressed_, keyboard_active, records);
  }
  send_input(key_events, kInputClosed);
  // 9. Host actions.
  if (pending) run_host_action(*pending);
  // 10. Pointer.
  std::optional<NormalisedPoint> position;
  // During a full-screen switch the position stays empty, so buttons are released rather than
  // mapped through a layout that is just changing.
  if (g.control && window_active_ && g.mouse && !fullscreen_toggled) {
    if (auto point = window_.pointer_position()) position = map_pointer(*point);
  }
  const MouseButtons buttons = window_.mouse_buttons();
  std::optional<WheelDelta> wheel;
  // Taken on every pass, even when the pointer is elsewhere, so that old wheel movement does not
  // pile up and arrive later as one jump.
  if (parts_.keys) wheel = parts_.keys->take_wheel_delta();
  if (pending) wheel.reset();
  send_input(mouse_events_from_state(tracker_, position, buttons, wheel), kInputClosed);
  // 11. The reader has ended once the screen channel has no sender and nothing queued.
  bool video_closed = false;
  // Testing for closure can yield a real packet, which is held for the next pass; dropping it
  // would break the deltas that follow. The session ends only when nothing is queued and the
  // channel is closed.
  if (auto packet = parts_.video.try_receive(&video_closed)) {
    held_packets_.push_back(std::move(*packet));
  } else if (video_closed) {
    return PassOutcome::ended;
  }
  // 12. A File Transfer window that the user has closed is forgotten.
  if (parts_.grants.files && file_window_) file_window_->release_file_window();
  // 13. Present.
  present();
  return PassOutcome::running;
}

// Lets go of all keys and pointer buttons the host believes are down. Unlike send_input it stops
// quietly at the first failed send, as a closed channel is to be expected when a session ends.
void SessionLoop::release_everything() {
  auto events = release_all_keys(pressed_);
  auto pointer = mouse_events_from_state(tracker_, std::nullopt, {}, std::nullopt);
  events.insert(events.end(), pointer.begin(), pointer.end());
  for (const auto& e : events) {
    if (!parts_.outgoing.send(proto::wrap_input_event(e))) break;
  }
}

}  // namespace loomview::controller

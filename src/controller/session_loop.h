#pragma once

// One viewer session's loop: each pass shows the newest screen packets, keeps the clipboard state,
// handles the local keys and menu commands, the host's messages, keyboard and pointer input, and
// presents the picture. It runs on the window's thread and never waits except for channel space.

#include "clipboard/clipboard_worker.h"
#include "codec/screen_codec.h"
#include "common/channel.h"
#include "common/one_shot.h"
#include "controller/keyboard_capture.h"
#include "controller/keyboard_events.h"
#include "controller/pointer_input.h"
#include "controller/session_grants.h"
#include "controller/viewer_window.h"
#include "files/file_session.h"
#include "files/file_window_handle.h"
#include "proto/session_message.h"
#include "transport/frame_pumps.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace loomview::controller {

inline constexpr const char* kViewerLogTarget = "loomview_cli::viewer_window";

// What the Files commands reach: the file session's command queue, its shared-file list and the
// start of the file-manager server (which throws Error).
struct FilesMenuParts {
  std::function<void(files::FileCommand)> queue;
  std::function<std::optional<std::vector<proto::FileEntry>>()> take_update;
  std::function<std::unique_ptr<files::FileWindowHandle>()> start_file_manager;
};

struct SessionLoopParts {
  SessionGrants grants;
  bool phone_layout = false;
  ViewerWindow* window = nullptr;
  KeyCapturePtr keys;
  Sender<proto::SessionMessage> outgoing;
  Receiver<proto::VideoPacket> video;
  Receiver<transport::SessionEvent> events;
  clipboard::ClipboardWorker clipboard;
  clipboard::ClipboardFocus clipboard_focus;
  // Takes the host's file messages.
  files::FileSessionPtr file_session;
  FilesMenuParts files;
  codec::ScreenDecoder decoder;  // holds the first packet
  // Ends the session at the next pass, as Disconnect does.
  std::optional<OneShot> stop;
};

enum class PassOutcome { running, ended };

class SessionLoop {
 public:
  // Accepts the first decoded frame (its refusal is the session's error), builds the Files menu
  // and asks the host for the local display size when there is one.
  SessionLoop(SessionLoopParts parts, const capture::CapturedFrame& first_frame,
              std::optional<PixelSize> primary_display);

  // One pass. Throws Error when the session ends with an error.
  PassOutcome pass();

  // The end of the session: the host is told to release every key and button (failures ignored).
  void release_everything();
  // The end of the session: the File Transfer window and the file-manager server go.
  void close_file_window();

  const RemotePicture& picture() const { return picture_; }
  bool stretch_to_fill() const { return stretch_to_fill_; }
  bool files_enabled() const { return files_enabled_; }
  const PressedKeys& pressed_keys() const { return pressed_; }

 private:
  void take_screen_packets();
  void update_clipboard_state();
  void handle_event(const transport::SessionEvent& event);
  void run_host_action(int command_id);
  void run_files_command(int command_id);
  void release_before_dialog();
  void discard_input_gathered_meanwhile();
  void take_shared_files();
  void present();
  std::optional<NormalisedPoint> map_pointer(WindowPoint point) const;

  void send_or(proto::SessionMessage message, const char* error_text);
  void send_input(const std::vector<proto::InputEvent>& events, const char* error_text);

  SessionLoopParts parts_;
  ViewerWindow& window_;
  RemotePicture picture_;
  std::uint64_t picture_version_ = 0;
  PressedKeys pressed_;
  MouseTracker tracker_;
  bool stretch_to_fill_ = false;
  bool files_enabled_ = false;
  bool window_active_ = false;
  bool clipboard_active_ = false;
  bool host_action_pending_ = false;
  std::vector<proto::VideoPacket> held_packets_;
  std::vector<proto::FileEntry> shared_files_;
  std::unique_ptr<files::FileWindowHandle> file_window_;  // taken while looking for the reader's end

  // What the last presentation showed, to rebuild the client buffer only when it changed.
  struct Shown {
    std::uint64_t version = 0;
    PixelSize client;
    int mode = -1;
    bool operator==(const Shown&) const = default;
  };
  std::optional<Shown> shown_;
  std::vector<std::uint32_t> client_buffer_;
};

}  // namespace loomview::controller

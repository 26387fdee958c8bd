#pragma once

// The viewer's part on the main thread: the toolkit application, the window with its menus and
// keyboard capture, the clipboard worker, the file session, the reader task and the session loop
// driven by a timer.

#include "codec/screen_codec.h"
#include "common/channel.h"
#include "common/one_shot.h"
#include "controller/session_grants.h"
#include "files/file_transfer_options.h"
#include "proto/session_message.h"
#include "transport/frame_stream.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <string>

namespace loomview::controller {

inline constexpr const char* kViewerLabelEnv = "LOOMVIEW_VIEWER_LABEL";
inline constexpr const char* kRemotePlatformEnv = "ZELVAN_REMOTE_DEVICE_PLATFORM";
inline constexpr const char* kPhonePlatform = "android";

struct ViewerWindowSetup {
  std::string address;
  SessionGrants grants;
  codec::ScreenDecoder decoder;  // holds the first packet
  capture::CapturedFrame first_frame;
  transport::StreamPtr stream;  // the read half, for the reader task
  boost::asio::any_io_executor executor;
  Sender<proto::SessionMessage> outgoing;
  files::FileTransferOptions file_transfer;  // adjusted to the grants
  std::optional<std::string> route_label;
  std::optional<OneShot> stop;  // ends the window's loop as Disconnect does
  std::chrono::milliseconds pass_interval{16};
};

struct ViewerWindowResult {
  bool remote_closed = false;
  std::exception_ptr error;
  // Fires when the reader task has ended (at once when it never started); it holds the stream.
  OneShot reader_done;
};

// Runs on the main thread until the session ends; the releases of every key and button are queued
// before it returns. Never throws: an error is returned.
ViewerWindowResult run_viewer_window(ViewerWindowSetup setup);

// The task until it ends or stop fires (then it is cancelled); errors of the task are swallowed.
// Runs on a strand of its own, so that the task's end and the stop never cancel each other from
// two threads at once.
boost::asio::awaitable<void> run_stoppable(boost::asio::awaitable<void> task, OneShot stop);

}  // namespace loomview::controller

#pragma once

#include "capture/captured_frame.h"
#include "common/one_shot.h"
#include "files/file_transfer_options.h"

#include "transport/tls_config.h"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace loomview::controller {

inline constexpr const char* kDefaultConnectAddress = "127.0.0.1:9000";

// Deadlines of the connection steps; tests shorten them.
struct ControllerDeadlines {
  std::chrono::steady_clock::duration connect = std::chrono::seconds(15);
  std::chrono::steady_clock::duration tls = std::chrono::seconds(20);
  std::chrono::steady_clock::duration first_message = std::chrono::seconds(20);
  std::chrono::steady_clock::duration auth_result = std::chrono::seconds(20);
  std::chrono::steady_clock::duration first_frame = std::chrono::seconds(30);
};

// The input of one controller session.
struct ControllerOptions {
  std::string address;                                         // host:port
  transport::ClientConfig tls;                                 // pinned host certificate, or plain TCP
  std::optional<std::string> password;
  bool headless = false;
  std::optional<std::uint64_t> max_frames;                     // headless only
  bool control = false;                                        // kept for callers; not consulted
  files::FileTransferOptions file_transfer;
  std::optional<std::string> route_label;                      // the viewer menu's "Connection: " entry
  std::function<void()> on_authenticated;                      // runs once on a blocking thread; throws on failure
  ControllerDeadlines deadlines;
  // The address to connect from; a local bridge in front of a route takes only this peer.
  std::optional<boost::asio::ip::tcp::endpoint> local_address;
  // Headless only: sees each decoded picture; the reference lasts until the next one.
  std::function<void(const capture::CapturedFrame&)> on_frame;
  // The viewer only: when it fires, the session ends as the viewer's own Disconnect ends it. A step
  // still connecting, authenticating or waiting for the first picture is dropped; a window ends
  // at its next pass, its keys and buttons released. The session then ends without an error.
  std::optional<OneShot> stop;
  // Viewer only: the longest wait between two passes of the window loop. Tests lengthen it to see
  // that input, screen packets and the reader's end each end the wait.
  std::chrono::milliseconds pass_interval{16};
};

std::string default_connect_address(const std::optional<std::string>& address);

}  // namespace loomview::controller

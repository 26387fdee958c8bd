#pragma once

#include "files/file_transfer_options.h"

#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace loomview::controller {

inline constexpr const char* kDefaultConnectAddress = "127.0.0.1:9000";

// The input of one controller session.
struct ControllerOptions {
  std::string address;                                         // host:port
  std::shared_ptr<boost::asio::ssl::context> tls;              // pinned host certificate, or plain TCP
  std::optional<std::string> password;
  bool headless = false;
  std::optional<std::uint64_t> max_frames;                     // headless only
  bool control = false;                                        // kept for callers; not consulted
  files::FileTransferOptions file_transfer;
  std::function<void()> on_authenticated;                      // runs once on a blocking thread; throws on failure
};

std::string default_connect_address(const std::optional<std::string>& address);

}  // namespace loomview::controller

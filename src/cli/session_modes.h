#pragma once

// The two session modes of the command line: their options as filled from the parsed arguments,
// and the session entries they hand those options to.

#include "cli/cli_args.h"
#include "files/file_transfer_options.h"
#include "transport/tls_config.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace loomview::cli {

inline constexpr const char* kDefaultConnectAddress = "127.0.0.1:9000";

// Read for the password of `host` and `controller` when -p is absent, so that scripts need not put
// it on a command line that other local users can read. An empty value counts as absent.
inline constexpr const char* kPasswordEnv = "LOOMVIEW_PASSWORD";

struct HostOptions {
  std::string bind;
  std::optional<std::string> password;
  bool view_only = false;
  bool disable_keyboard = false;
  bool disable_mouse = false;
  bool disable_clipboard = false;
  bool synthetic = false;
  std::uint64_t width = 1280;
  std::uint64_t height = 720;
  files::FileTransferOptions file_transfer;
};

struct ControllerOptions {
  std::string address;
  transport::ClientConfig tls;  // null: plain TCP
  std::optional<std::string> password;
  bool headless = false;
  std::optional<std::uint64_t> max_frames;
  bool control = false;
  files::FileTransferOptions file_transfer;
  std::function<void()> on_authenticated;  // runs once on a blocking thread once admitted; throws to fail
};

// The given password, else a non-empty kPasswordEnv.
std::optional<std::string> password_or_environment(const std::optional<std::string>& given);

// Everything of the host fields except TLS, which the mode loads from the data directory.
HostOptions host_options_from(const Host& fields);
// Everything of the controller fields except the address and TLS, which need files or the network.
ControllerOptions controller_options_from(const Controller& fields);

// Serves controllers on the bound listener until the host loop ends.
boost::asio::awaitable<void> run_host(boost::asio::ip::tcp::acceptor listener, HostOptions options,
                                      transport::ServerConfig tls);
// One controller session to options.address.
boost::asio::awaitable<void> run_controller(ControllerOptions options);
// The controller session to a device named by its ID (resolved and recorded in the local store).
boost::asio::awaitable<void> run_device_controller(ControllerOptions options, Controller fields,
                                                   std::optional<std::filesystem::path> data_dir);

}  // namespace loomview::cli

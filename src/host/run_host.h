#pragma once

// The command-line host's accept loop: every accepted connection runs as a task of its own (the
// TLS handshake when the host has TLS, then the host session), so any number of controllers may
// be connected at once and a failing connection never ends the loop.

#include "files/file_transfer_options.h"
#include "host/auth.h"
#include "host/host_session.h"
#include "transport/tls_config.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace loomview::host {

// Connections that have not yet proved the password (TLS handshake included) are refused beyond
// this many at once, so that unauthenticated peers cannot tie up the host's memory and hashing.
inline constexpr std::size_t kMaxUnauthenticatedConnections = 16;
inline constexpr std::string_view kHostPasswordRequired = "A host password is required (use -p or LOOMVIEW_PASSWORD)";

struct HostRunOptions {
  transport::ServerConfig tls;  // none: plain TCP
  std::optional<std::string> password;
  HostPolicy policy;
  bool synthetic = false;
  std::uint64_t width = 1280;
  std::uint64_t height = 720;
  files::FileTransferOptions file_transfer;
};

// Serves controllers on the bound listener until accepting fails, then fails with that error
// (after cancelling every running connection). Never ends successfully. Fails at once, before
// anything is logged, without a password or with an empty one.
boost::asio::awaitable<void> run_host(boost::asio::ip::tcp::acceptor listener, HostRunOptions options,
                                      HostSessionServices services = HostSessionServices::defaults());

// "address:port", IPv6 addresses in brackets.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace loomview::host

#pragma once

// The command-line host's accept loop: every accepted connection runs as a task of its own (the
// TLS handshake when the host has TLS, then the host session), so any number of controllers may
// be connected at once and a failing connection never ends the loop.

#include "common/clock.h"
#include "files/file_transfer_options.h"
#include "host/auth.h"
#include "host/host_session.h"
#include "transport/tls_config.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace loomview::host {

// Connections that have not yet proved the password (TLS handshake included) number at most this
// many at once, so that unauthenticated peers cannot tie up the host's memory and hashing. Beyond
// it a new connection takes the place of one still waiting on its peer (the longest waiting of the
// address holding the most places), so that idle peers cannot keep a rightful controller out.
inline constexpr std::size_t kMaxUnauthenticatedConnections = 16;
// Of those, one address may hold only this many; a further one from it is refused.
inline constexpr std::size_t kMaxUnauthenticatedPerAddress = 4;
inline constexpr std::string_view kHostPasswordRequired = "A host password is required (use -p or LOOMVIEW_PASSWORD)";

// Lets a log line about an address through at most once a minute, so that a flood of refused
// connections does not flood the log. Remembers at most kMaxAddresses addresses at once; beyond
// them, new addresses stay unlogged until older ones have aged out. Thread-safe.
class PerAddressLogGate {
 public:
  static constexpr std::chrono::seconds kInterval{60};
  static constexpr std::size_t kMaxAddresses = 1024;

  explicit PerAddressLogGate(const Clock& clock = system_clock()) : clock_(clock) {}
  bool allow(const std::string& address);

 private:
  const Clock& clock_;
  std::mutex mutex_;  // guards last_
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_;
};

// The same for lines about connections that may come by the thousand: lets one a minute through
// per address and counts those it holds back, so that the next one let through can say how many
// there were. Beyond kMaxAddresses addresses at once, new ones are held back uncounted. Thread-safe.
class CountingLogGate {
 public:
  static constexpr std::chrono::seconds kInterval{60};
  static constexpr std::size_t kMaxAddresses = 1024;

  explicit CountingLogGate(const Clock& clock = system_clock()) : clock_(clock) {}
  // None: held back (and counted). Otherwise the line goes out, and this many were held back since
  // the last one that did.
  std::optional<std::uint64_t> pass(const std::string& address);
  // A line held back was written after all.
  void uncount(const std::string& address);

 private:
  struct Seen {
    std::chrono::steady_clock::time_point last;
    std::uint64_t held = 0;
  };
  const Clock& clock_;
  std::mutex mutex_;  // guards seen_
  std::unordered_map<std::string, Seen> seen_;
};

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

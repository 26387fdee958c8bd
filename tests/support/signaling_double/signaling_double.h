#pragma once

// A stand-in for the signaling server, written from what the client relies on: one request, one
// reply, on loopback, over HTTP or HTTPS. It runs on a thread of its own and records every /api/
// request (raw target, header lines as received, body).
//
// Every /api/ request is checked in this order: an X-Device-Token of 64 lower-case hexadecimal
// digits (else 400), a `token` in the query or body equal to it (else 403), a known bearer session
// when Authorization is sent (else 401), the update refusal when switched on (426 {"update":N}),
// then the route's method and body keys and types (else 405 or 400). GET /api/client/update answers
// the notice (`{}` at first).
//
// Accounts and devices: double_accounts.h; connection pairing: double_connections.h.
//
// Controls (never recorded), also reachable over HTTP for a standalone double:
//   POST /__double/update   {"notice":{...},"refuse":bool}
//   POST /__double/fault    {"path":"/api/x"|"*","fault":NAME,"ms":N,"status":N,"body":"..","count":N}
//   GET  /__double/requests
// Faults: drop, silence, delay (ms), 5xx, malformed, oversize (status, default 200), status
// (status, body), slow-body (ms), close-mid, non-utf8 (status, default 400), huge-head (a 200
// with a 2 MiB header line), cut-head (a status line and one header, then the end), none (clears the
// path's faults, or all of them for "*"). Without count a fault stays until cleared.
// The relay on /api/connections/tunnel, its faults and its cut: double_relay.h.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace loomview::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::string> header_lines;  // "name: value", names as the client wrote them
  std::string body;
  // For a binary message on the relay tunnel (method "BINARY"): its size.
  std::size_t message_bytes = 0;
};

struct DoubleFault {
  std::string path = "*";
  std::string fault;
  int ms = 0;
  int status = 0;
  std::string body;
  std::optional<int> count;
};

struct DoubleTls {
  std::filesystem::path cert;
  std::filesystem::path key;
};

struct DoubleOptions {
  std::string bind = "127.0.0.1";
  std::uint16_t port = 0;
  std::optional<DoubleTls> tls;
  // Every one-time code is this one (else six random digits).
  std::optional<std::string> otp;
  // A connection request waiting longer than this reads as TIMEOUT.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};
  // Accepted sessions offer the relay under TLS unless this is set.
  bool no_relay = false;
  // Accounts, sign-in sessions, devices and connection sessions are read from this file at start
  // and written to it after every request, so a double killed and started again knows them.
  std::optional<std::filesystem::path> state_file;
};

// "delay:250", "status:409:Busy", "oversize", ... as the standalone double's --fault takes them.
DoubleFault parse_fault_option(const std::string& text);

class SignalingDouble {
 public:
  explicit SignalingDouble(DoubleOptions options = {});
  ~SignalingDouble();
  SignalingDouble(const SignalingDouble&) = delete;
  SignalingDouble& operator=(const SignalingDouble&) = delete;

  // "http://127.0.0.1:PORT", "https://[::1]:PORT", ...
  std::string origin() const;
  std::uint16_t port() const;

  // The notice of GET /api/client/update (a JSON object text) and whether every /api/ request is
  // refused with 426 {"update": notice}.
  void set_update(std::string notice_json, bool refuse);
  void add_fault(DoubleFault fault);
  void clear_faults();

  // Bearer sessions that the double accepts.
  void add_session(const std::string& session_token);
  void revoke_session(const std::string& session_token);

  std::vector<RecordedRequest> requests() const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace loomview::testing

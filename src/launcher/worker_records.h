#pragma once

// The four records that cross a worker's pipes: the session worker's request and outcome, the
// host worker's request and its readiness report. Keys are snake_case; the writers make compact
// JSON in declared order; the readers take an object (keys in any order, unknown keys skipped) or
// the array of the values in declared order, where a missing tail of optional values defaults.
//
// Requests carry the access key (`password`), the expected route proof (`direct_proof`) and the
// relay token: they go only to the worker's standard input, and no formatter here prints them.

#include "host/auth.h"
#include "host/recording.h"
#include "signaling/connection_events.h"
#include "signaling/connections.h"
#include "store/records.h"

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace loomview::launcher {

struct WorkerRequest {
  std::optional<signaling::DirectOffer> direct;
  std::optional<signaling::RelayCredentials> relay;
  std::string certificate;  // the host's DER certificate as hexadecimal text
  bool secure = false;
  std::filesystem::path root;
  std::string id;
  std::string endpoint;
  std::string password;
  std::string session_id;
  std::string account_name;
  std::string account_email;

  friend bool operator==(const WorkerRequest&, const WorkerRequest&) = default;
};

struct HostRequest {
  std::optional<std::string> direct_proof;
  std::optional<signaling::RelayCredentials> relay;
  host::HostPolicy policy;
  std::optional<std::filesystem::path> tls_directory;
  std::string bind;
  std::string password;
  bool attended_once = false;
  std::optional<host::RecordingConfig> recording;
};

bool operator==(const HostRequest& a, const HostRequest& b);

struct HostReady {
  std::string endpoint;
  std::optional<signaling::DirectOffer> direct;

  friend bool operator==(const HostReady&, const HostReady&) = default;
};

struct Outcome {
  std::optional<store::History> history;
  std::optional<std::string> error;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The request line: the object and one line feed. Throws "path contains invalid UTF-8
// characters" for a data directory that is not UTF-8.
std::string serialize_worker_request(const WorkerRequest& request);
// The object alone; the caller adds the line feed. Throws as above for the TLS folder or the
// recording path.
void serialize_host_request(const HostRequest& request, std::string& out);
std::string serialize_host_ready(const HostReady& ready);
// No line feed follows.
void serialize_worker_outcome(const Outcome& outcome, std::string& out);
// The same text onto a stream (the session worker's standard output), flushed; throws Error when
// the stream fails.
void write_worker_outcome(const Outcome& outcome, std::ostream& out);

WorkerRequest deserialize_worker_request(std::string_view json);
HostRequest deserialize_host_request(std::string_view json);
HostReady deserialize_host_ready(std::string_view json);
Outcome deserialize_worker_outcome(std::string_view json);

}  // namespace loomview::launcher

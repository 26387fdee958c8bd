/*
 * Puts the launcher's record types behind one table of name, rewrite and round-trip functions, so
 * a caller can exercise a reader and its writer knowing only the record's name. Small stateless
 * Read and Write types adapt differently shaped functions to one form, Codec combines a pair of
 * them, and kCodecs lists the pairs. A lookup by name then runs the text through the reader, the
 * record through the writer, and returns the new text.
 */
#include "launcher/launcher_records.h"

#include "common/json_text.h"
#include "common/strict_json.h"
#include "launcher/access_settings.h"
#include "launcher/records_json.h"
#include "launcher/route_records_json.h"
#include "launcher/worker_records.h"

#include <array>

namespace loomview::launcher {
namespace {

// Readers and writers of one record type in a common shape.
template <typename Read, typename Write>
struct Codec {
  // Read and Write are created on the spot and hold no state, so this can be a static function
  // whose address fits the plain function pointer in RecordCodec.
  static std::string rewrite(std::string_view json) { return Write{}(Read{}(json)); }
  // Compares records, not texts, so input that differs from the writer's output only in spacing
  // still passes. If the reader refuses the writer's own output, that error is thrown too, and
  // false means only that both reads succeeded with unequal records.
  static bool round_trips(std::string_view json) {
    const auto first = Read{}(json);
    return Read{}(Write{}(first)) == first;
  }
};

// Adapts a writer that fills a caller's string to one that returns it. The writer is a template
// argument, so each use names its function at compile time.
template <typename T, void (*write)(const T&, std::string&)>
std::string to_text(const T& record) {
  std::string out;
  write(record, out);
  return out;
}

struct ReadConnectionStatus {
  auto operator()(std::string_view j) const { return deserialize_connection_status(j); }
};
struct WriteConnectionStatus {
  std::string operator()(const signaling::ConnectionStatus& s) const {
    return to_text<signaling::ConnectionStatus, serialize_connection_status>(s);
  }
};
struct ReadAccountUser {
  auto operator()(std::string_view j) const { return deserialize_account_user(j); }
};
struct WriteAccountUser {
  std::string operator()(const signaling::AccountUser& u) const {
    return to_text<signaling::AccountUser, serialize_account_user>(u);
  }
};
struct ReadHistory {
  auto operator()(std::string_view j) const { return deserialize_history_json(j); }
};
struct WriteHistory {
  std::string operator()(const store::History& h) const {
    return to_text<store::History, store::serialize_history_json>(h);
  }
};
struct ReadSavedDevice {
  auto operator()(std::string_view j) const { return store::deserialize_saved_device(j); }
};
struct WriteSavedDevice {
  std::string operator()(const store::SavedDevice& d) const {
    return to_text<store::SavedDevice, store::serialize_saved_device_json>(d);
  }
};

// A relay or direct value: null stands for none, and is written back as null.
template <typename T>
std::string optional_text(const std::optional<T>& v, void (*write)(const T&, std::string&)) {
  // Written here because the wrapped writers take a plain record and have no way to express none.
  // The round trip of an empty value therefore depends on the reader accepting the text null.
  if (!v) return "null";
  std::string out;
  write(*v, out);
  return out;
}
struct ReadRelay {
  auto operator()(std::string_view j) const { return deserialize_relay_credentials_json(j); }
};
struct WriteRelay {
  std::string operator()(const std::optional<signaling::RelayCredentials>& c) const {
    return optional_text<signaling::RelayCredentials>(c, serialize_relay_credentials);
  }
};
struct ReadDirect {
  auto operator()(std::string_view j) const { return deserialize_direct_offer_json(j); }
};
struct WriteDirect {
  std::string operator()(const std::optional<signaling::DirectOffer>& o) const {
    return optional_text<signaling::DirectOffer>(o, serialize_direct_offer);
  }
};

struct ReadWorkerRequest {
  auto operator()(std::string_view j) const { return deserialize_worker_request(j); }
};
struct WriteWorkerRequest {
  // This writer already returns its string, so it needs no to_text, unlike those that fill an
  // output argument.
  std::string operator()(const WorkerRequest& r) const { return serialize_worker_request(r); }
};
struct ReadHostRequest {
  auto operator()(std::string_view j) const { return deserialize_host_request(j); }
};
struct WriteHostRequest {
  std::string operator()(const HostRequest& r) const { return to_text<HostRequest, serialize_host_request>(r); }
};
struct ReadHostReady {
  auto operator()(std::string_view j) const { return deserialize_host_ready(j); }
};
struct WriteHostReady {
  std::string operator()(const HostReady& r) const { return serialize_host_ready(r); }
};
struct ReadOutcome {
  auto operator()(std::string_view j) const { return deserialize_worker_outcome(j); }
};
struct WriteOutcome {
  std::string operator()(const Outcome& o) const { return to_text<Outcome, serialize_worker_outcome>(o); }
};

struct ReadAccessFile {
  auto operator()(std::string_view j) const { return read_access_mode_file(j); }
};
struct WriteAccessFile {
  std::string operator()(const AccessConfig& c) const { return to_text<AccessConfig, write_access_config>(c); }
};

// The name is kept as a view, so it must outlive the table; the string literals passed below do.
template <typename Read, typename Write>
constexpr RecordCodec codec(std::string_view name) {
  return {name, &Codec<Read, Write>::rewrite, &Codec<Read, Write>::round_trips};
}

// The array's size is deduced from the list, so a new entry also reaches kNames and the lookup
// without further edits. Names must be distinct, because rewrite_record stops at the first match.
constexpr std::array kCodecs = {
    codec<ReadConnectionStatus, WriteConnectionStatus>("connection_status"),
    codec<ReadAccountUser, WriteAccountUser>("account_user"),
    codec<ReadHistory, WriteHistory>("history"),
    codec<ReadSavedDevice, WriteSavedDevice>("saved_device"),
    codec<ReadRelay, WriteRelay>("relay_credentials"),
    codec<ReadDirect, WriteDirect>("direct_offer"),
    codec<ReadWorkerRequest, WriteWorkerRequest>("worker_request"),
    codec<ReadHostRequest, WriteHostRequest>("host_request"),
    codec<ReadHostReady, WriteHostReady>("host_ready"),
    codec<ReadOutcome, WriteOutcome>("outcome"),
    codec<ReadAccessFile, WriteAccessFile>("access_mode_file"),
};

// Derived from kCodecs at compile time, in the same order, so the name at index i belongs to the
// codec at index i.
constexpr auto kNames = [] {
  std::array<std::string_view, kCodecs.size()> names{};
  for (std::size_t i = 0; i < kCodecs.size(); ++i) names[i] = kCodecs[i].name;
  return names;
}();

}  // namespace

// Both spans view constants with static storage, so they stay valid for the whole run.
std::span<const RecordCodec> record_codecs() { return kCodecs; }
std::span<const std::string_view> record_names() { return kNames; }

// The match is exact: "history" runs the third codec, while "History" yields nullopt. A refused
// text throws from the reader instead, which keeps the two failures apart.
std::optional<std::string> rewrite_record(std::string_view name, std::string_view json) {
  for (const auto& c : kCodecs) {
    if (c.name == name) return c.rewrite(json);
  }
  return std::nullopt;
}

}  // namespace loomview::launcher

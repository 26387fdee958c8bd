#pragma once

// A stand-in for the privileged host service, for tests of the host side.
//
// It listens on a Unix stream socket in a folder of the test, writes the service's status record
// ({"state":"running","pid":<this process>}) beside it, and answers "ZVW1" frames:
//   frame = "ZVW1", kind (1 byte), body length (u32 little-endian), body
// one reply per request, in order, on each connection. What it answers is scripted per request
// kind; by default:
//   1 status        -> body {0x01, 0x02}: enrolled, Ctrl+Alt+Del allowed, session unlocked
//   3 sign-in frame -> a 1 x 1 frame (width, height as u32, then 4 RGBA bytes)
//   7, 8 console    -> body {2}: already on the console
//   every other     -> the same kind with an empty body
//
// Typical use:
//   TempDir dir;
//   FakeHostService service(dir.path());
//   settings.socket_path = service.socket_path();
//   settings.status_path = service.status_path();
//   settings.service_uids = {service.uid()};
//   service.push_reply(3, FakeReply::failure(36));   // the next frame request fails at AgentFrame
//
// All members are safe to call from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace loomview::testing {

struct FakeReply {
  std::optional<std::uint8_t> kind;  // default: the request's kind
  std::vector<std::uint8_t> body;
  std::chrono::milliseconds delay{0};             // wait this long before answering
  bool hold = false;                              // answer only after release()
  std::vector<std::uint8_t> raw;                  // when not empty: sent as they are, in place of a frame
  bool hang_up = false;                           // close the connection instead of answering

  static FakeReply with_body(std::vector<std::uint8_t> body);
  static FakeReply of_kind(std::uint8_t kind, std::vector<std::uint8_t> body = {});
  // Kind 1 reply: status flags (bit 0: Ctrl+Alt+Del allowed) and the session's lock state.
  static FakeReply status(std::uint8_t flags, std::uint8_t lock_state);
  static FakeReply empty_status();  // not enrolled for this user
  // Kind 3 reply: a frame of the given size with the given pixel bytes (width * height * 4 of them
  // unless a malformed frame is wanted).
  static FakeReply frame(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixels);
  static FakeReply console(std::uint8_t outcome);
  // Kind 255 reply with a "ZVS1" status report.
  static FakeReply failure(std::uint8_t stage, std::uint8_t flags = 0, std::uint32_t win32 = 0,
                           std::uint32_t child_exit = 0);
  // Kind 255 reply with any body.
  static FakeReply failure_body(std::vector<std::uint8_t> body);
  // A raw header: magic, kind and length as given, no body.
  static FakeReply raw_header(std::string magic, std::uint8_t kind, std::uint32_t length);

  FakeReply& after(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
  FakeReply& held() {
    hold = true;
    return *this;
  }
};

struct FakeRequest {
  std::uint8_t kind = 0;
  std::vector<std::uint8_t> body;
  std::size_t connection = 0;  // 1 for the first connection accepted, and so on
};

class FakeHostService {
 public:
  struct Options {
    bool listen = true;         // false: no socket at all (the service is not listening)
    bool write_record = true;   // false: no status record (the service is not installed)
    std::string state = "running";
    std::optional<std::int64_t> record_pid;  // default: this process
    bool busy = false;          // start with every connection attempt refused as busy
  };

  explicit FakeHostService(std::filesystem::path folder);
  FakeHostService(std::filesystem::path folder, Options options);
  ~FakeHostService();
  FakeHostService(const FakeHostService&) = delete;
  FakeHostService& operator=(const FakeHostService&) = delete;

  const std::filesystem::path& socket_path() const { return socket_path_; }
  const std::filesystem::path& status_path() const { return status_path_; }
  // The user the service runs as (the test's own user).
  static std::uint32_t uid();
  static std::int64_t pid();

  // Rewrites the status record atomically (mode 0644).
  void write_record(const std::string& state, std::int64_t pid);
  void write_record_text(const std::string& text);
  void remove_record();
  // Gives the record to another user (needs root).
  void chown_record(std::uint32_t uid);

  // The answer to every later request of this kind, until changed.
  void set_reply(std::uint8_t kind, FakeReply reply);
  // The answer to the next request of this kind only (queued in order, before set_reply's).
  void push_reply(std::uint8_t kind, FakeReply reply);
  // Lets every held reply go, now and from now on until hold_replies().
  void release();
  void hold_replies();

  // Busy: the backlog is full, so connection attempts fail with EAGAIN. Switch it while no client
  // is in the middle of connecting.
  void set_busy(bool busy);

  std::vector<FakeRequest> requests() const;
  std::vector<std::uint8_t> request_kinds() const;
  // Until at least count requests have arrived; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds{5}) const;
  std::size_t connections() const;       // accepted so far
  std::size_t open_connections() const;  // not yet closed by the client
  bool wait_for_open_connections(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds{5}) const;

 private:
  void accept_loop();
  void serve(int fd, std::size_t number);
  FakeReply reply_for(std::uint8_t kind);
  bool wait_for_reply_turn(const FakeReply& reply);
  void wake();

  std::filesystem::path socket_path_;
  std::filesystem::path status_path_;
  int listen_fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  int filler_fd_ = -1;
  std::thread accept_thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool busy_ = false;
  bool released_ = false;
  std::map<std::uint8_t, FakeReply> replies_;
  std::map<std::uint8_t, std::vector<FakeReply>> pushed_;
  std::vector<FakeRequest> requests_;
  std::vector<std::thread> connection_threads_;
  std::vector<int> connection_fds_;
  std::size_t accepted_ = 0;
  std::size_t open_ = 0;
};

// Another process listening on a socket path (a forked child): the socket exists but is not the
// service's. The child is killed when this goes away.
class ForeignSocketOwner {
 public:
  explicit ForeignSocketOwner(std::filesystem::path socket_path);
  ~ForeignSocketOwner();
  ForeignSocketOwner(const ForeignSocketOwner&) = delete;
  ForeignSocketOwner& operator=(const ForeignSocketOwner&) = delete;
  std::int64_t pid() const { return pid_; }

 private:
  std::filesystem::path socket_path_;
  std::int64_t pid_ = -1;
};

}  // namespace loomview::testing

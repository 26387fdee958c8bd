/*
 * Plays the service's side of a framed request and reply protocol on a Unix socket, with scripted
 * answers. One thread accepts connections and starts a further thread for each, which reads a
 * request, picks its reply, records the request, waits out any delay or hold, and then answers.
 * One mutex guards the scripts, the record of requests and the connection lists, and one condition
 * variable announces changes to them. A pipe wakes the accept thread out of its poll when the busy
 * or stopping state changes. A separate class forks a process that owns a socket and leaves its
 * clients unanswered.
 */
#include "tests/support/host_service/fake_host_service.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace loomview::testing {
namespace {

// Four magic bytes, one kind byte and four length bytes.
constexpr std::size_t kHeader = 9;
// 1 MiB. A request announcing more ends its connection before any buffer is allocated for it.
constexpr std::uint32_t kMaxRequestBody = 1u << 20;

// Appends the lowest byte first, whatever the machine's own order: 258 becomes 2, 1, 0, 0.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Kind 1 with the body {1, 2} gives 11 bytes: the magic, 1, then 2, 0, 0, 0 for the length, then
// 1, 2.
std::vector<std::uint8_t> frame_bytes(std::uint8_t kind, const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> out{'Z', 'V', 'W', '1', kind};
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

sockaddr_un socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  // The comparison is >= because the terminating zero needs a place too; the copy below takes
  // size() + 1 bytes.
  if (s.size() >= sizeof(addr.sun_path)) throw std::runtime_error("socket path too long: " + s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// Reads errno, so it has to be called straight after the failed system call, before another one
// can overwrite it.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Reads exactly n bytes; false on end of stream or error.
bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    // Zero is the end of the stream, which is also what a read gets after the destructor shuts the
    // socket down. A frame cut off halfway counts as a failure as well.
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

void write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // A send may take just part of the buffer, hence the loop. MSG_NOSIGNAL turns a vanished
    // client into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t r = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;  // the client went away
    sent += static_cast<std::size_t>(r);
  }
}

FakeReply default_reply(std::uint8_t kind) {
  switch (kind) {
    case 1:
      return FakeReply::status(0x01, 0x02);
    case 3:
      return FakeReply::frame(1, 1, {10, 20, 30, 255});
    case 7:
    case 8:
      return FakeReply::console(2);
    default:
      return FakeReply{};
  }
}

}  // namespace

FakeReply FakeReply::with_body(std::vector<std::uint8_t> body) {
  FakeReply r;
  r.body = std::move(body);
  return r;
}

FakeReply FakeReply::of_kind(std::uint8_t kind, std::vector<std::uint8_t> body) {
  FakeReply r;
  r.kind = kind;
  r.body = std::move(body);
  return r;
}

FakeReply FakeReply::status(std::uint8_t flags, std::uint8_t lock_state) { return with_body({flags, lock_state}); }

FakeReply FakeReply::empty_status() { return FakeReply{}; }

FakeReply FakeReply::frame(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixels) {
  std::vector<std::uint8_t> body;
  put_u32(body, width);
  put_u32(body, height);
  body.insert(body.end(), pixels.begin(), pixels.end());
  return with_body(std::move(body));
}

FakeReply FakeReply::console(std::uint8_t outcome) { return with_body({outcome}); }

// The report is 14 bytes long: four of magic, the stage, the flags, and two little-endian 32-bit
// codes.
FakeReply FakeReply::failure(std::uint8_t stage, std::uint8_t flags, std::uint32_t win32, std::uint32_t child_exit) {
  std::vector<std::uint8_t> body{'Z', 'V', 'S', '1', stage, flags};
  put_u32(body, win32);
  put_u32(body, child_exit);
  return failure_body(std::move(body));
}

FakeReply FakeReply::failure_body(std::vector<std::uint8_t> body) { return of_kind(255, std::move(body)); }

// Goes into raw, which serve() sends without framing. The magic can therefore be wrong, and the
// length can promise a body that does not follow.
FakeReply FakeReply::raw_header(std::string magic, std::uint8_t kind, std::uint32_t length) {
  std::vector<std::uint8_t> bytes(magic.begin(), magic.end());
  bytes.push_back(kind);
  put_u32(bytes, length);
  FakeReply r;
  r.raw = std::move(bytes);
  return r;
}

FakeHostService::FakeHostService(std::filesystem::path folder) : FakeHostService(std::move(folder), Options{}) {}

FakeHostService::FakeHostService(std::filesystem::path folder, Options options)
    : socket_path_(folder / "host.sock"), status_path_(folder / "service.json") {
  int wake[2];
  // Non-blocking at both ends: the accept loop drains the pipe until a read fails, and wake() must
  // not block when it is full.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe2");
  wake_read_ = wake[0];
  wake_write_ = wake[1];
  if (options.write_record) write_record(options.state, options.record_pid.value_or(pid()));
  // Without a listener the descriptor stays -1 and the thread is not joinable; the destructor and
  // set_busy() check for these.
  if (!options.listen) return;

  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) fail("socket");
  const sockaddr_un addr = socket_address(socket_path_);
  ::unlink(socket_path_.c_str());
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) fail("bind");
  if (::listen(listen_fd_, 64) != 0) fail("listen");
  // The filler is queued before the accept thread starts, so that thread sees the busy state from
  // its first round.
  if (options.busy) set_busy(true);
  accept_thread_ = std::thread([this] { accept_loop(); });
}

// The order matters. The accept thread is joined first, so no connection can be added afterwards;
// then the open connections are shut down and their threads joined; the descriptors they use are
// closed last.
FakeHostService::~FakeHostService() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  wake();
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Wakes every connection thread out of its read.
    for (int fd : connection_fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out so that they can be joined without the lock, which each of them
    // needs to close its connection. Joining under the lock would deadlock.
    threads.swap(connection_threads_);
  }
  for (auto& t : threads) t.join();
  if (filler_fd_ >= 0) ::close(filler_fd_);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  ::close(wake_read_);
  ::close(wake_write_);
}

std::uint32_t FakeHostService::uid() { return static_cast<std::uint32_t>(::getuid()); }
std::int64_t FakeHostService::pid() { return static_cast<std::int64_t>(::getpid()); }

void FakeHostService::write_record(const std::string& state, std::int64_t record_pid) {
  write_record_text("{\"state\":\"" + state + "\",\"pid\":" + std::to_string(record_pid) + "}");
}

void FakeHostService::write_record_text(const std::string& text) {
  const auto tmp = std::filesystem::path(status_path_.string() + ".tmp");
  {
    // The inner scope closes the stream, which flushes it, before the rename. A reader then finds
    // either the old record or the whole new one.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  ::chmod(tmp.c_str(), 0644);
  std::filesystem::rename(tmp, status_path_);
}

void FakeHostService::remove_record() {
  std::error_code ec;
  std::filesystem::remove(status_path_, ec);
}

void FakeHostService::chown_record(std::uint32_t owner) {
  // A group of -1 leaves the group as it is.
  if (::chown(status_path_.c_str(), owner, static_cast<gid_t>(-1)) != 0) fail("chown");
}

void FakeHostService::set_reply(std::uint8_t kind, FakeReply reply) {
  std::lock_guard lock(mutex_);
  replies_[kind] = std::move(reply);
}

void FakeHostService::push_reply(std::uint8_t kind, FakeReply reply) {
  std::lock_guard lock(mutex_);
  pushed_[kind].push_back(std::move(reply));
}

void FakeHostService::release() {
  {
    std::lock_guard lock(mutex_);
    // The flag stays set, so replies held later pass at once until hold_replies() clears it.
    released_ = true;
  }
  changed_.notify_all();
}

void FakeHostService::hold_replies() {
  std::lock_guard lock(mutex_);
  released_ = false;
}

// Does nothing if the state is unchanged or there is no listener. Calling listen() again on the
// same socket changes its backlog, so clients keep the same path throughout.
void FakeHostService::set_busy(bool busy) {
  std::lock_guard lock(mutex_);
  if (busy == busy_ || listen_fd_ < 0) return;
  if (busy) {
    // A backlog of 0 admits one pending connection; our own filler takes it.
    if (::listen(listen_fd_, 0) != 0) fail("listen");
    filler_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_un addr = socket_address(socket_path_);
    if (filler_fd_ < 0 || ::connect(filler_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      fail("filler connect");
    }
  } else {
    // Takes the filler's connection off the queue, so it is not counted or served as a client. The
    // listener is non-blocking, so an empty queue returns -1 instead of waiting.
    const int pending = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (pending >= 0) ::close(pending);
    ::close(filler_fd_);
    filler_fd_ = -1;
    if (::listen(listen_fd_, 64) != 0) fail("listen");
  }
  busy_ = busy;
  // The accept thread may be sleeping in a poll set up for the old state; this makes it choose its
  // descriptors again.
  wake();
}

std::vector<FakeRequest> FakeHostService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::uint8_t> FakeHostService::request_kinds() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint8_t> kinds;
  for (const auto& r : requests_) kinds.push_back(r.kind);
  return kinds;
}

bool FakeHostService::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Returns the condition's final value, so requests that had already arrived before the call
  // count at once.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::size_t FakeHostService::connections() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::size_t FakeHostService::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

// Waits for exactly this number, unlike wait_for_requests(), so it can also wait for connections
// to go away, down to 0.
bool FakeHostService::wait_for_open_connections(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return open_ == count; });
}

void FakeHostService::wake() {
  const char byte = 1;
  // The result can be ignored: if the pipe is full, the unread bytes already wake the poll.
  [[maybe_unused]] const auto n = ::write(wake_write_, &byte, 1);
}

void FakeHostService::accept_loop() {
  for (;;) {
    bool busy = false;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      busy = busy_;
    }
    pollfd fds[2] = {{wake_read_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    // While busy, the listener is left out of the poll. Its queue holds the filler, so polling it
    // would return at once each time, and accepting the filler would free the place it occupies.
    const int n = ::poll(fds, busy ? 1 : 2, -1);
    if (n < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) {
      char drain[64];
      // Several wakes may have piled up. They are drained together, and the next round reads the
      // current state afresh.
      while (::read(wake_read_, drain, sizeof(drain)) > 0) {
      }
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      continue;
    }
    // After an interrupted poll revents is still 0, so the round is just repeated.
    if (busy || fds[1].revents == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Stopping may have begun since the poll returned, so the new connection is dropped rather
    // than given a thread.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Counting, listing the descriptor and starting the thread share one lock. Even a connection
    // that ends at once cannot remove its descriptor before it has been listed.
    const std::size_t number = ++accepted_;
    ++open_;
    connection_fds_.push_back(fd);
    connection_threads_.emplace_back([this, fd, number] { serve(fd, number); });
  }
}

// Queued replies come first, then the standing one, then the default. After set_reply(3, A) and
// push_reply(3, B), three requests of kind 3 get B, A, A.
FakeReply FakeHostService::reply_for(std::uint8_t kind) {
  std::lock_guard lock(mutex_);
  auto pushed = pushed_.find(kind);
  if (pushed != pushed_.end() && !pushed->second.empty()) {
    FakeReply r = std::move(pushed->second.front());
    pushed->second.erase(pushed->second.begin());
    return r;
  }
  auto set = replies_.find(kind);
  return set != replies_.end() ? set->second : default_reply(kind);
}

// A delay runs first and a hold after it, so a reply with both waits for both. Stopping ends
// either wait early, and false tells serve() to close without answering.
bool FakeHostService::wait_for_reply_turn(const FakeReply& reply) {
  std::unique_lock lock(mutex_);
  if (reply.delay.count() > 0) {
    changed_.wait_for(lock, reply.delay, [&] { return stopping_; });
  }
  if (reply.hold) changed_.wait(lock, [&] { return stopping_ || released_; });
  return !stopping_;
}

void FakeHostService::serve(int fd, std::size_t number) {
  for (;;) {
    std::uint8_t header[kHeader];
    if (!read_exact(fd, header, kHeader)) break;
    if (std::memcmp(header, "ZVW1", 4) != 0) break;
    // Decodes the little-endian length independently of the machine's byte order: 2, 1, 0, 0 gives
    // 258.
    const std::uint32_t length = static_cast<std::uint32_t>(header[5]) | (static_cast<std::uint32_t>(header[6]) << 8) |
                                 (static_cast<std::uint32_t>(header[7]) << 16) |
                                 (static_cast<std::uint32_t>(header[8]) << 24);
    if (length > kMaxRequestBody) break;
    std::vector<std::uint8_t> body(length);
    if (length > 0 && !read_exact(fd, body.data(), length)) break;
    const std::uint8_t kind = header[4];
    // The reply is chosen before the request is recorded. A test that waits for this request and
    // then queues a reply therefore scripts the next one, not this one.
    FakeReply reply = reply_for(kind);
    {
      std::lock_guard lock(mutex_);
      // Recorded before the answer is sent, so a test can see a request whose reply is still held
      // or that ends in a hang-up.
      requests_.push_back(FakeRequest{kind, std::move(body), number});
    }
    changed_.notify_all();
    if (!wait_for_reply_turn(reply)) break;
    if (reply.hang_up) break;
    // Raw bytes win over a framed reply. Without a kind of its own, the reply echoes the
    // request's.
    write_all(fd, !reply.raw.empty() ? reply.raw : frame_bytes(reply.kind.value_or(kind), reply.body));
  }
  {
    // Closed under the lock, so that the destructor never shuts down a reused descriptor.
    std::lock_guard lock(mutex_);
    std::erase(connection_fds_, fd);
    ::close(fd);
    --open_;
  }
  changed_.notify_all();
}

// The address is built before the fork, so a path that is too long throws here in the parent and
// the child has nothing to allocate.
ForeignSocketOwner::ForeignSocketOwner(std::filesystem::path socket_path) : socket_path_(std::move(socket_path)) {
  const sockaddr_un addr = socket_address(socket_path_);
  ::unlink(socket_path_.c_str());
  // The child writes one byte to this pipe once it is listening, so the constructor does not
  // return before clients can connect.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) fail("pipe2");
  const pid_t child = ::fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    // Only async-signal-safe calls from here: the parent has threads.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0) {
      ::_exit(1);
    }
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    for (;;) {
      // Accept and keep every connection without ever answering.
      if (::accept(fd, nullptr, nullptr) < 0) ::pause();
    }
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent has closed its own write end, so if the child exits early this read returns 0
  // instead of waiting forever.
  const ssize_t n = ::read(ready[0], &byte, 1);
  ::close(ready[0]);
  pid_ = child;
  // A constructor that throws gets no destructor call, so the child has to be killed and reaped
  // here.
  if (n != 1) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    throw std::runtime_error("the foreign socket owner did not start");
  }
}

// The child loops without end, so it has to be killed. Waiting for it reaps the process, and the
// socket file is removed here because it outlives its owner.
ForeignSocketOwner::~ForeignSocketOwner() {
  if (pid_ > 0) {
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    ::waitpid(static_cast<pid_t>(pid_), nullptr, 0);
  }
  ::unlink(socket_path_.c_str());
}

}  // namespace loomview::testing

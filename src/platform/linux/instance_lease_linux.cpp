/*
 * Lets one launcher per data folder run and lets a second start ask the first to show itself. The
 * lease is a file lock in the data folder, and its name, derived from the folder's resolved path,
 * also names a socket in a private runtime folder. The holder registers its window, which binds
 * that socket and starts a listener thread; a start that finds the lease taken connects there and
 * sends a fixed request. Acquire the lease before registering, and end the listener while the
 * lease is still held, because both steps remove the socket file by name.
 */
#include "platform/instance_lease.h"

#include "common/atomic_file.h"
#include "common/error.h"
#include "common/log.h"
#include "platform/child_process.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace loomview::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "loomview_platform::instance_lease";

Error system_error_text(int err) { return Error(std::strerror(err)); }

// The runtime folder opened without following a link at its last component, checked on the
// handle: a folder of this user that nobody else may open.
struct RuntimeFolder {
  fs::path path;
  // O_PATH gives a handle that cannot list the folder but serves as the base for the socket path
  // and for unlinkat.
  OwnedFd fd;
};

// Any permission bit for group or others disqualifies the folder: 0700 passes, 0750 leaves 050
// under the mask and fails.
bool private_folder_of_ours(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

RuntimeFolder open_runtime_folder() {
  RuntimeFolder folder{application_runtime_folder(), {}};
  folder.fd = OwnedFd(::open(folder.path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.fd) throw Error("Cannot use the runtime folder " + folder.path.string(), system_file_error(errno));
  struct stat st {};
  // Checking the handle rather than the path means that the folder cannot be swapped between this
  // check and its use.
  if (::fstat(folder.fd.get(), &st) != 0 || !private_folder_of_ours(st)) {
    throw Error("Cannot use the runtime folder " + folder.path.string(),
                Error("it must be a folder of this user that nobody else may open"));
  }
  return folder;
}

// The socket is named through the open folder's handle, so the address stays short whatever the
// folder's own path is (a socket address holds at most 107 bytes).
sockaddr_un socket_address(const RuntimeFolder& folder, const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // With descriptor 7 this gives /proc/self/fd/7/<name>.sock. Such an address works only in this
  // process and only while the folder's handle stays open.
  const std::string path = "/proc/self/fd/" + std::to_string(folder.fd.get()) + "/" + name + ".sock";
  if (path.size() >= sizeof(addr.sun_path)) throw Error("The socket name is too long: " + name);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Must give the same file name as the end of the path in socket_address, since one is bound and
// the other is unlinked.
std::string socket_file_name(const std::string& name) { return name + ".sock"; }

// Ties the file lock to the lifetime of the lease: destroying the hold destroys the lock object.
class FlockHold final : public LeaseHold {
 public:
  explicit FlockHold(FileLock lock) : lock_(std::move(lock)) {}

 private:
  FileLock lock_;
};

// Reads one request: the peer must be this user and must send exactly kReopenRequest and close
// its end within kReopenReadLimit. Anything else is closed unanswered.
bool read_reopen_request(int fd, int wake_fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) return false;
  // One deadline covers the whole request, so a peer that sends a byte at a time cannot stretch
  // it.
  const auto deadline = std::chrono::steady_clock::now() + kReopenReadLimit;
  std::string got;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // The cast rounds down, so one is added: 1.7 ms left counts as 1 and waits up to 2, instead of
    // waking just short of the deadline.
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno != EINTR) return false;
    // A timeout or a signal goes back to the deadline check above.
    if (ready <= 0) continue;
    // The listener is ending; leaving here spares its destructor the wait for a slow peer.
    if ((fds[1].revents & POLLIN) != 0) return false;
    char buffer[16];
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    // The peer's closing marks the end of the request, so a correct beginning alone compares
    // unequal and is refused.
    if (n == 0) return got == kReopenRequest;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    got.append(buffer, static_cast<std::size_t>(n));
    // Stops at the first byte that does not match, without waiting for the peer to close, which
    // also keeps the collected text short.
    if (got.size() > kReopenRequest.size() || !kReopenRequest.starts_with(got)) return false;
  }
}

// The bound socket and the thread that answers it; ending it closes the socket and removes its
// file (the lease is still held then, so the file is ours).
class ReopenListener final : public LeaseHold {
 public:
  // Takes over both descriptors and the folder handle; on_reopen will be called on the listener's
  // own thread.
  ReopenListener(int listen_fd, int wake_fd, RuntimeFolder folder, std::string file, std::function<void()> on_reopen)
      : listen_fd_(listen_fd), wake_fd_(wake_fd), folder_(std::move(folder)), file_(std::move(file)) {
    // The thread works on copies of the descriptor numbers and its own callback, so it never
    // touches the members.
    thread_ = std::thread([listen = listen_fd_, wake = wake_fd_, on_reopen = std::move(on_reopen)] {
      serve(listen, wake, on_reopen);
    });
  }

  ~ReopenListener() override {
    const std::uint64_t one = 1;
    // Nobody reads the counter back, so it stays set and ends whichever poll comes next, in serve
    // or in read_reopen_request.
    while (::write(wake_fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
    // Waits for a running handler too, so on_reopen must not destroy the listener: a thread cannot
    // join itself. The descriptors are closed only afterwards, or the thread could poll numbers
    // that were reused.
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_fd_);
    ::unlinkat(folder_.fd.get(), file_.c_str(), 0);
  }

 private:
  static void serve(int listen_fd, int wake_fd, const std::function<void()>& on_reopen) {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The end is checked before a waiting connection, so no new request is taken up once the
      // destructor has run its write.
      if ((fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      // The connection may be gone again since the poll; as the listening socket is non-blocking,
      // accept4 then returns EAGAIN instead of waiting.
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        // Out of descriptors and the like: wait a little (or for the end) instead of spinning.
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
          pollfd wake{wake_fd, POLLIN, 0};
          if (::poll(&wake, 1, 100) > 0) return;
        }
        continue;
      }
      // Connections are served one at a time; while one is being read, further ones wait in the
      // backlog.
      const bool valid = read_reopen_request(fd, wake_fd);
      ::close(fd);
      if (!valid) continue;
      // An exception leaving the thread's function would end the process, so a failing handler is
      // logged and the listener goes on.
      try {
        on_reopen();
      } catch (const std::exception& e) {
        log::warn(kLogTarget, "reopen handler failed: {}", e.what());
      }
    }
  }

  int listen_fd_;
  int wake_fd_;
  RuntimeFolder folder_;
  std::string file_;
  std::thread thread_;
};

// Holds only the retry settings for reopening; the leases themselves live in the objects handed to
// the caller.
class SystemInstanceLeases final : public InstanceLeases {
 public:
  SystemInstanceLeases(int tries, std::chrono::milliseconds interval) : tries_(tries), interval_(interval) {}

  LeaseResult acquire_application_lease(const fs::path& data_dir) override {
    try {
      create_private_directories(data_dir);
    } catch (const Error& e) {
      throw Error("Cannot create the data folder " + data_dir.string(), Error(e.message()));
    }
    std::error_code ec;
    // canonical needs an existing path, hence the creation above. Resolving links makes two
    // spellings of one folder give the same lease name and the same lock file.
    const fs::path real = fs::canonical(data_dir, ec);
    if (ec) throw Error("Cannot resolve the data folder " + data_dir.string(), Error(ec.message()));
    std::string name = application_lease_name(real.native());
    std::optional<FileLock> lock;
    try {
      create_private_directories(real / "config");
      lock = FileLock::try_acquire(real / "config" / "launcher.lock");
    } catch (const Error& e) {
      throw Error(std::string(kCannotCreateLease), e);
    }
    // A held lock is a normal result, not an error; the name goes along because
    // reopen_running_application needs it to find the holder's socket.
    if (!lock) return LeaseHeldElsewhere{std::move(name)};
    return ApplicationLease{std::move(name), std::make_unique<FlockHold>(std::move(*lock))};
  }

  // The lease must be held by the caller, since an existing socket file of that name is removed
  // without asking whether anyone listens on it.
  std::unique_ptr<LeaseHold> register_application_window(const ApplicationLease& lease,
                                                         std::function<void()> on_reopen) override {
    try {
      RuntimeFolder folder = open_runtime_folder();
      const std::string file = socket_file_name(lease.name);
      const sockaddr_un addr = socket_address(folder, lease.name);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) throw system_error_text(errno);
      // A file left by a launcher that was killed: the lease is ours, so nobody else uses it.
      ::unlinkat(folder.fd.get(), file.c_str(), 0);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0) {
        const int err = errno;
        ::close(fd);
        throw system_error_text(err);
      }
      // Blocking mode does no harm here, as the descriptor is polled and written but never read.
      const int wake = ::eventfd(0, EFD_CLOEXEC);
      if (wake < 0) {
        const int err = errno;
        ::close(fd);
        ::unlinkat(folder.fd.get(), file.c_str(), 0);
        throw system_error_text(err);
      }
      // From here on the listener owns both descriptors, the folder handle and the socket file.
      return std::make_unique<ReopenListener>(fd, wake, std::move(folder), file, std::move(on_reopen));
    } catch (const Error& e) {
      throw Error(std::string(kCannotRegisterWindow), e);
    } catch (const std::system_error& e) {
      // Covers std::thread, which reports a failure to start as a system_error.
      throw Error(std::string(kCannotRegisterWindow), Error(e.what()));
    }
  }

  // Returns once the request is sent; no answer is read, so it does not tell whether the other
  // launcher accepted it or its handler succeeded.
  void reopen_running_application(const std::string& name) override {
    RuntimeFolder folder;
    sockaddr_un addr{};
    try {
      folder = open_runtime_folder();
      addr = socket_address(folder, name);
    } catch (const Error& e) {
      throw Error(std::string(kCannotReopen), e);
    }
    for (int attempt = 0; attempt < tries_; ++attempt) {
      // The pause comes before each try but the first: 3 tries at 100 ms sleep 200 ms in all.
      if (attempt > 0) std::this_thread::sleep_for(interval_);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) throw Error(std::string(kCannotReopen), system_error_text(errno));
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        const int err = errno;
        ::close(fd);
        // Nobody listens yet (no file, or the file of a launcher that was killed).
        if (err == ENOENT || err == ECONNREFUSED || err == EAGAIN || err == EINTR) continue;
        throw Error(std::string(kCannotReopen), system_error_text(err));
      }
      std::string_view left = kReopenRequest;
      while (!left.empty()) {
        // Without MSG_NOSIGNAL, a peer that has already closed would raise SIGPIPE, which by
        // default ends the process; this way send fails with EPIPE.
        const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          const int err = errno;
          ::close(fd);
          throw Error(std::string(kCannotReopen), system_error_text(err));
        }
        left.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fd);
      // Closing the socket was part of the request, since the listener compares what it got only
      // at the end of input.
      return;
    }
    // A kind of its own lets the caller tell a launcher that never began to listen from the other
    // failures.
    throw Error(LeaseErrorKind::timed_out, std::string(kCannotReopen), Error(std::string(kStillStarting)));
  }

 private:
  int tries_;
  std::chrono::milliseconds interval_;
};

}  // namespace

namespace {

// The shared temporary folder's entry is predictable, so another user may have made it first:
// then this user's folders are loomview-<uid>-XXXXXX beside it, made by mkdtemp. Every process of
// the user takes the first of those that is still private (so a second start finds the running
// launcher's socket) and makes one only when there is none.
fs::path private_fallback_folder(const fs::path& base, const std::string& prefix) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(base.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      // mkdtemp fills in six characters: the prefix "loomview-1000-" has 14, so only names of 20
      // are considered.
      if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) names.emplace_back(name);
    }
    ::closedir(dir);
  }
  // A directory lists its entries in no fixed order; sorting makes each process try the candidates
  // in the same order.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // lstat does not follow links, so a link is rejected even when it leads to a private folder.
    struct stat st {};
    if (::lstat((base / name).c_str(), &st) == 0 && private_folder_of_ours(st)) return base / name;
  }
  // mkdtemp writes the chosen characters over the X's in this string and creates the folder with
  // mode 0700.
  std::string made = (base / (prefix + "XXXXXX")).string();
  if (::mkdtemp(made.data()) == nullptr) {
    throw Error("Cannot create a private runtime folder in " + base.string(), system_file_error(errno));
  }
  return made;
}

}  // namespace

// Creates the folder when needed and checks it on every call, so the result was private to this
// user at that moment; open_runtime_folder checks again on the handle.
fs::path application_runtime_folder() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  const bool in_runtime_dir = xdg != nullptr && xdg[0] == '/';
  fs::path base = "/tmp";
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') base = tmp;
  const std::string name = "loomview-" + std::to_string(::geteuid());
  // For user 1000 this is /run/user/1000/loomview with XDG_RUNTIME_DIR set to /run/user/1000, or
  // /tmp/loomview-1000 with neither variable set. Relative values are ignored.
  const fs::path folder = in_runtime_dir ? fs::path(xdg) / "loomview" : base / name;
  // An existing entry is no error yet; whether it is a folder of ours is decided below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw Error("Cannot create the runtime folder " + folder.string(), system_file_error(errno));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    throw Error("Cannot use the runtime folder " + folder.string(), system_file_error(errno));
  }
  if (private_folder_of_ours(st)) return folder;
  // Only the shared temporary folder has a fallback; a wrong entry in the user's own runtime
  // folder is reported instead.
  if (in_runtime_dir) {
    throw Error("Cannot use the runtime folder " + folder.string(),
                Error("it must be a folder of this user that nobody else may open"));
  }
  static std::mutex mutex;
  static std::map<fs::path, fs::path> chosen;  // once per process and folder: one warning
  std::lock_guard lock(mutex);
  // The remembered folder is checked again, since it may have been removed or opened to others; if
  // so, another is looked for.
  if (auto it = chosen.find(folder); it != chosen.end()) {
    struct stat again {};
    if (::lstat(it->second.c_str(), &again) == 0 && private_folder_of_ours(again)) return it->second;
  }
  fs::path fallback = private_fallback_folder(base, name + "-");
  // Must be read before the assignment below, which adds the entry and would make this false each
  // time.
  const bool first = chosen.find(folder) == chosen.end();
  chosen[folder] = fallback;
  if (first) {
    log::warn(kLogTarget, "runtime folder {} is not a private folder of this user; using {}", folder.string(),
              fallback.string());
  }
  return fallback;
}

// Built on first use and shared by the whole process.
InstanceLeases& system_instance_leases() {
  static SystemInstanceLeases leases(kReopenTries, kReopenInterval);
  return leases;
}

// Gives a separate object with its own retry settings; its leases still meet those of other
// instances, because the lock file and the socket depend only on the data folder and the runtime
// folder.
std::unique_ptr<InstanceLeases> make_system_instance_leases(int reopen_tries, std::chrono::milliseconds reopen_interval) {
  return std::make_unique<SystemInstanceLeases>(reopen_tries, reopen_interval);
}

}  // namespace loomview::platform

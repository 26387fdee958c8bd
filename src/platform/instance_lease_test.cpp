/*
 * Runs the system leases against real locks, sockets and folders below a temporary directory, then
 * the in-memory fake against the same basic expectations. The fixture points XDG_RUNTIME_DIR into
 * that directory, so the sockets land there. A typical test takes a lease, registers a counting
 * handler and sends requests, either through reopen_running_application or as raw bytes on the
 * socket. The handler runs on a thread of the registration, so tests wait on the counter before
 * they compare it.
 */
#include "platform/instance_lease.h"

#include "platform/fake/instance_lease_fake.h"
#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace loomview::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Counts reopen calls and lets a test wait for the next one.
struct ReopenCounter {
  // Guards count, which the registration's thread raises while the test thread waits for it or
  // reads it.
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;

  // The returned function points back at this counter, so the counter must outlive the
  // registration; the tests declare it first for that reason of lifetime.
  std::function<void()> handler() {
    return [this] {
      std::lock_guard lock(mutex);
      ++count;
      changed.notify_all();
    };
  }
  // Returns once at least n calls have been made, at once if they already were. Tests that care
  // about the exact number compare now() afterwards.
  void wait_for(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return count >= n; });
  }
  int now() {
    std::lock_guard lock(mutex);
    return count;
  }
};

// A client of the reopen socket that sends bytes of its own choosing.
class RawClient {
 public:
  explicit RawClient(const fs::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and its last byte is left out of the copy, so the path stays
    // terminated.
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a listener that has already closed into a failed assertion instead of a
  // SIGPIPE that would end the test program.
  void send_bytes(std::string_view bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  // Closes only the sending half: the listener sees the end of the request while this side can
  // still read its reaction.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }
  // The listener answers nothing: the next read is the end of the stream.
  std::string read_to_end() {
    std::string got;
    char c[64];
    ssize_t n;
    while ((n = ::read(fd_, c, sizeof(c))) > 0) got.append(c, static_cast<std::size_t>(n));
    // The loop ends on an error as well as on end of stream, so a connection reset by the listener
    // also counts as closed.
    return got;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class InstanceLeaseTest : public ::testing::Test {
 protected:
  // Must stay the first member, since runtime and xdg are initialised from it.
  TempDir temp;
  fs::path runtime = temp / "run";
  ScopedEnv xdg{"XDG_RUNTIME_DIR", (temp / "run").string()};
  // Three tries 20 ms apart keep the tests in which nobody answers short; the normal values would
  // take about five seconds each time.
  std::unique_ptr<InstanceLeases> leases = make_system_instance_leases(3, std::chrono::milliseconds(20));

  void SetUp() override { fs::create_directories(runtime); }

  ApplicationLease take(const fs::path& dir) {
    auto result = leases->acquire_application_lease(dir);
    EXPECT_TRUE(std::holds_alternative<ApplicationLease>(result));
    // If the lease is held elsewhere, std::get throws, so the test ends here although the EXPECT
    // above lets it go on.
    return std::move(std::get<ApplicationLease>(result));
  }
  fs::path socket_of(const std::string& name) { return runtime / "loomview" / (name + ".sock"); }
};

TEST(InstanceLeaseName, HashesTheRealPathAsItIs) {
  // A fixed name pins the hash settings, the byte order and the prefix. Two launchers that
  // computed different names for one folder could not find each other's socket.
  EXPECT_EQ(application_lease_name("/srv/loomview"), "Zelvan.Loomview.Legacy.884b048034fdb27c");
  EXPECT_NE(application_lease_name("/x/A"), application_lease_name("/x/a"));
  // The 0xFF end byte keeps a path from colliding with any of its prefixes plus other bytes.
  EXPECT_NE(application_lease_name("/srv/loomview"), application_lease_name("/srv/loomview\xff"));
  // Even an empty path hashes the end byte and yields the full 16 digits.
  EXPECT_EQ(application_lease_name("").size(), kLeaseNamePrefix.size() + 16);
}

TEST_F(InstanceLeaseTest, EverySpellingOfTheFolderFindsTheOneLease) {
  const fs::path data = temp / "data" / "A";
  ApplicationLease lease = take(data);  // creates the folder and its parents
  EXPECT_TRUE(fs::is_directory(data / "config"));
  // The name comes from the resolved path, which is why the spellings below all lead to it.
  EXPECT_EQ(lease.name, application_lease_name(fs::canonical(data).native()));

  fs::create_directory_symlink(data, temp / "link");
  // The relative spelling needs temp as working directory. That setting belongs to the whole
  // process, so it is put back after the loop.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(temp.path());
  const std::vector<fs::path> spellings = {
      "data/A",                       // relative
      temp / "link",                  // symlinked
      temp / "data" / ".." / "data" / "A",  // with ..
      temp / "data" / "A" / "",       // trailing separator
  };
  for (const auto& spelling : spellings) {
    // An flock belongs to the open file and not to the process, so a second attempt in the same
    // process is refused just as another launcher's would be.
    auto second = leases->acquire_application_lease(spelling);
    ASSERT_TRUE(std::holds_alternative<LeaseHeldElsewhere>(second)) << spelling;
    EXPECT_EQ(std::get<LeaseHeldElsewhere>(second).name, lease.name) << spelling;
  }
  fs::current_path(old_cwd);

  // Another letter case is another folder on Linux: its own lease.
  auto other = leases->acquire_application_lease(temp / "data" / "a");
  ASSERT_TRUE(std::holds_alternative<ApplicationLease>(other));
  EXPECT_NE(std::get<ApplicationLease>(other).name, lease.name);

  // Releasing the hold gives the lock back, and the next attempt, through the link, gets the
  // lease.
  lease.hold.reset();
  EXPECT_TRUE(std::holds_alternative<ApplicationLease>(leases->acquire_application_lease(temp / "link")));
}

TEST_F(InstanceLeaseTest, FolderThatCannotBeMadeIsAnError) {
  // A plain file in the place of a parent folder makes the creation fail even for root, whom
  // missing permissions would not stop.
  testing::write_file(temp / "file", "x");
  EXPECT_NE(testing::error_message_of([&] { leases->acquire_application_lease(temp / "file" / "data"); }), "");
}

TEST_F(InstanceLeaseTest, ReopenReachesTheRegisteredHolderOncePerRequest) {
  ApplicationLease lease = take(temp / "data");
  ReopenCounter counter;
  auto registration = leases->register_application_window(lease, counter.handler());
  struct stat st {};
  ASSERT_EQ(::stat((runtime / "loomview").c_str(), &st), 0);
  // The mask drops the file type bits: a directory's 040700 becomes 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  leases->reopen_running_application(lease.name);
  leases->reopen_running_application(lease.name);
  counter.wait_for(2);
  EXPECT_EQ(counter.now(), 2);

  // Releasing the registration also removes the socket file.
  registration.reset();
  EXPECT_FALSE(fs::exists(socket_of(lease.name)));
}

TEST_F(InstanceLeaseTest, ReopenWaitsForARegistrationThatComesWithinTheTries) {
  // The fixture's leases would give up long before the registration arrives at 300 ms. With tries
  // 100 ms apart, this one should get through at about the fourth or fifth.
  auto patient = make_system_instance_leases(kReopenTries, kReopenInterval);
  ApplicationLease lease = take(temp / "data");
  ReopenCounter counter;
  std::unique_ptr<LeaseHold> registration;
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    registration = leases->register_application_window(lease, counter.handler());
  });
  patient->reopen_running_application(lease.name);
  // The late thread writes registration, so it must be joined before that variable is used or
  // destroyed here.
  late.join();
  counter.wait_for(1);
}

TEST_F(InstanceLeaseTest, NobodyListeningAfterTheTriesIsStillStarting) {
  ApplicationLease lease = take(temp / "data");
  try {
    leases->reopen_running_application(lease.name);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), std::string(kCannotReopen) + ": " + std::string(kStillStarting));
    EXPECT_TRUE(e.is(LeaseErrorKind::timed_out));
  }
}

// The socket file of a launcher killed with SIGKILL: bound, never listened on again.
TEST_F(InstanceLeaseTest, AStaleSocketBlocksNeitherTheNextHolderNorItsReopens) {
  ApplicationLease lease = take(temp / "data");
  // Makes sure the private folder exists, because bind creates the socket file but not its parent.
  ASSERT_TRUE(fs::exists(application_runtime_folder()));
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_of(lease.name).c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(stale);

  // Connecting to a socket file without a listener is refused. That has to count as nobody
  // listening yet and end in the same error as a missing file.
  EXPECT_EQ(testing::error_chain_of([&] { leases->reopen_running_application(lease.name); }),
            std::string(kCannotReopen) + ": " + std::string(kStillStarting));
  ReopenCounter counter;
  // bind fails on a path that already exists, so this succeeds only if the registration removes
  // the stale file first.
  auto registration = leases->register_application_window(lease, counter.handler());
  leases->reopen_running_application(lease.name);
  counter.wait_for(1);
}

TEST_F(InstanceLeaseTest, RequestsOtherThanTheExactLineAreClosedUnanswered) {
  ApplicationLease lease = take(temp / "data");
  ReopenCounter counter;
  auto registration = leases->register_application_window(lease, counter.handler());
  // Each entry misses the accepted line in its own way: nothing at all, no newline, other case, a
  // carriage return, the line twice, and far too many bytes.
  const std::vector<std::string> refused = {"", "reopen", "REOPEN\n", "reopen\r\n", "reopen\nreopen\n",
                                            std::string(100, 'x')};
  for (const auto& bytes : refused) {
    RawClient client(socket_of(lease.name));
    ASSERT_TRUE(client.connected());
    if (!bytes.empty()) client.send_bytes(bytes);
    client.finish_sending();
    EXPECT_EQ(client.read_to_end(), "") << bytes;
  }
  {
    // Silence: the listener gives up on its own and serves the next client.
    RawClient silent(socket_of(lease.name));
    ASSERT_TRUE(silent.connected());
    // The client neither sends nor closes, so this read lasts until the listener's own limit,
    // kReopenReadLimit, runs out.
    EXPECT_EQ(silent.read_to_end(), "");
  }
  {
    // The line without closing: a sender that keeps its end open is not a request either.
    RawClient lingering(socket_of(lease.name));
    lingering.send_bytes(kReopenRequest);
    EXPECT_EQ(lingering.read_to_end(), "");
  }
  EXPECT_EQ(counter.now(), 0);
  // A valid request after the refused ones shows that the listener still serves, and the total of
  // exactly one shows that none of them was counted late.
  leases->reopen_running_application(lease.name);
  counter.wait_for(1);
  EXPECT_EQ(counter.now(), 1);
}

TEST_F(InstanceLeaseTest, ARequestFromAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  ApplicationLease lease = take(temp / "data");
  ReopenCounter counter;
  auto registration = leases->register_application_window(lease, counter.handler());
  // Let the other user reach the socket at all; only the peer check stands in its way then.
  fs::permissions(temp.path(), fs::perms::all);
  // Connecting needs search permission on each folder along the path and write permission on the
  // socket file itself.
  fs::permissions(runtime, fs::perms::all);
  fs::permissions(runtime / "loomview", fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(socket_of(lease.name), fs::perms::all);
  // Built before the fork: the registration has a thread running, so the child should keep to
  // plain system calls and not allocate memory.
  const std::string path = socket_of(lease.name).string();
  const pid_t child = fork();
  if (child == 0) {
    // The group goes first, because after giving up root the process may no longer change it.
    // _exit skips destructors, which would otherwise clean up the parent's temporary files from
    // the child.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(3);
    // The listener may close a refused peer before its line is even sent: that is a refusal too.
    if (::send(fd, kReopenRequest.data(), kReopenRequest.size(), MSG_NOSIGNAL) != ssize_t(kReopenRequest.size())) {
      _exit(errno == EPIPE || errno == ECONNRESET ? 0 : 4);
    }
    ::shutdown(fd, SHUT_WR);
    char c;
    _exit(::read(fd, &c, 1) <= 0 ? 0 : 5);  // closed unanswered (a reset: it never read the line)
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The code names the step that failed: 2 changing ids, 3 connecting, 4 sending, 5 receiving an
  // answer. Zero is the expected refusal.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Back to 0700 before the next request, since application_runtime_folder() refuses a folder open
  // to others.
  fs::permissions(runtime / "loomview", fs::perms::owner_all);
  EXPECT_EQ(counter.now(), 0);
  leases->reopen_running_application(lease.name);
  counter.wait_for(1);
  EXPECT_EQ(counter.now(), 1);
}

TEST_F(InstanceLeaseTest, RuntimeFolderMustBeOursAndClosed) {
  const fs::path folder = application_runtime_folder();
  EXPECT_EQ(folder, runtime / "loomview");
  // Read and search rights for the group, mode 0750, are already enough for a refusal.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_NE(testing::error_message_of([] { application_runtime_folder(); }), "");
  fs::remove(folder);
  fs::create_directory(temp / "elsewhere");
  // The link's target is ours and private, so being a link is the one thing left to refuse.
  fs::permissions(temp / "elsewhere", fs::perms::owner_all);
  fs::create_directory_symlink(temp / "elsewhere", folder);
  EXPECT_NE(testing::error_message_of([] { application_runtime_folder(); }), "");

  // Without a runtime folder of the session: loomview-<uid> in the temporary folder (TMPDIR, else /tmp).
  ScopedEnv no_xdg("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv tmpdir("TMPDIR", temp.path().string());
  EXPECT_EQ(application_runtime_folder(), temp / ("loomview-" + std::to_string(::geteuid())));
}

TEST(FakeInstanceLeases, HoldsRegistersAndReopensInMemory) {
  FakeInstanceLeases leases;
  auto first = leases.acquire_application_lease("/srv/loomview");
  ASSERT_TRUE(std::holds_alternative<ApplicationLease>(first));
  auto& lease = std::get<ApplicationLease>(first);
  auto second = leases.acquire_application_lease("/srv/loomview");
  ASSERT_TRUE(std::holds_alternative<LeaseHeldElsewhere>(second));
  EXPECT_EQ(std::get<LeaseHeldElsewhere>(second).name, "Zelvan.Loomview.Legacy.884b048034fdb27c");
  // The fake reports the same error chain as the system leases, so callers tested with it meet the
  // real texts.
  EXPECT_EQ(testing::error_chain_of([&] { leases.reopen_running_application(lease.name); }),
            std::string(kCannotReopen) + ": " + std::string(kStillStarting));
  int reopened = 0;
  auto registration = leases.register_application_window(lease, [&] { ++reopened; });
  leases.reopen_running_application(lease.name);
  // The fake has called the handler by the time the request returns, so a plain int without lock
  // or wait is enough.
  EXPECT_EQ(reopened, 1);
  registration.reset();
  lease.hold.reset();
  EXPECT_TRUE(std::holds_alternative<ApplicationLease>(leases.acquire_application_lease("/srv/loomview")));
}

}  // namespace
}  // namespace loomview::platform

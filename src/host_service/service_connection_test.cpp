/*
 * Checks connecting to the host service against a fake service that offers a socket and a status
 * record in a temporary directory. One helper derives settings that match the fake, and another
 * runs a whole connect and turns its outcome into a text, empty on success. Tests then change one
 * thing, the record, the settings, the socket's owner or its backlog, and compare the text.
 */
#include "host_service/service_connection.h"

#include "tests/support/host_service/fake_host_service.h"
#include "tests/support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace loomview::host_service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using loomview::testing::FakeHostService;
using loomview::testing::ForeignSocketOwner;
using loomview::testing::TempDir;

// The test's own user serves as the service user, so an unchanged fake passes the checks. The
// short pause keeps retries quick.
HostServiceSettings settings_for(const FakeHostService& service) {
  HostServiceSettings s;
  s.socket_path = service.socket_path();
  s.status_path = service.status_path();
  s.service_uids = {FakeHostService::uid()};
  s.busy_window = 3s;
  s.busy_pause = 10ms;
  return s;
}

// "" when the connect succeeds and the service sees the socket's client.
std::string connect_error(const HostServiceSettings& settings) {
  asio::io_context io;
  // The closure holds the captured reference that the coroutine uses after it resumes, so it is a
  // named variable that outlives io.run().
  auto attempt = [&]() -> asio::awaitable<std::string> {
    try {
      PipeSocket pipe = co_await connect_host_service_pipe(settings);
      co_return pipe.is_open() ? "" : "closed";
    } catch (const Error& e) {
      co_return e.what();
    }
  };
  auto done = asio::co_spawn(io, attempt(), asio::use_future);
  io.run();
  return done.get();
}

TEST(ServiceConnection, ConnectsToTheRunningService) {
  TempDir dir;
  FakeHostService service(dir.path());
  EXPECT_EQ(connect_error(settings_for(service)), "");
}

// Each case breaks one condition. Pid 0 counts as not running, while pid 1 is a plausible value
// that differs from the peer's, so it gets as far as the comparison.
TEST(ServiceConnection, RecordChecksTable) {
  struct Case {
    const char* name;
    std::function<void(FakeHostService&, HostServiceSettings&)> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no record", [](FakeHostService& s, HostServiceSettings&) { s.remove_record(); },
       "Host service is not installed"},
      {"stopped", [](FakeHostService& s, HostServiceSettings&) { s.write_record("stopped", FakeHostService::pid()); },
       "Host service is not running"},
      {"running with pid 0", [](FakeHostService& s, HostServiceSettings&) { s.write_record("running", 0); },
       "Host service is not running"},
      {"another pid", [](FakeHostService& s, HostServiceSettings&) { s.write_record("running", 1); },
       "Untrusted service pipe"},
      {"peer is not a service user",
       [](FakeHostService&, HostServiceSettings& st) { st.service_uids = {FakeHostService::uid() + 1}; },
       // The record's owner is checked first, and it is the same user.
       "Service manager unavailable"},
      {"record writable by others",
       [](FakeHostService& s, HostServiceSettings&) {
         std::filesystem::permissions(s.status_path(), std::filesystem::perms::others_write,
                                      std::filesystem::perm_options::add);
       },
       "Service manager unavailable"},
      {"malformed record", [](FakeHostService& s, HostServiceSettings&) { s.write_record_text("{\"state\":1}"); },
       "Service manager unavailable"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FakeHostService service(dir.path());
    HostServiceSettings settings = settings_for(service);
    // Runs after the settings are built, so a case can alter either the record on disk or the
    // settings.
    c.arrange(service, settings);
    EXPECT_EQ(connect_error(settings), c.error) << c.name;
    // A socket that fails the check is closed at once.
    EXPECT_TRUE(service.wait_for_open_connections(0)) << c.name;
  }
}

// Giving the record to user 4242 satisfies the owner check, which leaves the peer's uid of 0 as
// the reason for the refusal. The plain table cannot reach this, as record and peer share one user
// there.
TEST(ServiceConnection, PeerUserMustBeAServiceUser) {
  if (FakeHostService::uid() != 0) GTEST_SKIP() << "giving the record to another user needs root";
  TempDir dir;
  FakeHostService service(dir.path());
  // The record belongs to the configured service user, but the socket's peer runs as root.
  constexpr std::uint32_t kServiceUser = 4242;
  service.chown_record(kServiceUser);
  HostServiceSettings settings = settings_for(service);
  settings.service_uids = {kServiceUser};
  EXPECT_EQ(connect_error(settings), "Untrusted service pipe");
}

// The fake writes the record but does not listen; a different process holds the socket path, so
// the pids disagree.
TEST(ServiceConnection, SocketOwnedByAnotherProcessIsUntrusted) {
  TempDir dir;
  FakeHostService service(dir.path(), FakeHostService::Options{.listen = false});
  ForeignSocketOwner other(service.socket_path());
  ASSERT_NE(other.pid(), FakeHostService::pid());
  EXPECT_EQ(connect_error(settings_for(service)), "Untrusted service pipe");
}

TEST(ServiceConnection, MissingSocketFailsAtOnce) {
  TempDir dir;
  FakeHostService service(dir.path(), FakeHostService::Options{.listen = false});
  HostServiceSettings settings = settings_for(service);
  // A retry of a missing socket would take the whole busy window.
  settings.busy_window = 1h;
  EXPECT_EQ(connect_error(settings), std::make_error_code(std::errc::no_such_file_or_directory).message());
}

// With a window of one hour the connect can end in time only because the backlog clears. It runs
// on its own thread since connect_error blocks, and the 200 ms sleep leaves room for several 10 ms
// pauses before that.
TEST(ServiceConnection, BusySocketIsRetried) {
  TempDir dir;
  FakeHostService service(dir.path(), FakeHostService::Options{.busy = true});
  HostServiceSettings settings = settings_for(service);
  settings.busy_window = 1h;
  auto attempt = std::async(std::launch::async, [&] { return connect_error(settings); });
  std::this_thread::sleep_for(200ms);
  service.set_busy(false);
  EXPECT_EQ(attempt.get(), "");
}

// Once 100 ms have passed, the error of the last busy attempt is reported, not a separate timeout
// text.
TEST(ServiceConnection, BusyPastTheWindowFails) {
  TempDir dir;
  FakeHostService service(dir.path(), FakeHostService::Options{.busy = true});
  HostServiceSettings settings = settings_for(service);
  settings.busy_window = 100ms;
  EXPECT_EQ(connect_error(settings), std::make_error_code(std::errc::resource_unavailable_try_again).message());
}

}  // namespace
}  // namespace loomview::host_service

// The spawns with real children: stand-in scripts where the test needs a worker that misbehaves,
// the real program's worker roles otherwise.

#include "launcher/worker_spawn.h"

#include "common/clock.h"
#include "store/library.h"
#include "store/local_database.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

namespace loomview::launcher {
namespace {

using testing::TempDir;

// A stand-in worker: a shell script that gets the role as its one argument.
std::filesystem::path stand_in(const TempDir& dir, const std::string& name, const std::string& body) {
  const auto path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0700);
  return path;
}

signaling::ConnectionStatus accepted(std::string session_id) {
  signaling::ConnectionStatus s;
  s.destination_platform = "linux";
  s.session_id = std::move(session_id);
  s.state = "CONNECTION_ACCEPTED";
  s.endpoint = "127.0.0.1:1";
  s.access_key = "k";
  return s;
}

std::pair<std::string, std::string> next(ActionReceiver& receiver) {
  auto a = receiver.receive();
  if (!a) return {"closed", ""};
  return {a->action + " " + a->session_id, a->comment};
}

TEST(WorkerSpawn, SessionWorkerGetsItsRoleLabelAndOnlyItsOwnFiles) {
  TempDir dir;
  store::save_device(store::new_local_store(dir.path()), store::parse_device_id("123456789"), "  Office PC ", "", false);
  // Reports what it was given as the outcome's error once its input ends; ls shows the
  // descriptors a program of the worker inherits (and its own listing, 3).
  const auto program = stand_in(dir, "worker",
                                "read line; cat >/dev/null; "
                                "printf '{\"history\":null,\"error\":\"%s|%s|%s|' \"$1\" "
                                "\"$LOOMVIEW_VIEWER_LABEL\" \"$ZELVAN_REMOTE_DEVICE_PLATFORM\"; "
                                "ls /proc/self/fd | tr '\\n' ' '; printf '\"}'");
  // A descriptor some other thread opened without close-on-exec.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  auto [sender, receiver] = make_action_queue();
  platform::OwnedFd in = spawn_session_worker(dir.path(), "123456789", accepted("s1"), "Ann", "ann@example.com",
                                              sender, WorkerSpawnOptions{.program = program});
  ::close(leaked);
  in.reset();
  EXPECT_EQ(next(receiver), (std::pair<std::string, std::string>{
                                "finished s1",
                                R"({"history":null,"error":"session-worker|Office PC (123-456-789)|linux|0 1 2 3 "})"}));
  EXPECT_EQ(viewer_label(dir.path(), "987654321"), "Remote computer (987-654-321)");
}

TEST(WorkerSpawn, SessionWorkerWithoutOneOutcomeFails) {
  TempDir dir;
  const std::string cases[] = {
      "read line; printf '{\"history\":null,\"error\":null}x'",
      "read line; printf '{\"history\":null,\"error\":null}'; kill -9 $$",
      "read line; kill -9 $$",
  };
  for (const auto& body : cases) {
    const auto program = stand_in(dir, "worker", body);
    auto [sender, receiver] = make_action_queue();
    platform::OwnedFd in =
        spawn_session_worker(dir.path(), "123456789", accepted("s2"), "", "", sender, WorkerSpawnOptions{.program = program});
    const auto got = next(receiver);
    // A killed worker whose whole outcome got out still reports it.
    if (body.find("error\":null}'; kill") != std::string::npos) {
      EXPECT_EQ(got.first, "finished s2") << body;
    } else {
      EXPECT_EQ(got, (std::pair<std::string, std::string>{"failed s2", std::string(kSessionFailed)})) << body;
    }
  }
}

// Closing one worker's pipe stops that worker only: the other one still holds its pipe and
// reports after it.
TEST(WorkerSpawn, ClosingOnePipeStopsOnlyThatWorker) {
  TempDir dir;
  const auto program = stand_in(dir, "worker", "read line; cat >/dev/null; printf '{\"error\":null}'");
  auto [sender, receiver] = make_action_queue();
  platform::OwnedFd a = spawn_session_worker(dir.path(), "123456789", accepted("a"), "", "", sender,
                                             WorkerSpawnOptions{.program = program});
  platform::OwnedFd b = spawn_session_worker(dir.path(), "123456789", accepted("b"), "", "", sender,
                                             WorkerSpawnOptions{.program = program});
  a.reset();
  EXPECT_EQ(next(receiver).first, "finished a");
  b.reset();
  EXPECT_EQ(next(receiver).first, "finished b");
}

// A worker that ignores the end of its input is killed once the grace period has passed on the
// guard's clock, and reported as failed.
TEST(WorkerSpawn, AWorkerThatOutlivesItsPipeIsKilledAfterTheGrace) {
  TempDir dir;
  const auto program = stand_in(dir, "worker", "read line; exec sleep 600");
  FakeClock clock;
  const auto start = clock.steady_now();
  auto [sender, receiver] = make_action_queue();
  WorkerSpawnOptions options{.program = program,
                             .sleep = [&clock](std::chrono::milliseconds d) { clock.advance(d); }};
  platform::OwnedFd session = spawn_session_worker(dir.path(), "123456789", accepted("s3"), "", "", sender, options);
  session.reset();
  EXPECT_EQ(next(receiver), (std::pair<std::string, std::string>{"failed s3", std::string(kSessionFailed)}));
  EXPECT_GE(clock.steady_now() - start, kWorkerExitGrace);

  HostRequest request;
  request.bind = "127.0.0.1:0";
  request.password = "k";
  platform::OwnedFd host = spawn_host_worker(request, sender, options);
  host.reset();
  EXPECT_EQ(next(receiver).first, "host_status ");
  EXPECT_EQ(next(receiver), (std::pair<std::string, std::string>{"host_stopped ", "failed"}));
  EXPECT_GE(clock.steady_now() - start, 2 * kWorkerExitGrace);
}

TEST(WorkerSpawn, RefusedHostRequestsReachTheLauncher) {
  HostRequest empty;
  empty.bind = "127.0.0.1:0";
  HostRequest huge = empty;
  huge.password = "k";
  huge.bind = std::string(70000, '1');
  const std::pair<HostRequest, std::string> cases[] = {
      {empty, "Cannot start host: Host password is required"},
      {huge, "Cannot start host: Host configuration is too large"},
  };
  for (const auto& [request, status] : cases) {
    auto [sender, receiver] = make_action_queue();
    platform::OwnedFd in = spawn_host_worker(request, sender, WorkerSpawnOptions{.program = LOOMVIEW_BINARY});
    EXPECT_EQ(next(receiver), (std::pair<std::string, std::string>{"host_status ", status}));
    EXPECT_EQ(next(receiver), (std::pair<std::string, std::string>{"host_stopped ", "failed"}));
  }
}

}  // namespace
}  // namespace loomview::launcher

#pragma once

// The launcher worker thread's context on a signaling double, stepped pass by pass on a manual
// clock, with a recording shell and worker_stub as the program the workers run.

#include "launcher/launcher_actions.h"
#include "launcher/worker_input_pipe.h"
#include "platform/fake/recording_shell.h"
#include "signaling/client_test_fixture.h"
#include "signaling/devices.h"
#include "store/library.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace loomview::launcher {

class LauncherActions : public ::testing::Test {
 protected:
  explicit LauncherActions(testing::DoubleOptions options = {}) : f(std::move(options)) {}

  signaling::ClientFixture f;
  FakeClock clock;
  platform::RecordingShell shell;
  testing::TempDir stubs;
  testing::ScopedEnv stub_dir{"WORKER_STUB_DIR", stubs.path().string()};
  std::unique_ptr<LauncherContext> c;
  LauncherHandle handle;

  // Loads the launcher (signed in on the double unless email is empty) and runs the first pass,
  // which registers this computer.
  void load(const std::string& email = "ann@example.test") {
    signaling::SignalingClient client = f.open_on_double();
    if (!email.empty()) signaling::ClientFixture::sign_in(client, email);
    auto queue = make_action_queue();
    c = std::make_unique<LauncherContext>();
    c->shared = std::make_shared<SharedState>();
    c->sender = queue.sender;
    c->receiver = std::move(queue.receiver);
    c->data_dir = f.data();
    c->clock = &clock;
    c->machine = &f.machine();
    c->shell = &shell;
    c->worker_spawn.program = std::filesystem::path(WORKER_STUB_BINARY);
    handle = LauncherHandle{queue.sender, c->shared};
    load_launcher_startup(*c);
    run_status_pass(*c, std::chrono::seconds(0));
  }

  LauncherState state() { return snapshot_launcher_state(handle); }

  // Passes until the queue is empty, so this action and whatever was queued before it have run;
  // returns the state after them. The action goes in as the back end's own (automatic stays).
  LauncherState run(Action a) {
    EXPECT_TRUE(send_launcher_event(c->sender, std::move(a)));
    return settle();
  }
  // The same through the front ends' way in.
  LauncherState run_from_page(Action a) {
    submit_launcher_action(handle, std::move(a));
    return settle();
  }
  LauncherState settle() {
    while (run_status_pass(*c, std::chrono::seconds(0)) == PassEnd::action) {
    }
    return state();
  }
  LauncherState run(std::string name, std::string id = "") {
    Action a = internal_action(std::move(name));
    a.id = std::move(id);
    return run(std::move(a));
  }
  // Passes, each waiting up to 100 ms for what watchers queue, until done() holds (30 s at most).
  bool run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      run_status_pass(*c, std::chrono::milliseconds(100));
    }
    return done();
  }

  std::vector<std::string> api_paths() {
    std::vector<std::string> out;
    for (const auto& r : f.server().requests()) out.push_back(r.target.substr(0, r.target.find('?')));
    return out;
  }
  bool sent(const std::string& path) {
    const auto paths = api_paths();
    return std::find(paths.begin(), paths.end(), path) != paths.end();
  }
  std::string body_of(const std::string& path) {
    for (const auto& r : f.server().requests()) {
      if (r.target.substr(0, r.target.find('?')) == path) return r.body;
    }
    return "";
  }
  std::string log_text() { return testing::read_file(f.data() / "logs" / "client.log"); }

  // Another signed-in, registered computer on the same double.
  signaling::SignalingClient other(testing::TempDir& data, const std::string& email) {
    signaling::SignalingClient o = signaling::open_signaling_client(data.path(), f.machine());
    signaling::set_signaling_address(o, f.server().origin());
    signaling::ClientFixture::sign_in(o, email);
    signaling::register_device(o, 0, f.machine());
    return o;
  }

  // A request from `from` to this computer, published as `incoming` by a pass.
  signaling::ConnectionStatus incoming_from(const signaling::SignalingClient& from) {
    const auto request = signaling::request_connection(from, c->client->id->text());
    clock.advance(std::chrono::seconds(2));
    run_status_pass(*c, std::chrono::seconds(0));
    EXPECT_TRUE(state().incoming.has_value());
    return request;
  }

  // The request lines worker_stub recorded for a role, oldest first.
  std::vector<std::string> stub_requests(const std::string& role) {
    std::vector<std::pair<std::filesystem::file_time_type, std::string>> found;
    for (const auto& e : std::filesystem::directory_iterator(stubs.path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(role + ".") && name.ends_with(".request")) {
        found.emplace_back(e.last_write_time(), testing::read_file(e.path()));
      }
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& [t, text] : found) out.push_back(std::move(text));
    return out;
  }
  // Waits until the stub has recorded `count` requests of the role.
  std::vector<std::string> await_stub_requests(const std::string& role, std::size_t count = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (stub_requests(role).size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return stub_requests(role);
  }
};

inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

}  // namespace loomview::launcher

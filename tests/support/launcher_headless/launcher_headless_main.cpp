// The launcher back end in a process of its own, driven line by line from standard input:
//   an Action JSON       submitted, then (unless --no-wait) awaited until carried out; a full
//                        queue drops it
//   state                prints the state document
//   wait KEY JSON        prints the first document whose top-level KEY equals JSON; 30 s, else exit 3
// A line that is not an action prints "refused: " and the reason on standard error.
// --worker-exe PATH runs PATH in place of this program's worker roles.

#include "common/error.h"
#include "launcher/launcher_backend.h"
#include "launcher/records_json.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

namespace {

using namespace loomview;
using namespace loomview::launcher;
using namespace std::chrono_literals;

std::string document(const LauncherHandle& handle) {
  std::string out;
  serialize_launcher_state(snapshot_launcher_state(handle), out);
  return out;
}

// Waits until the worker has carried out one more action than `after`.
void await_action(const LauncherHandle& handle, std::uint64_t after) {
  std::unique_lock lock(handle.shared->mutex);
  handle.shared->changed.wait(lock, [&] { return handle.shared->actions_carried_out > after; });
}

int wait_for(const LauncherHandle& handle, const std::string& key, const std::string& json_text) {
  nlohmann::json want;
  try {
    want = nlohmann::json::parse(json_text);
  } catch (const std::exception&) {
    std::cerr << "refused: the wait value is not JSON\n";
    return 0;
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string doc = document(handle);
    const auto parsed = nlohmann::json::parse(doc);
    if (parsed.contains(key) && parsed[key] == want) {
      std::cout << doc << std::endl;
      return 0;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::cerr << "timed out waiting for " << key << "\n";
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_dir;
  bool wait = true;
  BackendOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--data-dir" && i + 1 < argc) {
      data_dir = argv[++i];
    } else if (a == "--no-wait") {
      wait = false;
    } else if (a == "--worker-exe" && i + 1 < argc) {
      options.worker_program = argv[++i];
    } else {
      std::cerr << "usage: launcher_headless --data-dir D [--no-wait] [--worker-exe PATH]\n";
      return 2;
    }
  }
  if (data_dir.empty()) {
    std::cerr << "usage: launcher_headless --data-dir D [--no-wait] [--worker-exe PATH]\n";
    return 2;
  }
  LauncherHandle handle;
  try {
    handle = start_launcher_backend(data_dir, std::move(options));
  } catch (const Error& e) {
    std::cerr << "Error: " << e.chain() << "\n";
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    if (line == "state") {
      std::cout << document(handle) << std::endl;
      continue;
    }
    if (line.rfind("wait ", 0) == 0) {
      const std::string rest = line.substr(5);
      const auto space = rest.find(' ');
      if (space == std::string::npos) {
        std::cerr << "refused: wait needs a key and a JSON value\n";
        continue;
      }
      if (const int rc = wait_for(handle, rest.substr(0, space), rest.substr(space + 1)); rc != 0) {
        std::_Exit(rc);
      }
      continue;
    }
    Action action;
    try {
      action = parse_action_json(line);
    } catch (const Error& e) {
      std::cerr << "refused: " << e.what() << "\n";
      continue;
    }
    std::uint64_t done = 0;
    {
      std::lock_guard lock(handle.shared->mutex);
      done = handle.shared->actions_carried_out;
    }
    if (try_send_launcher_event(handle.sender, action) != TrySend::sent) {
      // Full: dropped, and the status says so.
      submit_launcher_action(handle, std::move(action));
      continue;
    }
    if (wait) await_action(handle, done);
  }
  std::cout.flush();
  // The worker thread runs for the life of the process.
  std::_Exit(0);
}

// worker_stub ROLE: stands in for `session-worker` and `host-worker`.
//
// It reads the request line from standard input (up to the first line feed or the end) and, when
// WORKER_STUB_DIR is set, writes it to <dir>/<role>.<pid>.request and its environment (one entry a
// line) to <dir>/<role>.<pid>.env. Then it follows WORKER_STUB_SCRIPT, commands separated by ";":
//   line TEXT      prints TEXT and a line feed, flushed (a readiness line)
//   row            begins a real outgoing history row for the request's id, root and account; at
//                  the end it is finalized completed and printed as the Outcome
//   error TEXT     at the end prints the Outcome {"history":null,"error":TEXT}
//   after MS       ends after MS milliseconds even while the input stays open
//   exit N         exit status (default 0)
// Otherwise it ends when its input ends or carries one more byte, like the real workers.

#include "launcher/worker_records.h"
#include "store/library.h"
#include "store/local_database.h"
#include "store/session_lease.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace loomview;

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find(sep, start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The request line, read byte by byte so nothing behind it is consumed.
std::string read_request_line() {
  std::string line;
  char c;
  while (::read(0, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

// Waits for one more byte or the end of input, at most `limit_ms` when given.
void wait_for_stop(std::optional<int> limit_ms) {
  pollfd p{0, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms.value_or(0));
  for (;;) {
    int timeout = -1;
    if (limit_ms) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<long long>(left.count(), 0));
    }
    if (::poll(&p, 1, timeout) < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string role = argc > 1 ? argv[1] : "worker";
  const std::string request = read_request_line();
  if (const char* dir = std::getenv("WORKER_STUB_DIR")) {
    const std::string base = std::string(dir) + "/" + role + "." + std::to_string(::getpid());
    std::ofstream(base + ".env.part") << [] {
      std::string all;
      for (char** e = environ; e && *e; ++e) all += std::string(*e) + "\n";
      return all;
    }();
    std::ofstream(base + ".request.part") << request;
    // Complete files only: readers look for the final names.
    std::rename((base + ".env.part").c_str(), (base + ".env").c_str());
    std::rename((base + ".request.part").c_str(), (base + ".request").c_str());
  }

  std::optional<int> after;
  std::optional<std::string> error;
  bool row = false;
  int status = 0;
  const char* script = std::getenv("WORKER_STUB_SCRIPT");
  for (const std::string& command : split(script ? script : "", ';')) {
    const std::size_t space = command.find(' ');
    const std::string verb = command.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : command.substr(space + 1);
    if (verb == "line") {
      std::cout << arg << std::endl;
    } else if (verb == "row") {
      row = true;
    } else if (verb == "error") {
      error = arg;
    } else if (verb == "after") {
      after = std::stoi(arg);
    } else if (verb == "exit") {
      status = std::stoi(arg);
    }
  }

  std::optional<store::SessionLease> lease;
  std::optional<store::LocalStore> local;
  if (row) {
    const launcher::WorkerRequest r = launcher::deserialize_worker_request(request);
    local = store::new_local_store(r.root);
    lease = store::begin_session_record(*local, store::parse_device_id(r.id), store::Direction::outgoing,
                                        r.account_name, r.account_email);
  }
  wait_for_stop(after);
  if (row || error) {
    launcher::Outcome outcome;
    outcome.error = error;
    if (lease) {
      const store::History begun = lease->history();
      store::finalize_session_record(*local, begun.device_id, begun.history_id, 1, store::Status::completed,
                                     "session_closed");
      for (const store::History& h : store::list_history(*local, begun.device_id)) {
        if (h.history_id == begun.history_id) outcome.history = h;
      }
      lease->drop();
    }
    launcher::write_worker_outcome(outcome, std::cout);
  }
  return status;
}

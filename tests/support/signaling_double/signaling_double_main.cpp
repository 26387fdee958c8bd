// signaling_double --port P [--bind A] [--tls CERT KEY] [--fault NAME[:ARG]]... [--otp CODE]
//                  [--request-timeout SECONDS] [--no-relay] [--state FILE]
// Serves until SIGTERM or SIGINT; prints "signaling_double listening on <origin>" once ready.
#include "tests/support/signaling_double/signaling_double.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

// Exit codes: 2 for a bad argument, 1 when the double cannot start, 0 after a stop signal.
int main(int argc, char** argv) {
  using namespace loomview::testing;
  DoubleOptions options;
  std::vector<DoubleFault> faults;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      // Moves i past the value it takes, so the loop does not read that value as an option. --tls
      // calls it twice, for the certificate and then the key.
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
        return argv[++i];
      };
      if (arg == "--port") {
        options.port = static_cast<std::uint16_t>(std::stoul(next()));
      } else if (arg == "--bind") {
        options.bind = next();
      } else if (arg == "--tls") {
        DoubleTls tls;
        tls.cert = next();
        tls.key = next();
        options.tls = tls;
      } else if (arg == "--otp") {
        options.otp = next();
      } else if (arg == "--request-timeout") {
        options.request_timeout = std::chrono::seconds(std::stoul(next()));
      } else if (arg == "--no-relay") {
        options.no_relay = true;
      } else if (arg == "--state") {
        options.state_file = next();
      } else if (arg == "--fault") {
        // Kept until the double exists, while a bad name or argument already ends in the usage
        // text.
        faults.push_back(parse_fault_option(next()));
      } else {
        throw std::invalid_argument("unexpected argument " + arg);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "signaling_double: %s\nusage: signaling_double --port P [--bind A] [--tls CERT KEY] "
                         "[--fault NAME[:ARG]]... [--otp CODE] "
                         "[--request-timeout SECONDS] [--no-relay] [--state FILE]\n", e.what());
    return 2;
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // New threads inherit the mask of their creator. A signal that arrives early stays pending for
  // sigwait instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // before the double's thread starts
  try {
    SignalingDouble server(options);
    // Added before the ready line, so a client that waits for that line meets the faults from its
    // first request.
    for (auto& f : faults) server.add_fault(f);
    std::printf("signaling_double listening on %s\n", server.origin().c_str());
    // Output to a pipe is buffered in blocks, so a waiting parent would not see the line without
    // this.
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop_signals, &received);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "signaling_double: %s\n", e.what());
    return 1;
  }
  return 0;
}

// signaling_child exchange ORIGIN METHOD PATH [BODY]
//   One exchange with a fresh device token, signed out: the reply body on stdout, or the error
//   chain on stderr and exit status 1.
// signaling_child DIR CALL [ARGS]: see signaling_child_calls.h.
#include "signaling/client.h"
#include "signaling/endpoint.h"
#include "signaling/exchange.h"
#include "tests/support/signaling_child/signaling_child_calls.h"

#include <cstdio>
#include <string>

namespace {

using namespace loomview;

int exchange(int argc, char** argv) {
  if (argc < 5 || argc > 6) {
    std::fprintf(stderr, "usage: signaling_child exchange ORIGIN METHOD PATH [BODY]\n");
    return 2;
  }
  signaling::SignalingClient client;
  client.address = signaling::validate_signaling_origin(argv[2]);
  client.token = signaling::generate_device_token();
  const std::string body = argc == 6 ? argv[5] : "";
  signaling::init_http_client();
  const std::string reply = signaling::run_on_signaling_worker([&] {
    return signaling::signaling_request(client, argv[3], argv[4], body, std::chrono::seconds(10));
  });
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "exchange") return exchange(argc, argv);
    if (argc >= 3) return testing::run_client_call(argc, argv);
  } catch (...) {
    const Error error = to_error(std::current_exception());
    std::fprintf(stderr, "%s\n", error.chain().c_str());
    return 1;
  }
  std::fprintf(stderr, "usage: signaling_child exchange ORIGIN METHOD PATH [BODY] | DIR CALL [ARGS]\n");
  return 2;
}

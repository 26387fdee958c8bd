// Signaling input: URLs must read back as they were written, form pairs must survive a write and a
// read, and records, origins and replies must fail only with an Error.
#include "common/error.h"
#include "common/unicode_text.h"
#include "common/web_url.h"
#include "signaling/connections.h"
#include "signaling/devices.h"
#include "signaling/endpoint.h"
#include "signaling/records.h"

#include <cstdint>
#include <string>

namespace {

using namespace loomview;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void url_round_trip(const std::string& input) {
  std::string first;
  try {
    first = parse_web_url(input).serialize();
  } catch (const Error&) {
    return;
  }
  // A written URL parses again, to itself.
  std::string second;
  try {
    second = parse_web_url(first).serialize();
  } catch (const Error&) {
    check(false);
  }
  check(second == first);
}

void form_round_trip(const std::string& input) {
  const FormPairs pairs = parse_form_pairs(input);
  check(parse_form_pairs(serialize_form_pairs(pairs)) == pairs);
  const std::string value = text::replace_invalid_utf8(input);
  const FormPairs one = parse_form_pairs("v=" + form_value(value) + "&w=1");
  check(one.size() == 2 && one[0].first == "v" && one[0].second == value && one[1].first == "w");
}

// A resolved host endpoint comes back in a form that reads as itself.
void endpoint_round_trip(const std::string& input) {
  std::string first;
  try {
    first = signaling::canonical_host_endpoint(input);
  } catch (const Error&) {
    return;
  }
  std::string second;
  try {
    second = signaling::canonical_host_endpoint(first);
  } catch (const Error&) {
    check(false);
  }
  check(second == first);
}

template <typename F>
void quietly(F&& f) {
  try {
    f();
  } catch (const Error&) {
  }
}

// A status read in the launcher's form is written back to a text that reads as the same status;
// an offer is judged without failing in any other way, one endpoint text per line of the input.
void connection_records(const std::string& input) {
  signaling::ConnectionStatus status;
  try {
    status = signaling::deserialize_connection_status(input);
  } catch (const Error&) {
    status = {};
  }
  check(signaling::deserialize_connection_status(signaling::serialize_connection_status(status)) == status);
  if (status.direct) quietly([&] { signaling::validate_direct_offer(*status.direct); });
  signaling::DirectOffer offer{{}, std::string(64, 'a')};
  std::size_t start = 0;
  while (offer.endpoints.size() < 4) {
    const std::size_t end = input.find('\n', start);
    offer.endpoints.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  quietly([&] { signaling::validate_direct_offer(offer); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  url_round_trip(input);
  form_round_trip(input);
  endpoint_round_trip(input);
  if (text::is_valid_utf8(input)) check(signaling::first_chars(input, 3).size() <= input.size());
  quietly([&] { signaling::validate_signaling_origin(input); });
  quietly([&] { signaling::read_reply(input, signaling::read_account_user); });
  quietly([&] { signaling::read_reply(input, signaling::read_client_update); });
  quietly([&] { signaling::read_reply(input, signaling::read_update_reply); });
  quietly([&] { signaling::read_reply(input, signaling::read_connection_status); });
  quietly([&] { signaling::read_reply(input, signaling::read_pending_requests); });
  connection_records(input);
  return 0;
}

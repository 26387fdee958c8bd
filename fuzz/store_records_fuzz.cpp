// Bytes as the local store's records, the identity file, a Device ID and a date-time. Every refusal
// must be an Error; every accepted record, written back, must read back equal.

#include "store/identity.h"
#include "store/records.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

template <typename F>
void refusal_is_an_error(F&& f) {
  try {
    f();
  } catch (const loomview::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace loomview::store;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  refusal_is_an_error([&] {
    const History h = deserialize_history(text);
    std::string out;
    serialize_history_json(h, out);
    if (deserialize_history(out) != h) std::abort();
  });
  refusal_is_an_error([&] {
    const SavedDevice d = deserialize_saved_device(text);
    std::string out;
    serialize_saved_device_json(d, out);
    if (deserialize_saved_device(out) != d) std::abort();
  });
  refusal_is_an_error([&] {
    const Identity i = parse_identity(text);
    const Identity back = parse_identity(identity_file_text(i));
    if (back.device_id != i.device_id || back.schema_version != i.schema_version) std::abort();
  });
  refusal_is_an_error([&] {
    const DeviceId id = parse_device_id(text);
    if (parse_device_id(format_device_id(id)) != id) std::abort();
  });
  refusal_is_an_error([&] {
    const Timestamp t = parse_timestamp(text);
    if (parse_timestamp(format_timestamp(t)) != t) std::abort();
  });
  return 0;
}

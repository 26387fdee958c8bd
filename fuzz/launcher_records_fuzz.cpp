// Bytes through every record reader of the launcher and the controller ID rules. Every refusal
// must be an Error; every accepted record, written back, must read back equal.

#include "common/error.h"
#include "launcher/access_settings.h"
#include "launcher/launcher_records.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace loomview::launcher;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& codec : record_codecs()) {
    try {
      if (!codec.round_trips(text)) std::abort();
    } catch (const loomview::Error&) {
    }
  }
  try {
    const auto ids = parse_controller_ids(text);
    std::string joined;
    for (const auto& id : ids) joined += id.text() + "\n";
    if (parse_controller_ids(joined) != ids) std::abort();
  } catch (const loomview::Error&) {
  }
  return 0;
}

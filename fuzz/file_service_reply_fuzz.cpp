// Any bytes as a reply of the file service: the head and body checks, then the listing reader and
// the reply lookups that the engine and runner make. Every refusal must be an Error; an accepted
// listing never holds a name that could climb out of its folder.

#include "native/file_service_client.h"
#include "native/listing.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace native = loomview::native;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const loomview::JsonValue reply = native::parse_file_service_response(bytes);
    native::reply_text(reply, "status");
    native::reply_bool(reply, "busy");
    native::reply_u64(reply, "revision");
    native::reply_texts(reply, "roots");
    for (const auto& entry : native::read_entries(reply)) {
      if (!native::is_acceptable_entry_name(entry.name)) std::abort();
    }
  } catch (const loomview::Error&) {
  }
  return 0;
}

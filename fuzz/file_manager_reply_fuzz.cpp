// Any bytes as a reply of the file service: the head and body checks, then the listing reader and
// the reply lookups that the engine and runner make. Every refusal must be an Error; an accepted
// listing never holds a name that could climb out of its folder.

#include "file_window/file_manager_client.h"
#include "file_window/listing.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace file_window = loomview::file_window;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const loomview::JsonValue reply = file_window::parse_file_service_response(bytes);
    file_window::reply_text(reply, "status");
    file_window::reply_bool(reply, "busy");
    file_window::reply_u64(reply, "revision");
    file_window::reply_texts(reply, "roots");
    for (const auto& entry : file_window::read_entries(reply)) {
      if (!file_window::is_acceptable_entry_name(entry.name)) std::abort();
    }
  } catch (const loomview::Error&) {
  }
  return 0;
}

// Bytes as the files of the older library and as a development endpoint. Every refusal must be an
// Error, and a history file read record by record must give what the whole-document reader gives:
// the same records, or the same error.

#include "store/legacy_library.h"
#include "store/resolver.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const loomview::Error& e) {
    return e.chain();
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace loomview::store;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::uint32_t version = 0;
  std::uint32_t whole_version = 0;
  std::vector<History> streamed;
  std::vector<History> whole;
  const std::string streamed_error = error_of([&] { streamed = parse_legacy_history_file(std::string(text), version); });
  const std::string whole_error = error_of([&] { whole = parse_legacy_history_document(text, whole_version); });
  if (streamed_error != whole_error) std::abort();
  if (whole_error.empty() && (streamed != whole || version != whole_version)) std::abort();
  error_of([&] { parse_legacy_index(text, version); });
  error_of([&] { parse_legacy_transaction(text, version); });
  error_of([&] { parse_development_endpoint(text); });
  return 0;
}

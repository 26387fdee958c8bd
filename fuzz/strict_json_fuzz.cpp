// Any bytes through the strict JSON reader: every refusal must be an Error with a JSON kind, and
// whatever it accepts, written back by the compact writer, must read back the same.

#include "common/json_text.h"
#include "common/strict_json.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using loomview::JsonValue;

void write(loomview::JsonText& w, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::null: w.null(); break;
    case JsonValue::Kind::boolean: w.boolean(v.as_boolean()); break;
    case JsonValue::Kind::integer:
      if (auto i = v.as_int64()) {
        w.integer(*i);
      } else {
        w.integer(*v.as_uint64());
      }
      break;
    case JsonValue::Kind::number: w.number(*v.as_double()); break;
    case JsonValue::Kind::string: w.string(v.as_string()); break;
    case JsonValue::Kind::array:
      w.begin_array();
      for (const auto& e : v.as_array()) write(w, e);
      w.end_array();
      break;
    case JsonValue::Kind::object:
      w.begin_object();
      for (const auto& m : v.as_object()) {
        w.key(m.key);
        write(w, m.value);
      }
      w.end_object();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  JsonValue v;
  try {
    v = loomview::parse_json(text);
  } catch (const loomview::Error& e) {
    if (!e.kind<loomview::JsonErrorKind>()) std::abort();
    return 0;
  }
  std::string once;
  loomview::JsonText w1(once);
  write(w1, v);
  // A number may change its form once (-0.0 is written "-0", which reads back as the integer 0);
  // after that the text must be stable.
  std::string twice;
  loomview::JsonText w2(twice);
  write(w2, loomview::parse_json(once));
  std::string thrice;
  loomview::JsonText w3(thrice);
  write(w3, loomview::parse_json(twice));
  if (twice != thrice) std::abort();
  return 0;
}

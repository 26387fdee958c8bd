/*
 * Both readers fetch the string before the try block, so only an Error from the parser itself is
 * passed to fail_with.
 */
#include "store/json_fields.h"

namespace loomview::store {

DeviceId read_device_id(const JsonView& v) {
  const std::string& text = v.string();
  try {
    return parse_device_id(text);
  } catch (const Error& e) {
    v.fail_with(e);
  }
}

Timestamp read_timestamp(const JsonView& v) {
  const std::string& text = v.string();
  try {
    return parse_timestamp(text);
  } catch (const Error& e) {
    v.fail_with(e);
  }
}

}  // namespace loomview::store

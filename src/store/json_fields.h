#pragma once

// The store's value types inside JSON: a Device ID or a date-time is a JSON string that goes
// through its own parser, whose message becomes the reading error.

#include "common/strict_json.h"
#include "store/device_id.h"
#include "store/timestamp.h"

namespace loomview::store {

DeviceId read_device_id(const JsonView& v);
Timestamp read_timestamp(const JsonView& v);

}  // namespace loomview::store

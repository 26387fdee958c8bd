#pragma once

#include "common/error.h"

#include <string>

namespace loomview::testing {

// What a call throws as loomview::Error: its message alone, or its whole chain ("a: b: c").
// A call that throws nothing gives the empty text.
template <typename F>
std::string error_message_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

template <typename F>
std::string error_chain_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.chain();
  }
  return "";
}

}  // namespace loomview::testing

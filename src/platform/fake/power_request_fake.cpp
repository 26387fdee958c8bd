/*
 * Logs each request with the caller's thread name, and answers the scripted error only when the
 * flags equal kKeepAwakeState exactly.
 */
#include "platform/fake/power_request_fake.h"

#include <pthread.h>

namespace loomview::platform {

std::error_code FakePowerRequests::set_thread_execution_state(std::uint32_t flags) {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::lock_guard lock(mutex_);
  calls_.push_back({flags, name});
  if (flags == kKeepAwakeState) return keep_awake_error_;
  return {};
}

}  // namespace loomview::platform

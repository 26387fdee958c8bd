#include "platform/thread_name.h"

#include <pthread.h>

#include <string>

namespace loomview::platform {

void name_current_thread(std::string_view name) {
  const std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace loomview::platform

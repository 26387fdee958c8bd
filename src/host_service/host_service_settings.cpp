/*
 * Keeps one process-wide copy of the settings behind a mutex. The getter returns a copy, so a
 * later set does not change settings already handed out.
 */
#include "host_service/host_service_settings.h"

#include <mutex>

namespace loomview::host_service {
namespace {

std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}

HostServiceSettings& settings_slot() {
  static HostServiceSettings s;
  return s;
}

}  // namespace

HostServiceSettings default_host_service_settings() {
  std::lock_guard lock(settings_mutex());
  return settings_slot();
}

void set_default_host_service_settings(HostServiceSettings settings) {
  std::lock_guard lock(settings_mutex());
  settings_slot() = std::move(settings);
}

}  // namespace loomview::host_service

/*
 * Holds two optional values that the constructor seeds, the setters replace and the readers return
 * as copies. One mutex covers both, so a test may change a value while another thread reads it.
 */
#pragma once

// A machine identity for tests: the identifier and host name are whatever the test sets.

#include "platform/machine_id.h"

#include <mutex>

namespace loomview::platform {

class FakeMachineIdentity final : public MachineIdentity {
 public:
  // With no arguments the fake has an identifier of 32 hex digits and no host name; nullopt means
  // the value is absent.
  explicit FakeMachineIdentity(std::optional<std::string> id = std::string("0123456789abcdef0123456789abcdef"),
                               std::optional<std::string> host = std::nullopt)
      : id_(std::move(id)), host_(std::move(host)) {}

  void set_machine_id(std::optional<std::string> id) {
    std::lock_guard lock(mutex_);
    id_ = std::move(id);
  }
  void set_system_host_name(std::optional<std::string> host) {
    std::lock_guard lock(mutex_);
    host_ = std::move(host);
  }

  std::optional<std::string> machine_id() override {
    std::lock_guard lock(mutex_);
    return id_;
  }
  std::optional<std::string> system_host_name() override {
    std::lock_guard lock(mutex_);
    return host_;
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> id_;
  std::optional<std::string> host_;
};

}  // namespace loomview::platform

/*
 * Answers token, policy and library queries from public fields that a test sets, logging each
 * query before it is answered, so a failed one leaves its step too. The library object from
 * load_sas_library() writes to the same log through a reference to its owner, which must outlive
 * it. The mutex guards the log alone: set the fields while no other thread is calling in.
 */
#pragma once

// A scriptable secure-attention system for tests; records every step in the order it was taken:
// "token", "policy:<name>", "load", "lookup", "send:<as_user>", "free".

#include "platform/secure_attention.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace loomview::platform {

class FakeSecureAttentionSystem final : public SecureAttentionSystem {
 public:
  // Defaults: every condition in place (UIAccess 1, UAC on, policy 3, component with SendSAS).
  UiAccessReading token{true, 1};
  // Erasing an entry makes read_policy_dword() answer nullopt. The transparent std::less<> lets
  // find() take a string_view without building a string.
  std::map<std::string, std::uint32_t, std::less<>> policy{{"EnableLUA", 1}, {"SoftwareSASGeneration", 3}};
  bool library_loads = true;
  bool library_has_send_sas = true;

  std::vector<std::string> steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }

  UiAccessReading read_token_ui_access() override {
    note("token");
    return token;
  }
  std::optional<std::uint32_t> read_policy_dword(std::string_view value_name) override {
    note("policy:" + std::string(value_name));
    auto it = policy.find(value_name);
    if (it == policy.end()) return std::nullopt;
    return it->second;
  }
  std::unique_ptr<SasLibrary> load_sas_library() override {
    note("load");
    // A failed load hands out no object, so its "load" step is never followed by a "free" of its
    // own.
    if (!library_loads) return nullptr;
    return std::make_unique<Library>(*this);
  }

 private:
  class Library final : public SasLibrary {
   public:
    explicit Library(FakeSecureAttentionSystem& owner) : owner_(owner) {}
    ~Library() override { owner_.note("free"); }
    bool has_send_sas() override {
      owner_.note("lookup");
      // Read at lookup time, so a change made after the load still counts.
      return owner_.library_has_send_sas;
    }
    void send_sas(bool as_user) override { owner_.note(std::string("send:") + (as_user ? "true" : "false")); }

   private:
    FakeSecureAttentionSystem& owner_;
  };

  void note(std::string step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> steps_;
};

}  // namespace loomview::platform

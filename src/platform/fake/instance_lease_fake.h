#pragma once

// Leases held in memory, for tests of what runs on top of them: the name is computed from the
// path text as given (no folder is touched), a reopen calls the registered handler on the
// caller's thread, and a reopen with nobody registered fails at once as after the last try.

#include "common/error.h"
#include "platform/instance_lease.h"

#include <map>
#include <mutex>
#include <set>

namespace loomview::platform {

class FakeInstanceLeases final : public InstanceLeases {
 public:
  LeaseResult acquire_application_lease(const std::filesystem::path& data_dir) override {
    std::string name = application_lease_name(data_dir.native());
    std::lock_guard lock(state_->mutex);
    if (!state_->held.insert(name).second) return LeaseHeldElsewhere{std::move(name)};
    return ApplicationLease{name, std::make_unique<Hold>(state_, [name](State& s) { s.held.erase(name); })};
  }

  std::unique_ptr<LeaseHold> register_application_window(const ApplicationLease& lease,
                                                         std::function<void()> on_reopen) override {
    std::lock_guard lock(state_->mutex);
    if (!state_->handlers.emplace(lease.name, std::move(on_reopen)).second) {
      throw Error(std::string(kCannotRegisterWindow));
    }
    return std::make_unique<Hold>(state_, [name = lease.name](State& s) { s.handlers.erase(name); });
  }

  void reopen_running_application(const std::string& name) override {
    std::function<void()> handler;
    {
      std::lock_guard lock(state_->mutex);
      ++state_->reopens;
      if (auto it = state_->handlers.find(name); it != state_->handlers.end()) handler = it->second;
    }
    if (!handler) throw Error(LeaseErrorKind::timed_out, std::string(kCannotReopen), Error(std::string(kStillStarting)));
    handler();
  }

  int reopens() const {
    std::lock_guard lock(state_->mutex);
    return state_->reopens;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::set<std::string> held;
    std::map<std::string, std::function<void()>> handlers;
    int reopens = 0;
  };

  class Hold final : public LeaseHold {
   public:
    Hold(std::shared_ptr<State> state, std::function<void(State&)> release)
        : state_(std::move(state)), release_(std::move(release)) {}
    ~Hold() override {
      std::lock_guard lock(state_->mutex);
      release_(*state_);
    }

   private:
    std::shared_ptr<State> state_;
    std::function<void(State&)> release_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace loomview::platform

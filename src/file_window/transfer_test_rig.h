#pragma once

// The real engine and runner threads against the fake file service, with waits on snapshots.

#include "file_window/transfer_engine.h"
#include "tests/support/fake_file_service/fake_file_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace loomview::file_window {

class TransferRig {
 public:
  // Waits end when the state arrives; this only stops a hung test, and must outlast a planning pass
  // over 100,000 entries in a sanitizer build on a loaded machine.
  static constexpr auto kWait = std::chrono::minutes(5);

  ~TransferRig() { stop(); }

  void start() {
    handle_ = start_transfer_worker({fake.host(), fake.token()});
    // Both listings done, or the start-up failed with its text.
    ASSERT_TRUE(wait([](const TransferState& s) {
      return s.panes[1].generation > 0 || (s.status != kStatusConnecting && s.status != kStatusReady);
    })) << snap().status;
  }

  // Ends both threads: a closed file session makes a running copy fail, so nothing waits forever.
  void stop() {
    if (!handle_.state) return;
    auto threads = handle_.threads;
    handle_ = {};
    fake.set_closed(true);
    fake.release_stalls();
    EXPECT_TRUE(threads->wait_all_ended(kWait));
  }

  TransferState snap() const { return snapshot_transfer_state(handle_); }
  void act(const nlohmann::json& action) { queue_transfer_action(handle_, action); }
  const TransferEngineHandle& handle() const { return handle_; }

  bool wait(const std::function<bool(const TransferState&)>& done) const {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
      if (done(snap())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  bool wait_fake(const std::function<bool()>& done) const {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Waits until the pane's generation has moved past the given one and it is not loading.
  bool wait_listed(std::size_t pane, std::uint64_t after) const {
    return wait([&](const TransferState& s) { return s.panes[pane].generation > after && !s.panes[pane].loading; });
  }

  std::uint64_t generation(std::size_t pane) const { return snap().panes[pane].generation; }

  // Runs an engine action on a pane and waits until the pane has listed again (or failed).
  void act_and_list(std::size_t pane, const nlohmann::json& action) {
    const auto before = generation(pane);
    act(action);
    ASSERT_TRUE(wait_listed(pane, before)) << action.dump();
  }

  // Selects the named entries of a pane, in display order as a list view would.
  void select(std::size_t pane, const std::vector<std::string>& names) {
    const auto s = snap();
    nlohmann::json indices = nlohmann::json::array();
    for (std::size_t i = 0; i < s.panes[pane].entries->size(); ++i) {
      if (std::find(names.begin(), names.end(), (*s.panes[pane].entries)[i].name) != names.end()) indices.push_back(i);
    }
    act({{"action", "select"}, {"side", pane}, {"generation", s.panes[pane].generation}, {"indices", indices}});
  }

  const TransferJob* job(const TransferState& s, std::uint64_t id) const {
    for (const auto& j : s.jobs) {
      if (j.id == id) return &j;
    }
    return nullptr;
  }

  // Waits for the job to reach a final state and returns a copy of it.
  TransferJob finished(std::uint64_t id) const {
    TransferJob out;
    EXPECT_TRUE(wait([&](const TransferState& s) {
      const TransferJob* j = job(s, id);
      if (j == nullptr || is_active_job_state(j->state)) return false;
      out = *j;
      return true;
    })) << "job " << id << " did not finish";
    return out;
  }

  testing::FakeFileService fake;

 private:
  TransferEngineHandle handle_;
};

}  // namespace loomview::file_window

/*
 * Plays a display whose mode lists and result codes are set by the test. Trials and real switches
 * are both recorded in call order, whatever their result, and a successful real switch also
 * updates the current mode, so successive calls see a consistent display. One mutex guards all of
 * this state.
 */
#pragma once

// A scriptable display for tests: listed entries, the current mode, the answers to a test and a
// switch; records every switch.

#include "platform/display_modes.h"

#include <mutex>
#include <vector>

namespace loomview::platform {

class FakeDisplayModeSystem final : public DisplayModeSystem {
 public:
  struct Call {
    DisplayMode mode;
    bool test_only;
  };

  // Replaces both lists; leaving out the second argument empties the raw one.
  void set_entries(std::vector<DisplayModeEntry> plain, std::vector<DisplayModeEntry> raw = {}) {
    std::lock_guard lock(mutex_);
    plain_ = std::move(plain);
    raw_ = std::move(raw);
  }
  // Entries of 32 bits per pixel.
  void set_modes(const std::vector<DisplayMode>& modes) {
    std::vector<DisplayModeEntry> entries;
    for (const auto& m : modes) entries.push_back({m.width, m.height, 32});
    // The lock is taken inside this call. Holding it here as well would lock a non-recursive mutex
    // twice.
    set_entries(std::move(entries));
  }
  void set_current(std::optional<DisplayMode> mode) {
    std::lock_guard lock(mutex_);
    current_ = mode;
  }
  void set_test_result(std::int32_t code) {
    std::lock_guard lock(mutex_);
    test_result_ = code;
  }
  void set_change_result(std::int32_t code) {
    std::lock_guard lock(mutex_);
    change_result_ = code;
  }
  void set_restore_result(std::int32_t code) {
    std::lock_guard lock(mutex_);
    restore_result_ = code;
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    // A copy, so a reference into one result does not see later calls.
    return calls_;
  }
  int restores() const {
    std::lock_guard lock(mutex_);
    return restores_;
  }

  std::optional<DisplayMode> current_mode() override {
    std::lock_guard lock(mutex_);
    return current_;
  }
  std::optional<DisplayModeEntry> mode_at(std::uint32_t index, bool raw) override {
    std::lock_guard lock(mutex_);
    const auto& list = raw ? raw_ : plain_;
    if (index >= list.size()) return std::nullopt;
    return list[index];
  }
  std::int32_t change_mode(DisplayMode mode, bool test_only) override {
    std::lock_guard lock(mutex_);
    // Recorded before the result is chosen, so refused attempts show up too.
    calls_.push_back({mode, test_only});
    // A trial returns here and leaves the current mode alone.
    if (test_only) return test_result_;
    if (change_result_ == kDisplayChangeSuccessful) current_ = mode;
    return change_result_;
  }
  std::int32_t restore_stored_mode() override {
    std::lock_guard lock(mutex_);
    ++restores_;
    // Only counts and answers; the current mode stays as it was, even on success.
    return restore_result_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<DisplayModeEntry> plain_;
  std::vector<DisplayModeEntry> raw_;
  std::optional<DisplayMode> current_;
  // Refuses trials by default, so an unlisted size falls through to the closest listed mode unless
  // a test says otherwise.
  std::int32_t test_result_ = kDisplayChangeBadMode;
  std::int32_t change_result_ = kDisplayChangeSuccessful;
  std::int32_t restore_result_ = kDisplayChangeSuccessful;
  std::vector<Call> calls_;
  int restores_ = 0;
};

}  // namespace loomview::platform

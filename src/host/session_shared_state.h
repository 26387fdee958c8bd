#pragma once

// What the controller-message handling and the supervision of one host session share: the running
// flag, the input gate (controller input is applied only while the last capture succeeded) and the
// capture geometry (the size of the last picture, to which input positions are scaled).

#include <atomic>
#include <cstdint>
#include <mutex>

namespace loomview::host {

struct CaptureGeometry {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

class SessionSharedState {
 public:
  SessionSharedState(CaptureGeometry geometry, bool input_gate) : input_gate_(input_gate), geometry_(geometry) {}

  // Single flags, last writer wins; no lock.
  bool running() const { return running_.load(); }
  void set_running(bool on) { running_.store(on); }
  bool input_gate() const { return input_gate_.load(); }
  void set_input_gate(bool open) { input_gate_.store(open); }

  // The lock is held only to copy the two values.
  CaptureGeometry geometry() const {
    std::lock_guard lock(geometry_mutex_);
    return geometry_;
  }
  void set_geometry(CaptureGeometry geometry) {
    std::lock_guard lock(geometry_mutex_);
    geometry_ = geometry;
  }

 private:
  std::atomic<bool> running_{true};
  std::atomic<bool> input_gate_;
  mutable std::mutex geometry_mutex_;  // guards geometry_ only; nothing else is locked while held
  CaptureGeometry geometry_;
};

}  // namespace loomview::host

#pragma once

// Power requests: keeping the display on and the system awake while a session is served. The
// request belongs to the thread that made it and holds until that thread changes it again.

#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>

namespace loomview::platform {

// Execution-state flags, as the host asks for them.
inline constexpr std::uint32_t kExecutionSystemRequired = 0x00000001;
inline constexpr std::uint32_t kExecutionDisplayRequired = 0x00000002;
inline constexpr std::uint32_t kExecutionContinuous = 0x80000000;
inline constexpr std::uint32_t kKeepAwakeState = kExecutionContinuous | kExecutionDisplayRequired | kExecutionSystemRequired;
inline constexpr std::uint32_t kReleaseAwakeState = kExecutionContinuous;

class PowerRequests {
 public:
  virtual ~PowerRequests() = default;
  // Sets the calling thread's execution state; an empty code on success, else the system error.
  virtual std::error_code set_thread_execution_state(std::uint32_t flags) = 0;
};

// This machine's power requests: on X11 the screen saver is suspended while the display is
// required; without an X display (or its screen-saver extension) a request does nothing.
std::shared_ptr<PowerRequests> make_power_requests();

}  // namespace loomview::platform

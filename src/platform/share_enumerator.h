#pragma once

// The disk shares a network server offers, read the way the system's share enumeration hands them
// out: call after call of level-1 records (name, type, remark) with a resume handle, each call
// answering a status code. Names are UTF-16 units as the server gave them; `name` holds the units
// up to the terminator, or every unit read when no terminator came (the caller checks the length).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loomview::platform {

inline constexpr std::uint32_t kShareStatusSuccess = 0;
inline constexpr std::uint32_t kShareStatusMoreData = 234;
inline constexpr std::uint32_t kShareStatusNotSupported = 50;
inline constexpr std::uint32_t kSharePreferredMaxBytes = 65'536;
inline constexpr std::uint32_t kShareInfoLevel = 1;

// The low 16 bits of a share's type: 0 is a disk share (the special and temporary flags sit above).
inline constexpr std::uint32_t kShareTypeMask = 0xFFFF;
inline constexpr std::uint32_t kShareTypeDisk = 0;

struct ShareInfo1 {
  std::u16string name;
  std::uint32_t type = 0;
  std::u16string remark;
};

// One call's answer. `entries_read` is what the call reports; `buffer` is absent when the call
// handed back no buffer. The buffer is released when the answer is dropped.
struct ShareEnumCall {
  std::uint32_t status = kShareStatusSuccess;
  std::uint32_t entries_read = 0;
  std::optional<std::vector<ShareInfo1>> buffer;
};

class ShareEnumerator {
 public:
  virtual ~ShareEnumerator() = default;
  // One call for server ("\\name"), continuing from resume_handle, which it updates.
  virtual ShareEnumCall enumerate(std::u16string_view server, std::uint32_t level, std::uint32_t preferred_max_bytes,
                                  std::uint32_t& resume_handle) = 0;
  // The system's text for a status a call answered.
  virtual std::string status_text(std::uint32_t status) const = 0;
};

// This computer's enumeration. On Linux there is none: every call answers kShareStatusNotSupported
// ("not supported").
ShareEnumerator& system_share_enumerator();

}  // namespace loomview::platform

#pragma once

// A scripted share enumeration: answers the scripted calls in order (then an empty success) and
// records the servers and resume handles it was called with.

#include "platform/share_enumerator.h"

#include <deque>
#include <utility>

namespace loomview::platform {

class FakeShareEnumerator final : public ShareEnumerator {
 public:
  struct Seen {
    std::u16string server;
    std::uint32_t level;
    std::uint32_t preferred_max_bytes;
    std::uint32_t resume_handle;
  };

  void script(ShareEnumCall call) { calls_.push_back(std::move(call)); }
  // A call that answers these entries (a full buffer) with the status.
  void script_entries(std::vector<ShareInfo1> entries, std::uint32_t status) {
    ShareEnumCall call;
    call.status = status;
    call.entries_read = static_cast<std::uint32_t>(entries.size());
    call.buffer = std::move(entries);
    calls_.push_back(std::move(call));
  }

  ShareEnumCall enumerate(std::u16string_view server, std::uint32_t level, std::uint32_t preferred_max_bytes,
                          std::uint32_t& resume_handle) override {
    seen.push_back({std::u16string(server), level, preferred_max_bytes, resume_handle});
    ShareEnumCall call;
    call.buffer.emplace();
    if (!calls_.empty()) {
      call = std::move(calls_.front());
      calls_.pop_front();
    }
    resume_handle += call.entries_read;
    return call;
  }
  std::string status_text(std::uint32_t status) const override { return "status " + std::to_string(status); }

  std::vector<Seen> seen;

 private:
  std::deque<ShareEnumCall> calls_;
};

}  // namespace loomview::platform

#include "platform/share_enumerator.h"

namespace loomview::platform {
namespace {

// Windows network shares have no counterpart here; a server is reached by a mounted path instead.
class UnsupportedShareEnumerator final : public ShareEnumerator {
 public:
  ShareEnumCall enumerate(std::u16string_view, std::uint32_t, std::uint32_t, std::uint32_t&) override {
    ShareEnumCall call;
    call.status = kShareStatusNotSupported;
    return call;
  }
  std::string status_text(std::uint32_t status) const override {
    if (status == kShareStatusNotSupported) return "not supported";
    return "error " + std::to_string(status);
  }
};

}  // namespace

ShareEnumerator& system_share_enumerator() {
  static UnsupportedShareEnumerator enumerator;
  return enumerator;
}

}  // namespace loomview::platform

#pragma once

#include "platform/clipboard.h"

#include <mutex>

namespace loomview::platform {

// A clipboard held in memory, shared by copies of the shared_ptr that owns it. Tests play the
// other applications of the desktop with copy_from_other_app(), and script failures.
class MemoryClipboard final : public Clipboard {
 public:
  ClipboardContent read() override;
  void write(std::string_view text, bool marked) override;
  std::uint64_t change_count() override;

  // Another application copies text (never marked), or empties the clipboard (nullopt).
  void copy_from_other_app(std::optional<std::string> text);
  // While set, read() and write() throw with this text.
  void fail_with(std::optional<std::string> error);

  ClipboardContent snapshot() const;
  std::size_t writes() const;
  std::size_t reads() const;  // read() calls, failed ones included

 private:
  mutable std::mutex mutex_;
  ClipboardContent content_;
  std::optional<std::string> error_;
  std::uint64_t changes_ = 0;
  std::size_t writes_ = 0;
  std::size_t reads_ = 0;
};

}  // namespace loomview::platform

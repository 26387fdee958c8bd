/*
 * Keeps one clipboard content and three counters behind a mutex. A scripted error stops read() and
 * write() before they reach the content, while the other methods ignore it.
 */
#include "platform/fake/memory_clipboard.h"

#include "common/error.h"

namespace loomview::platform {

ClipboardContent MemoryClipboard::read() {
  std::lock_guard lock(mutex_);
  ++reads_;
  if (error_) throw Error(*error_);
  return content_;
}

void MemoryClipboard::write(std::string_view text, bool marked) {
  std::lock_guard lock(mutex_);
  // Thrown before anything changes, so a failed write leaves content_, changes_ and writes_ as
  // they were.
  if (error_) throw Error(*error_);
  content_ = ClipboardContent{std::string(text), marked};
  ++changes_;
  ++writes_;
}

std::uint64_t MemoryClipboard::change_count() {
  std::lock_guard lock(mutex_);
  return changes_;
}

void MemoryClipboard::copy_from_other_app(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  content_ = ClipboardContent{std::move(text), false};
  // Leaves writes_ alone: after one write() and one call here, change_count() is 2 and writes() is
  // 1.
  ++changes_;
}

void MemoryClipboard::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

ClipboardContent MemoryClipboard::snapshot() const {
  std::lock_guard lock(mutex_);
  return content_;
}

std::size_t MemoryClipboard::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::size_t MemoryClipboard::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

}  // namespace loomview::platform

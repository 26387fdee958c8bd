#pragma once

// The text rules of clipboard exchange and the back ends the clipboard worker reads and writes.

#include "platform/clipboard.h"
#include "proto/session_message.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace loomview::clipboard {

// Largest text that travels, in UTF-8 bytes (inclusive).
inline constexpr std::size_t kMaxClipboardText = 1'048'576;
inline constexpr std::string_view kTextTooLarge = "Clipboard text exceeds 1 MiB";
inline constexpr std::string_view kTextHasNul = "Clipboard text contains NUL";
inline constexpr std::string_view kTextNotUtf8 = "Clipboard is not valid UTF-8";
inline constexpr std::string_view kOnlyText = "Only text clipboard transfer is supported";

// The text rule: none when the text may travel, else the reason.
std::optional<std::string> validate_clipboard_text(std::string_view text);

struct CheckedText {
  std::string text;
  std::string error;  // empty when accepted
  bool ok() const { return error.empty(); }
};

// A peer's clipboard message as text: format 0 only, at most 1 MiB, valid UTF-8, then the text
// rule. The message's sequence is not looked at.
CheckedText accept_clipboard_payload(const proto::ClipboardMessage& message);

// What the worker needs of a clipboard. Every operation throws loomview::Error with a text for the
// log and the peer.
class TextClipboard {
 public:
  virtual ~TextClipboard() = default;
  virtual std::string read_text() = 0;
  virtual void write_marked_text(const std::string& text) = 0;
  // The text only when the clipboard carries the marker of text written for a remote peer.
  virtual std::optional<std::string> read_marked_text() = 0;
};

// One text in memory, initially empty; everything in it came from the peer.
class MemoryTextClipboard final : public TextClipboard {
 public:
  std::string read_text() override { return text_; }
  void write_marked_text(const std::string& text) override { text_ = text; }
  std::optional<std::string> read_marked_text() override { return text_; }

 private:
  std::string text_;
};

using ClipboardOpener = std::function<std::shared_ptr<platform::Clipboard>()>;

// The desktop clipboard, opened on first use (and again on the next use after a failed open).
class SystemTextClipboard final : public TextClipboard {
 public:
  explicit SystemTextClipboard(ClipboardOpener open = default_opener());
  std::string read_text() override;
  void write_marked_text(const std::string& text) override;
  std::optional<std::string> read_marked_text() override;

  static ClipboardOpener default_opener();

 private:
  platform::Clipboard& clipboard();
  ClipboardOpener open_;
  std::shared_ptr<platform::Clipboard> clipboard_;
};

// Where set_clipboard_text keeps the desktop clipboard it opened (text we own lives as long as it).
struct ClipboardHolder {
  std::shared_ptr<platform::Clipboard> clipboard;
};

// Puts the text on the desktop clipboard without the marker (copying the Remote ID). None on
// success, else the error text.
std::optional<std::string> set_clipboard_text(ClipboardHolder& holder, std::string_view text);

}  // namespace loomview::clipboard

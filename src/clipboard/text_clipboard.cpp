/*
 * Checks clipboard text against the exchange rules and moves it to and from the desktop clipboard.
 * Peer payloads and local text share the size and NUL rules. SystemTextClipboard reaches the
 * desktop through clipboard(), which opens it when first needed; its writes carry the marker,
 * while set_clipboard_text writes without it.
 */
#include "clipboard/text_clipboard.h"

#include "common/error.h"
#include "common/unicode_text.h"

namespace loomview::clipboard {

std::optional<std::string> validate_clipboard_text(std::string_view text) {
  if (text.size() > kMaxClipboardText) return std::string(kTextTooLarge);
  if (text.find('\0') != std::string_view::npos) return std::string(kTextHasNul);
  return std::nullopt;
}

CheckedText accept_clipboard_payload(const proto::ClipboardMessage& message) {
  CheckedText out;
  // The first failed check names the error. Size comes before UTF-8, so an oversized payload is
  // refused without being scanned.
  if (message.format() != 0) {
    out.error = kOnlyText;
  } else if (message.content().size() > kMaxClipboardText) {
    out.error = kTextTooLarge;
  } else if (!text::is_valid_utf8(message.content())) {
    out.error = kTextNotUtf8;
  } else if (auto problem = validate_clipboard_text(message.content())) {
    out.error = *problem;
  } else {
    out.text = message.content();
  }
  return out;
}

SystemTextClipboard::SystemTextClipboard(ClipboardOpener open) : open_(std::move(open)) {}

ClipboardOpener SystemTextClipboard::default_opener() {
  return []() -> std::shared_ptr<platform::Clipboard> { return platform::open_system_clipboard(); };
}

platform::Clipboard& SystemTextClipboard::clipboard() {
  // If open_ throws, the pointer stays null and the next use tries again.
  if (!clipboard_) clipboard_ = open_();
  return *clipboard_;
}

std::string SystemTextClipboard::read_text() {
  auto content = clipboard().read();
  if (!content.text) throw Error(std::string(platform::kClipboardEmptyText));
  return std::move(*content.text);
}

void SystemTextClipboard::write_marked_text(const std::string& text) { clipboard().write(text, true); }

std::optional<std::string> SystemTextClipboard::read_marked_text() {
  auto content = clipboard().read();
  if (!content.marked) return std::nullopt;
  // Still none when the content is marked but holds no text.
  return std::move(content.text);
}

std::optional<std::string> set_clipboard_text(ClipboardHolder& holder, std::string_view text) {
  try {
    // Opening is inside the try, so its failure is returned as text too.
    if (!holder.clipboard) holder.clipboard = platform::open_system_clipboard();
    holder.clipboard->write(text, false);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace loomview::clipboard

#include "clipboard/text_clipboard.h"

#include "common/error.h"

namespace loomview::clipboard {

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::optional<std::string> validate_clipboard_text(std::string_view text) {
  if (text.size() > kMaxClipboardText) return std::string(kTextTooLarge);
  if (text.find('\0') != std::string_view::npos) return std::string(kTextHasNul);
  return std::nullopt;
}

CheckedText accept_clipboard_payload(const proto::ClipboardMessage& message) {
  CheckedText out;
  if (message.format() != 0) {
    out.error = kOnlyText;
  } else if (message.content().size() > kMaxClipboardText) {
    out.error = kTextTooLarge;
  } else if (!is_valid_utf8(message.content())) {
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
  return std::move(content.text);
}

std::optional<std::string> set_clipboard_text(ClipboardHolder& holder, std::string_view text) {
  try {
    if (!holder.clipboard) holder.clipboard = platform::open_system_clipboard();
    holder.clipboard->write(text, false);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace loomview::clipboard

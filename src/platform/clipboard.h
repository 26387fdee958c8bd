#pragma once

// The desktop's text clipboard, as the clipboard worker needs it: plain UTF-8 text, and a private
// marker that tells text we wrote for a remote peer apart from text the user copied.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace loomview::platform {

// The name of the private marker format; its data is one byte of value 1.
inline constexpr std::string_view kRemoteTextMarker = "Zelvan Loomview remote text v1";

// Error text when the clipboard holds no text at all (empty, or another kind of content).
inline constexpr std::string_view kClipboardEmptyText =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";

struct ClipboardContent {
  std::optional<std::string> text;  // UTF-8; none when the clipboard offers no text
  bool marked = false;              // the marker format is present
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // What the clipboard holds now. Throws loomview::Error when the clipboard cannot be reached or
  // its owner does not answer.
  virtual ClipboardContent read() = 0;

  // Replaces the clipboard with the text, with or without the marker. Throws loomview::Error.
  virtual void write(std::string_view text, bool marked) = 0;

  // Grows by at least one every time the clipboard's content changes (ours or anyone's).
  virtual std::uint64_t change_count() = 0;
};

// The desktop clipboard of this session (on Linux: CLIPBOARD of the X display in DISPLAY, owned on
// a dedicated connection and thread). Throws loomview::Error when no display can be opened.
std::unique_ptr<Clipboard> open_system_clipboard();

}  // namespace loomview::platform

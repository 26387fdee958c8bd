/*
 * Turns each kind of capture failure into an error whose display text is formatted once, at
 * creation. The raw parts are stored beside that text, so debug() can rebuild a variant-style
 * description without parsing the message.
 */
#include "capture/capture_error.h"

#include <fmt/format.h>

namespace loomview::capture {

CaptureError CaptureError::windows_native(std::string operation, std::string source) {
  CaptureError e(CaptureErrorKind::WindowsNative, fmt::format("Windows capture {} failed: {}", operation, source));
  // The moves must follow the formatting above, which still reads both strings.
  e.operation_ = std::move(operation);
  e.source_ = std::move(source);
  return e;
}

CaptureError CaptureError::platform_error(std::string text) {
  CaptureError e(CaptureErrorKind::PlatformError, fmt::format("Platform capture failed: {}", text));
  e.text_ = std::move(text);
  return e;
}

CaptureError CaptureError::display_not_found(std::uint32_t display) {
  CaptureError e(CaptureErrorKind::DisplayNotFound, fmt::format("Display not found: {}", display));
  e.display_ = display;
  return e;
}

// Fills no detail field, so display() stays 0 and the string accessors stay empty.
CaptureError CaptureError::permission_denied() {
  return CaptureError(CaptureErrorKind::PermissionDenied, "Permission denied (Screen Recording permission required)");
}

CaptureError CaptureError::desktop_unavailable() {
  return CaptureError(CaptureErrorKind::DesktopUnavailable, "Windows input desktop is unavailable or protected");
}

std::string CaptureError::debug() const {
  switch (variant_) {
    case CaptureErrorKind::WindowsNative:
      // Doubled braces print as single ones, and {:?} quotes and escapes: operation "grab" appears
      // as operation: "grab".
      return fmt::format("WindowsNative {{ operation: {:?}, source: {:?} }}", operation_, source_);
    case CaptureErrorKind::PlatformError: return fmt::format("PlatformError({:?})", text_);
    case CaptureErrorKind::DisplayNotFound: return fmt::format("DisplayNotFound({})", display_);
    case CaptureErrorKind::PermissionDenied: return "PermissionDenied";
    case CaptureErrorKind::DesktopUnavailable: return "DesktopUnavailable";
  }
  // Reached only if variant_ holds none of the listed values.
  return "CaptureError";
}

}  // namespace loomview::capture

#pragma once

#include "common/error.h"

#include <cstdint>
#include <string>

namespace loomview::capture {

enum class CaptureErrorKind { WindowsNative, PlatformError, DisplayNotFound, PermissionDenied, DesktopUnavailable };

// A failed capture. what() is the display text; debug() names the variant and its fields.
class CaptureError : public Error {
 public:
  // A failed step of the operating system's grab: "Windows capture {operation} failed: {source}".
  static CaptureError windows_native(std::string operation, std::string source);
  // "Platform capture failed: {text}".
  static CaptureError platform_error(std::string text);
  // "Display not found: {display}".
  static CaptureError display_not_found(std::uint32_t display);
  // "Permission denied (Screen Recording permission required)".
  static CaptureError permission_denied();
  // "Windows input desktop is unavailable or protected".
  static CaptureError desktop_unavailable();

  CaptureErrorKind variant() const noexcept { return variant_; }
  const std::string& operation() const noexcept { return operation_; }  // WindowsNative
  const std::string& source() const noexcept { return source_; }        // WindowsNative
  const std::string& text() const noexcept { return text_; }            // PlatformError
  std::uint32_t display() const noexcept { return display_; }           // DisplayNotFound
  std::string debug() const;

 private:
  CaptureError(CaptureErrorKind variant, std::string message)
      : Error(variant, std::move(message)), variant_(variant) {}

  CaptureErrorKind variant_;
  std::string operation_;
  std::string source_;
  std::string text_;
  std::uint32_t display_ = 0;
};

}  // namespace loomview::capture

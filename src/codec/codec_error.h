#pragma once

#include "common/error.h"

#include <cstdint>
#include <string>

namespace loomview::codec {

enum class CodecErrorKind { CompressionError, DecompressionError, InvalidPacket, DimensionMismatch };

// A failed encode or decode; what() is the display text.
class CodecError : public Error {
 public:
  // "Compression error: {detail}"
  static CodecError compression(const std::string& detail);
  // "Decompression error: {detail}"
  static CodecError decompression(const std::string& detail);
  // "Invalid packet: {detail}"
  static CodecError invalid_packet(const std::string& detail);
  // "Dimension mismatch: expected {w}x{h}, got {w}x{h}"
  static CodecError dimension_mismatch(std::uint64_t expected_w, std::uint64_t expected_h, std::uint64_t actual_w,
                                       std::uint64_t actual_h);

  CodecErrorKind variant() const noexcept { return variant_; }
  // The text after the variant's prefix (empty for DimensionMismatch).
  const std::string& detail() const noexcept { return detail_; }
  std::uint64_t expected_w = 0;
  std::uint64_t expected_h = 0;
  std::uint64_t actual_w = 0;
  std::uint64_t actual_h = 0;

 private:
  CodecError(CodecErrorKind variant, std::string message, std::string detail)
      : Error(variant, std::move(message)), variant_(variant), detail_(std::move(detail)) {}

  CodecErrorKind variant_;
  std::string detail_;
};

}  // namespace loomview::codec

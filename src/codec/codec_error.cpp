/*
 * Builds each kind of codec error with its display text and keeps the bare detail beside it:
 * invalid_packet("x") shows "Invalid packet: x" while detail() gives "x".
 */
#include "codec/codec_error.h"

#include <fmt/format.h>

namespace loomview::codec {

CodecError CodecError::compression(const std::string& detail) {
  return CodecError(CodecErrorKind::CompressionError, "Compression error: " + detail, detail);
}

CodecError CodecError::decompression(const std::string& detail) {
  return CodecError(CodecErrorKind::DecompressionError, "Decompression error: " + detail, detail);
}

CodecError CodecError::invalid_packet(const std::string& detail) {
  return CodecError(CodecErrorKind::InvalidPacket, "Invalid packet: " + detail, detail);
}

CodecError CodecError::dimension_mismatch(std::uint64_t expected_w, std::uint64_t expected_h, std::uint64_t actual_w,
                                          std::uint64_t actual_h) {
  CodecError e(CodecErrorKind::DimensionMismatch,
               fmt::format("Dimension mismatch: expected {}x{}, got {}x{}", expected_w, expected_h, actual_w, actual_h),
               "");
  // Kept as numbers too, so a handler need not parse the text, which for 4x3 against 4x2 ends in
  // "expected 4x3, got 4x2".
  e.expected_w = expected_w;
  e.expected_h = expected_h;
  e.actual_w = actual_w;
  e.actual_h = actual_h;
  return e;
}

}  // namespace loomview::codec

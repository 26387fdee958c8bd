#pragma once

// Owned zstd contexts, kept for the life of an encoder or decoder so that no frame pays for
// setting one up. The zstd header stays inside the codec's sources.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace loomview::codec {

struct CCtxDeleter {
  void operator()(ZSTD_CCtx_s* c) const noexcept;
};
struct DCtxDeleter {
  void operator()(ZSTD_DCtx_s* d) const noexcept;
};
using CompressContext = std::unique_ptr<ZSTD_CCtx_s, CCtxDeleter>;
using DecompressContext = std::unique_ptr<ZSTD_DCtx_s, DCtxDeleter>;

CompressContext make_compress_context();
// With the largest accepted window at 64 MiB (window log 26).
DecompressContext make_decompress_context();

// Compresses src into one zstd frame in out (grown as needed, never shrunk); returns the length.
// Throws CodecError (CompressionError).
std::size_t compress_into(ZSTD_CCtx_s* context, int level, const std::uint8_t* src, std::size_t size,
                          std::vector<std::uint8_t>& out);

// Decompresses src into out, reading at most expected + 1 bytes; out starts with room for
// min(expected, 1 MiB) and grows as needed (its earlier size is reused). Returns the number of
// bytes produced. Throws CodecError (DecompressionError).
std::size_t decompress_into(ZSTD_DCtx_s* context, const std::uint8_t* src, std::size_t size, std::size_t expected,
                            std::vector<std::uint8_t>& out);

}  // namespace loomview::codec

/*
 * Wraps zstd for the codec: creates the contexts, compresses a buffer in one call and decompresses
 * a stream up to a limit. Errors from zstd become CodecError, and a context that cannot be
 * allocated becomes std::bad_alloc.
 */
#include "codec/zstd_context.h"

#include "codec/codec_error.h"

#include <zstd.h>

#include <algorithm>
#include <new>

namespace loomview::codec {
namespace {
constexpr int kMaxWindowLog = 26;
// First output step, so that a packet claiming a huge picture does not get that much memory before
// any data has been decoded.
constexpr std::size_t kInitialOutput = 1024 * 1024;
}  // namespace

void CCtxDeleter::operator()(ZSTD_CCtx_s* c) const noexcept { ZSTD_freeCCtx(c); }
void DCtxDeleter::operator()(ZSTD_DCtx_s* d) const noexcept { ZSTD_freeDCtx(d); }

CompressContext make_compress_context() {
  CompressContext c(ZSTD_createCCtx());
  if (!c) throw std::bad_alloc();
  return c;
}

DecompressContext make_decompress_context() {
  DecompressContext d(ZSTD_createDCtx());
  if (!d) throw std::bad_alloc();
  const std::size_t r = ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, kMaxWindowLog);
  if (ZSTD_isError(r)) throw CodecError::decompression(ZSTD_getErrorName(r));
  return d;
}

std::size_t compress_into(ZSTD_CCtx_s* context, int level, const std::uint8_t* src, std::size_t size,
                          std::vector<std::uint8_t>& out) {
  const std::size_t bound = ZSTD_compressBound(size);
  if (out.size() < bound) out.resize(bound);
  const std::size_t n = ZSTD_compressCCtx(context, out.data(), out.size(), src, size, level);
  if (ZSTD_isError(n)) throw CodecError::compression(ZSTD_getErrorName(n));
  return n;
}

std::size_t decompress_into(ZSTD_DCtx_s* context, const std::uint8_t* src, std::size_t size, std::size_t expected,
                            std::vector<std::uint8_t>& out) {
  // An earlier call may have thrown in the middle of a frame. Resetting just the session keeps the
  // window limit.
  ZSTD_DCtx_reset(context, ZSTD_reset_session_only);
  // The extra byte exposes overlong data: with 128 expected, a longer payload returns 129.
  const std::size_t limit = expected + 1;
  ZSTD_inBuffer in{src, size, 0};
  std::size_t produced = 0;
  bool mid_frame = false;
  if (out.size() < std::min(limit, kInitialOutput)) out.resize(std::min(limit, kInitialOutput));
  while (produced < limit) {
    // The end of the input is a clean end only between frames.
    if (in.pos == in.size && !mid_frame) break;
    if (produced == out.size()) out.resize(std::min(limit, std::max(out.size() * 2, kInitialOutput)));
    ZSTD_outBuffer ob{out.data(), std::min(out.size(), limit), produced};
    const std::size_t r = ZSTD_decompressStream(context, &ob, &in);
    if (ZSTD_isError(r)) throw CodecError::decompression(ZSTD_getErrorName(r));
    produced = ob.pos;
    // Zero means that a frame is complete and fully written out; another one may follow.
    if (r == 0) {
      mid_frame = false;
      continue;
    }
    mid_frame = true;
    // With output room left, zstd has nothing more to give and needs input that is not there. A
    // full buffer may just hide pending output, so the loop goes on.
    if (in.pos == in.size && ob.pos < ob.size) throw CodecError::decompression("incomplete frame");
  }
  return produced;
}

}  // namespace loomview::codec

#include "capture/dirty_rects.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace loomview::capture {

namespace {

// The first difference within [i, n), scanning 64 bytes per step.
std::size_t scan(const std::uint8_t* a, const std::uint8_t* b, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  // 64 bytes per step; the exact byte is located only inside the first step that differs.
  for (; i + 64 <= n; i += 64) {
    const __m128i e0 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    const __m128i e1 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 16)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 16)));
    const __m128i e2 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 32)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 32)));
    const __m128i e3 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 48)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 48)));
    const __m128i all = _mm_and_si128(_mm_and_si128(e0, e1), _mm_and_si128(e2, e3));
    if (_mm_movemask_epi8(all) == 0xFFFF) continue;
    const __m128i parts[4] = {e0, e1, e2, e3};
    for (int k = 0; k < 4; ++k) {
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(parts[k])) ^ 0xFFFFu;
      if (mask != 0) return i + static_cast<std::size_t>(k) * 16 + static_cast<std::size_t>(__builtin_ctz(mask));
    }
  }
#endif
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) break;
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) return i;
  }
  return n;
}

constexpr std::size_t kChunk = 1024;

}  // namespace

std::size_t first_difference(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  // Equal stretches are the common case: the library's memcmp (the widest compares the machine
  // has) passes them in one call. Otherwise it finds the chunk that differs, and only that chunk is
  // scanned for the byte.
  if (std::memcmp(a, b, n) == 0) return n;
  std::size_t i = 0;
  for (; i + kChunk <= n; i += kChunk) {
    if (std::memcmp(a + i, b + i, kChunk) != 0) return scan(a, b, i, i + kChunk);
  }
  return scan(a, b, i, n);
}

void compute_dirty_rects(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> current,
                         std::uint64_t width, std::uint64_t height, std::uint64_t block_size,
                         std::vector<DirtyRect>& out, std::vector<std::uint8_t>& dirty) {
  out.clear();
  // Nothing to compare against (or pictures that do not match their size, or no grid): all of it.
  if (previous.empty() || previous.size() != current.size() || current.size() < width * height * 4 ||
      block_size == 0) {
    out.push_back({0, 0, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)});
    return;
  }
  if (width == 0 || height == 0) return;
  const std::uint64_t cols = (width + block_size - 1) / block_size;
  const std::uint64_t row_bytes = width * 4;
  const std::uint64_t block_bytes = block_size * 4;
  dirty.assign(cols, 0);

  for (std::uint64_t by = 0; by * block_size < height; ++by) {
    std::fill(dirty.begin(), dirty.end(), 0);
    std::uint64_t dirty_count = 0;
    const std::uint64_t y_end = std::min((by + 1) * block_size, height);
    // Rows follow one another without a gap, so an unchanged block row is one memcmp.
    const std::uint64_t band = by * block_size * row_bytes;
    if (std::memcmp(previous.data() + band, current.data() + band, (y_end - by * block_size) * row_bytes) == 0) {
      continue;
    }
    // Row by row over the blocks not yet known dirty. Until one is found, an equal row costs one
    // memcmp of the whole row. In a row that differs, each run of clean blocks is compared in one
    // sweep that stops at its first difference, which marks that block and resumes after it. A
    // block is thus dirty exactly when one of its row segments differs.
    for (std::uint64_t y = by * block_size; y < y_end && dirty_count < cols; ++y) {
      const std::uint8_t* prev_row = previous.data() + y * row_bytes;
      const std::uint8_t* cur_row = current.data() + y * row_bytes;
      if (dirty_count == 0 && std::memcmp(prev_row, cur_row, row_bytes) == 0) continue;
      std::uint64_t bx = 0;
      while (bx < cols) {
        if (dirty[bx]) {
          ++bx;
          continue;
        }
        std::uint64_t ex = bx;
        while (ex < cols && !dirty[ex]) ++ex;
        const std::uint64_t start = bx * block_bytes;
        const std::uint64_t end = std::min(ex * block_bytes, row_bytes);
        const std::size_t pos = first_difference(prev_row + start, cur_row + start, end - start);
        if (pos == end - start) {
          bx = ex;
          continue;
        }
        const std::uint64_t hit = bx + pos / block_bytes;
        dirty[hit] = 1;
        ++dirty_count;
        bx = hit + 1;
      }
    }
    if (dirty_count == 0) continue;
    const auto y0 = static_cast<std::uint32_t>(by * block_size);
    const auto h = static_cast<std::uint32_t>(y_end - by * block_size);
    for (std::uint64_t s = 0; s < cols;) {
      if (!dirty[s]) {
        ++s;
        continue;
      }
      std::uint64_t e = s;
      while (e < cols && dirty[e]) ++e;
      const std::uint64_t x = s * block_size;
      out.push_back({static_cast<std::uint32_t>(x), y0, static_cast<std::uint32_t>(std::min(e * block_size, width) - x), h});
      s = e;
    }
  }
}

std::vector<DirtyRect> compute_dirty_rects(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> current,
                                           std::uint64_t width, std::uint64_t height, std::uint64_t block_size) {
  std::vector<DirtyRect> out;
  std::vector<std::uint8_t> scratch;
  compute_dirty_rects(previous, current, width, height, block_size, out, scratch);
  return out;
}

}  // namespace loomview::capture

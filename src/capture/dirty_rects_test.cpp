/*
 * Checks compute_dirty_rects against rectangles worked out by hand and against a second, slower
 * computation of the same result, and first_difference on plain byte arrays. A Pictures object
 * holds two equal pictures; a test changes bytes of the current one, mostly through touch(), and
 * then asks rects() for the changed areas. The random and edge tests run both computations on the
 * same pictures and compare the lists element by element, so the order counts too: block rows from
 * the top, and runs from left to right within a row.
 */
#include "capture/dirty_rects.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

namespace loomview::capture {
namespace {

using Rects = std::vector<DirtyRect>;

// Both pictures start with 9 in every byte, so any difference was put there by the test.
struct Pictures {
  std::uint64_t width;
  std::uint64_t height;
  std::vector<std::uint8_t> previous;
  std::vector<std::uint8_t> current;

  Pictures(std::uint64_t w, std::uint64_t h) : width(w), height(h), previous(w * h * 4, 9), current(w * h * 4, 9) {}
  // The XOR changes the byte whatever it holds, but a second touch of the same byte restores it.
  // Nothing checks the coordinates, so they must lie inside the picture.
  void touch(std::uint64_t x, std::uint64_t y, int byte = 0) { current[(y * width + x) * 4 + byte] ^= 0x5A; }
  Rects rects(std::uint64_t block = 32) const { return compute_dirty_rects(previous, current, width, height, block); }
};

// The rule written out the slow way: a block is dirty when any of its row segments differs.
Rects reference_rects(const Pictures& p, std::uint64_t bs) {
  Rects out;
  // Rounded up so that a partial block at the right edge gets a column: 1930 pixels in blocks of
  // 32 give (1930 + 31) / 32 = 61 columns, the last one 10 pixels wide. A block size of 0 would
  // divide by zero.
  const std::uint64_t cols = (p.width + bs - 1) / bs;
  for (std::uint64_t by = 0; by * bs < p.height; ++by) {
    std::vector<bool> dirty(cols);
    for (std::uint64_t bx = 0; bx < cols; ++bx) {
      const std::uint64_t x0 = bx * bs;
      const std::uint64_t x1 = std::min((bx + 1) * bs, p.width);
      for (std::uint64_t y = by * bs; y < std::min((by + 1) * bs, p.height) && !dirty[bx]; ++y) {
        const std::size_t off = (y * p.width + x0) * 4;
        dirty[bx] = std::memcmp(p.previous.data() + off, p.current.data() + off, (x1 - x0) * 4) != 0;
      }
    }
    // Joins neighbouring dirty blocks: s is the first block of a run, e the one after its last.
    for (std::uint64_t s = 0; s < cols;) {
      if (!dirty[s]) {
        ++s;
        continue;
      }
      std::uint64_t e = s;
      while (e < cols && dirty[e]) ++e;
      const std::uint64_t y0 = by * bs;
      // The far edges are cut to the picture before subtracting. In a picture 200 pixels wide, a
      // run with s = 6 and e = 7 gets the width min(224, 200) - 192 = 8.
      out.push_back({static_cast<std::uint32_t>(s * bs), static_cast<std::uint32_t>(y0),
                     static_cast<std::uint32_t>(std::min(e * bs, p.width) - s * bs),
                     static_cast<std::uint32_t>(std::min(y0 + bs, p.height) - y0)});
      s = e;
    }
  }
  return out;
}

// The bytes are all equal here, so only the empty or shorter previous picture can cause a
// rectangle; the last check shows that equal lengths give none.
TEST(DirtyRectsTest, NoPreviousOrOtherLengthMeansTheWholeFrame) {
  Pictures p(40, 20);
  EXPECT_EQ(compute_dirty_rects({}, p.current, 40, 20, 32), (Rects{{0, 0, 40, 20}}));
  std::vector<std::uint8_t> shorter(p.current.size() - 4);
  EXPECT_EQ(compute_dirty_rects(shorter, p.current, 40, 20, 32), (Rects{{0, 0, 40, 20}}));
  EXPECT_TRUE(p.rects().empty());
}

TEST(DirtyRectsTest, EdgeBlocksAreCutToTheFrame) {
  Pictures p(1920, 1080);
  // Column 1000 lies in block 31 (x from 992) and row 1070 in block row 33 (y from 1056), where
  // only 1080 - 1056 = 24 rows are left.
  p.touch(1000, 1070);
  EXPECT_EQ(p.rects(), (Rects{{992, 1056, 32, 24}}));
  Pictures q(1930, 1080);
  // Byte 3 is alpha: a change there counts like one in a colour.
  q.touch(1929, 0, 3);
  EXPECT_EQ(q.rects(), (Rects{{1920, 0, 10, 32}}));
}

TEST(DirtyRectsTest, RunsJoinWithinABlockRowOnly) {
  Pictures p(160, 96);
  p.touch(5, 3);     // block 0
  p.touch(63, 31);   // block 1, last pixel
  p.touch(100, 10);  // block 3
  p.touch(100, 40);  // block 3 of the next block row
  EXPECT_EQ(p.rects(), (Rects{{0, 0, 64, 32}, {96, 0, 32, 32}, {96, 32, 32, 32}}));
}

// The fixed seed makes a failing round repeatable. Blocks may be larger than the picture, and a
// round without changes expects an empty list.
TEST(DirtyRectsTest, MatchesTheRuleOnRandomPictures) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 400; ++round) {
    const std::uint64_t w = 1 + rng() % 150;
    const std::uint64_t h = 1 + rng() % 90;
    const std::uint64_t bs = 1 + rng() % 40;
    Pictures p(w, h);
    const int changes = static_cast<int>(rng() % 12);
    for (int i = 0; i < changes; ++i) {
      // Single bytes and whole spans, so that one row can touch several blocks.
      const std::uint64_t y = rng() % h;
      const std::uint64_t x = rng() % w;
      const std::uint64_t len = 1 + rng() % (w - x);
      // x + k stays below w because len is at most w - x. Spans may overlap and undo a byte, which
      // is harmless as both computations look at the final bytes.
      for (std::uint64_t k = 0; k < len; k += 1 + rng() % 20) p.touch(x + k, y, static_cast<int>(rng() % 4));
    }
    ASSERT_EQ(p.rects(bs), reference_rects(p, bs)) << w << "x" << h << " block " << bs;
  }
}

// Pictures where a row-first search could go wrong: nothing or everything changed, one byte at the
// very start or end of the frame, of a row or of a block, every other block, one whole row, frames
// narrower or shorter than a block, and blocks that do not divide the frame.
TEST(DirtyRectsTest, MatchesTheRuleOnEdgePictures) {
  struct Case {
    const char* name;
    std::uint64_t w, h, block;
    std::function<void(Pictures&)> change;
  };
  const auto every_pixel = [](Pictures& p) {
    for (auto& b : p.current) b ^= 0xFF;
  };
  const std::vector<Case> cases = {
      {"unchanged", 1920, 1080, 32, [](Pictures&) {}},
      {"everything", 1920, 1080, 32, every_pixel},
      {"first byte", 200, 100, 32, [](Pictures& p) { p.touch(0, 0, 0); }},
      {"last byte", 200, 100, 32, [](Pictures& p) { p.touch(199, 99, 3); }},
      {"last byte of a row", 200, 100, 32, [](Pictures& p) { p.touch(199, 40, 3); }},
      {"first byte of the next row", 200, 100, 32, [](Pictures& p) { p.touch(0, 41, 0); }},
      {"last byte of a block", 200, 100, 32, [](Pictures& p) { p.touch(31, 31, 3); }},
      {"first byte of the next block", 200, 100, 32, [](Pictures& p) { p.touch(32, 32, 0); }},
      {"last row of a block row", 200, 100, 32, [](Pictures& p) { p.touch(100, 63); }},
      {"every other block", 256, 64, 32,
       [](Pictures& p) {
         for (std::uint64_t x = 0; x < 256; x += 64) p.touch(x, 33);
       }},
      {"one whole row", 200, 100, 32,
       [](Pictures& p) {
         for (std::uint64_t x = 0; x < 200; ++x) p.touch(x, 70);
       }},
      {"a later row of a dirty block row", 200, 100, 32,
       [](Pictures& p) {
         // Both pixels are in block row 1 (rows 32 to 63), but block 4 differs only in row 60. A
         // search that stopped at the first differing row would report block 0 alone.
         p.touch(10, 32);
         p.touch(150, 60);
       }},
      {"narrower than a block", 5, 100, 32, [](Pictures& p) { p.touch(4, 99); }},
      {"shorter than a block", 100, 3, 32, [](Pictures& p) { p.touch(99, 2); }},
      {"one pixel", 1, 1, 32, every_pixel},
      {"one pixel blocks", 17, 9, 1, [](Pictures& p) { p.touch(16, 8); p.touch(3, 4); }},
      {"blocks that do not divide", 1930, 1085, 32, [](Pictures& p) { p.touch(1929, 1084); p.touch(1920, 1056); }},
  };
  for (const auto& c : cases) {
    Pictures p(c.w, c.h);
    c.change(p);
    EXPECT_EQ(p.rects(c.block), reference_rects(p, c.block)) << c.name;
  }
}

TEST(FirstDifferenceTest, FindsTheFirstDifferingByteAtAnyOffset) {
  std::vector<std::uint8_t> a(300, 1);
  // The lengths lie at and around 8 and 64, with 0 as the empty case.
  for (std::size_t n : {0u, 1u, 7u, 8u, 63u, 64u, 65u, 200u, 300u}) {
    auto b = a;
    EXPECT_EQ(first_difference(a.data(), b.data(), n), n);
    for (std::size_t pos = 0; pos < n; pos += 13) {
      b = a;
      b[pos] = 2;
      // A second difference five bytes later must not be returned instead of the first.
      if (pos + 5 < n) b[pos + 5] = 3;
      EXPECT_EQ(first_difference(a.data(), b.data(), n), pos) << n;
    }
  }
}

}  // namespace
}  // namespace loomview::capture

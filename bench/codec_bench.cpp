// Screen encode and decode per frame for three display sizes and five workloads, each next to its
// limits measured in the same run on the same bytes: one memcmp pass over the frame (beside the
// dirty-rectangle search alone), and zstd level 1 compression and decompression of the same dirty
// bytes with reused contexts.
//
//   codec_bench [--frames N] [--size WxH] [--workload NAME]
//     (default 60 frames per case, 4K cases a third of that; every size and workload)

#include "capture/dirty_rects.h"
#include "capture/screen_capturer.h"
#include "codec/screen_codec.h"

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using loomview::capture::CapturedFrame;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a run can't distort a figure. The
// fraction is kept: 1.5 ms stays 1.5.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the vector by value, so sorting leaves the caller's figures in frame order. An even count
// averages the two middle values: {1, 2, 4, 10} gives 3. An empty list gives 0 and reads nothing.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A xorshift generator. The state must start nonzero, since zero would yield zero for ever. With
// fixed seeds every run draws the same frames.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

CapturedFrame blank(std::uint64_t w, std::uint64_t h) { return loomview::capture::rgba_frame(w, h); }

// One line of dark "glyphs" on white, 16 rows high, as text on a page looks to the codec.
void draw_text_line(CapturedFrame& f, std::uint64_t y0, Rng& rng) {
  const std::uint64_t w = f.width;
  // The clip at f.height matters when the height isn't a multiple of 16: at 1080 the last line
  // starts at row 1072 and has only 8 rows.
  for (std::uint64_t y = y0; y < std::min(y0 + 16, f.height); ++y) {
    std::memset(f.data.data() + y * w * 4, 255, w * 4);
  }
  std::uint64_t x = 8;
  while (x + 8 < w) {
    // A word has 2 to 9 glyphs, in cells 8 pixels wide.
    const std::uint64_t word = 2 + rng.next() % 8;
    for (std::uint64_t c = 0; c < word && x + 8 < w; ++c, x += 8) {
      const std::uint64_t glyph = rng.next();
      for (std::uint64_t gy = 3; gy < 13 && y0 + gy < f.height; ++gy) {
        for (std::uint64_t gx = 0; gx < 6; ++gx) {
          // Each pixel of the 6 x 10 glyph takes its own bit of the random number. The index runs
          // from 18 to 77 and wraps at 64, so these 60 pixels never share a bit.
          if ((glyph >> ((gy * 6 + gx) % 64)) & 1) {
            std::uint8_t* p = f.data.data() + ((y0 + gy) * w + x + gx) * 4;
            p[0] = p[1] = p[2] = 30;
            p[3] = 255;
          }
        }
      }
    }
    // One empty cell separates the words.
    x += 8;
  }
}

// A workload changes the frame in place and may keep state between calls, so frames have to be
// asked for in order, starting from 0.
struct Workload {
  const char* name;
  // Makes frame i (0 is the first, sent as the keyframe).
  std::function<void(CapturedFrame&, int)> next;
};

// The lambdas outlive this call, so they capture sizes by value and hold their generators through
// shared pointers, which keeps one state even when a std::function is copied. Each call makes new
// generators from the same seeds, so no display size depends on which sizes ran before it.
std::vector<Workload> workloads(std::uint64_t w, std::uint64_t h) {
  std::vector<Workload> list;
  auto base = [w, h](CapturedFrame& f) {
    f = loomview::capture::SyntheticCapturer(w, h).capture();
  };
  // After frame 0 the picture is left alone, so this case shows the cost of finding that nothing
  // changed.
  list.push_back({"unchanged", [base](CapturedFrame& f, int i) {
                    if (i == 0) base(f);
                  }});
  list.push_back({"block32", [base, w, h](CapturedFrame& f, int i) {
                    if (i == 0) return base(f);
                    const std::uint64_t cols = w / 32;
                    const std::uint64_t rows = h / 32;
                    // The multipliers scatter the block over the whole 32-pixel grid. At 1280x720
                    // the grid is 40 x 22, and frame 1 gets column 7919 % 40 = 39 and row 104729 %
                    // 22 = 9, so the block starts at pixel (1248, 288). Because cols and rows are
                    // rounded down, the block never crosses an edge, and the lowest 16 rows of a
                    // 720-row frame are never touched.
                    const std::uint64_t bx = (static_cast<std::uint64_t>(i) * 7919) % cols;
                    const std::uint64_t by = (static_cast<std::uint64_t>(i) * 104729) % rows;
                    for (std::uint64_t y = by * 32; y < by * 32 + 32; ++y) {
                      for (std::uint64_t x = bx * 32; x < bx * 32 + 32; ++x) {
                        std::uint8_t* p = f.data.data() + (y * w + x) * 4;
                        p[0] = static_cast<std::uint8_t>(i * 37);
                        p[1] = static_cast<std::uint8_t>(x);
                        p[2] = static_cast<std::uint8_t>(y);
                      }
                    }
                  }});
  // One capturer serves all frames of this case, whereas base makes a new one for its single
  // picture.
  auto bar = std::make_shared<loomview::capture::SyntheticCapturer>(w, h);
  list.push_back({"moving_bar", [bar](CapturedFrame& f, int) { f = bar->capture(); }});
  auto rng = std::make_shared<Rng>(Rng{0x9E3779B97F4A7C15ull});
  list.push_back({"scrolled_text", [rng, w, h](CapturedFrame& f, int i) {
                    if (i == 0) {
                      f = blank(w, h);
                      for (std::uint64_t y = 0; y < h; y += 16) draw_text_line(f, y, *rng);
                      return;
                    }
                    // Up by one text line, a new line at the bottom.
                    const std::uint64_t shift = 16;
                    // Source and target overlap, so this has to be memmove and not memcpy.
                    std::memmove(f.data.data(), f.data.data() + shift * w * 4, (h - shift) * w * 4);
                    draw_text_line(f, h - shift, *rng);
                  }});
  auto noise = std::make_shared<Rng>(Rng{0xDEADBEEFCAFEF00Dull});
  list.push_back({"full_change", [noise, w, h](CapturedFrame& f, int i) {
                    if (i == 0) f = blank(w, h);
                    for (std::size_t k = 0; k + 8 <= f.data.size(); k += 8) {
                      // One number fills two pixels. The mask sets bytes 3 and 7 on a
                      // little-endian machine, which are the two alpha bytes, so the picture stays
                      // opaque while every colour byte is random.
                      const std::uint64_t v = noise->next() | 0xFF000000FF000000ull;
                      std::memcpy(f.data.data() + k, &v, 8);
                    }
                  }});
  return list;
}

// One entry per counted frame in each list, so equal indexes mean the same frame. Times are in
// milliseconds; bytes is the packet's payload and dirty_bytes the raw pixels it stands for.
struct Figures {
  std::vector<double> encode, decode, dirty_ms, memcmp_ms, zstd_ms, unzstd_ms;
  std::vector<double> bytes, dirty_bytes;
};

// The dirty bytes of a packet: its rectangles' rows, in the payload order.
void gather(const CapturedFrame& f, const loomview::proto::VideoPacket& p, std::vector<std::uint8_t>& out) {
  // Clearing keeps the capacity, so later frames can reuse the buffer.
  out.clear();
  for (const auto& r : p.dirty_rects()) {
    for (std::uint32_t row = 0; row < r.height(); ++row) {
      const std::uint8_t* src = f.data.data() + ((std::uint64_t{r.y()} + row) * f.width + r.x()) * 4;
      out.insert(out.end(), src, src + std::size_t{r.width()} * 4);
    }
  }
}

// Runs one workload through a single encoder and decoder, so both carry their state from frame to
// frame as in a session. After each frame the limits are measured on the bytes that frame
// produced.
Figures run_case(const Workload& load, int frames) {
  loomview::codec::ScreenEncoder encoder;
  loomview::codec::ScreenDecoder decoder;
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  CapturedFrame frame;
  load.next(frame, 0);
  // Frame 0 is encoded and decoded without timing, to give both sides the picture that later
  // frames build on.
  decoder.apply(encoder.encode_frame(frame, false));
  std::vector<std::uint8_t> previous, last;
  std::vector<std::uint8_t> dirty, packed, unpacked, scratch;
  std::vector<loomview::capture::DirtyRect> rects;
  Figures fig;
  for (int i = 1; i <= frames; ++i) {
    // The workload overwrites the frame, so the old pixels are copied first; the dirty-rectangle
    // search below compares against them. Both this copy and the drawing stay outside the timed
    // spans.
    last = frame.data;
    load.next(frame, i);
    auto start = Clock::now();
    const auto packet = encoder.encode_frame(frame, false);
    const double encode_ms = ms_since(start);
    start = Clock::now();
    const auto& picture = decoder.apply(packet);
    const double decode_ms = ms_since(start);
    // The codec has to return the exact pixels. A mismatch ends the program, since times for a
    // wrong picture would mean nothing.
    if (picture.data != frame.data) {
      std::fprintf(stderr, "decoded picture differs: %s frame %d\n", load.name, i);
      std::exit(1);
    }
    if (packet.is_keyframe()) continue;  // the 120th-frame refresh is not this workload's cost
    fig.encode.push_back(encode_ms);
    fig.decode.push_back(decode_ms);
    fig.bytes.push_back(static_cast<double>(packet.data().size()));

    // A whole pass: against an equal copy, since a changed frame would stop memcmp early.
    previous = frame.data;
    start = Clock::now();
    int cmp = std::memcmp(previous.data(), frame.data.data(), frame.data.size());
    // Nothing else uses the result, so without this the compiler could drop the memcmp and the
    // time would be near zero.
    benchmark::DoNotOptimize(cmp);
    fig.memcmp_ms.push_back(ms_since(start));
    // The search alone, on inputs as warm as memcmp's: an untimed pass first.
    for (int pass = 0; pass < 2; ++pass) {
      start = Clock::now();
      loomview::capture::compute_dirty_rects(last, frame.data, frame.width, frame.height,
                                             loomview::capture::kDefaultBlockSize, rects, scratch);
      if (pass == 1) fig.dirty_ms.push_back(ms_since(start));
    }
    benchmark::DoNotOptimize(rects.data());

    gather(frame, packet, dirty);
    fig.dirty_bytes.push_back(static_cast<double>(dirty.size()));
    // The bound is zstd's worst case for this input size, so compression can't run out of room
    // even on noise. Both output buffers are sized before their clocks start.
    packed.resize(ZSTD_compressBound(dirty.size()));
    start = Clock::now();
    const std::size_t n = ZSTD_compressCCtx(cctx, packed.data(), packed.size(), dirty.data(), dirty.size(), 1);
    fig.zstd_ms.push_back(ms_since(start));
    unpacked.resize(dirty.size());
    start = Clock::now();
    // Takes n, the compressed length, and not packed.size(), which is the larger worst-case bound;
    // zstd needs the exact end of its data.
    const std::size_t m = ZSTD_decompressDCtx(dctx, unpacked.data(), unpacked.size(), packed.data(), n);
    fig.unzstd_ms.push_back(ms_since(start));
    benchmark::DoNotOptimize(m);
  }
  ZSTD_freeCCtx(cctx);
  ZSTD_freeDCtx(dctx);
  return fig;
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 60;
  std::string only_size, only_workload;
  // Each option needs a value after it, so the last word is never taken as an option. Words that
  // match no option are passed over.
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string arg = argv[i];
    // Text that isn't a number becomes 0 and is then raised to 1 frame.
    if (arg == "--frames") frames = std::max(1, std::atoi(argv[i + 1]));
    if (arg == "--size") only_size = argv[i + 1];
    if (arg == "--workload") only_workload = argv[i + 1];
  }
  // Frame 0 comes on top of this count, so a case encodes at most 119 frames: --frames 500 runs
  // 118 counted ones.
  frames = std::min(frames, 118);  // stay below the periodic keyframe
  struct Size {
    std::uint64_t w, h;
  };
  const Size sizes[] = {{1280, 720}, {1920, 1080}, {3840, 2160}};
  std::vector<std::string> summary;
  std::printf("%-10s %-14s %10s %10s %12s %12s %10s %10s %10s %10s\n", "size", "workload", "encode_ms", "decode_ms",
              "bytes", "dirty_bytes", "dirty_ms", "memcmp_ms", "zstd_ms", "unzstd_ms");
  for (const auto& s : sizes) {
    // The default 60 becomes 20 at 4K; the lower bound keeps --frames 2 from becoming 0.
    const int n = s.w >= 3840 ? std::max(1, frames / 3) : frames;
    const std::string size = std::to_string(s.w) + "x" + std::to_string(s.h);
    // The filter compares the whole text, so --size must be written as in the table, such as
    // 1920x1080.
    if (!only_size.empty() && size != only_size) continue;
    for (const auto& load : workloads(s.w, s.h)) {
      if (!only_workload.empty() && load.name != only_workload) continue;
      const Figures fig = run_case(load, n);
      std::printf("%-10s %-14s %10.3f %10.3f %12.0f %12.0f %10.3f %10.3f %10.3f %10.3f\n", size.c_str(), load.name,
                  median(fig.encode), median(fig.decode), median(fig.bytes), median(fig.dirty_bytes),
                  median(fig.dirty_ms), median(fig.memcmp_ms), median(fig.zstd_ms), median(fig.unzstd_ms));
      char line[320];
      // The ratio divides the two medians and is not the median of per-frame ratios: 1.10 ms over
      // 1.00 ms prints 1.10. Lines are held back until all cases are done, so they stand together
      // below the table.
      std::snprintf(line, sizeof line,
                    "codec %s %s encode_ms=%.3f decode_ms=%.3f dirty_ms=%.3f memcmp_ms=%.3f dirty_x_memcmp=%.2f "
                    "zstd_ms=%.3f unzstd_ms=%.3f bytes=%.0f",
                    size.c_str(), load.name, median(fig.encode), median(fig.decode), median(fig.dirty_ms),
                    median(fig.memcmp_ms), median(fig.dirty_ms) / median(fig.memcmp_ms), median(fig.zstd_ms),
                    median(fig.unzstd_ms), median(fig.bytes));
      summary.push_back(line);
    }
  }
  std::printf("\n");
  for (const auto& line : summary) std::printf("%s\n", line.c_str());
  // The limit is printed for the reader to compare; it doesn't affect the exit status.
  std::printf("limit: dirty_x_memcmp <= 1.15 for unchanged frames\n");
  return 0;
}

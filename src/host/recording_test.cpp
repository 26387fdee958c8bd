/*
 * Exercises the AVI recorder from start to finished file, then the check of a picked recording,
 * the file names and the settings. Recordings go into a temporary folder and, where timing
 * matters, run on a fake clock that moves only when a test advances it, so which frames get stored
 * is exact. Finishing a recorder, or destroying it, completes the file, so tests close a scope or
 * drop the recorder before they read the bytes. The finished bytes are then compared at fixed
 * offsets or walked chunk by chunk against their index.
 */
#include "tests/support/error_of.h"
#include "host/avi_recorder.h"
#include "host/recording.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <turbojpeg.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

namespace loomview::host {
namespace {

using loomview::testing::error_chain_of;

namespace fs = std::filesystem;
using loomview::testing::TempDir;
using namespace std::chrono_literals;

std::uint32_t u32_at(const std::string& b, std::size_t off) {
  std::uint32_t v = 0;
  // Runs from the highest byte down, as the file stores the lowest first. The cast to an unsigned
  // byte is needed where char is signed: 0xE0 would otherwise widen to 0xFFFFFFE0 and spoil the
  // upper bytes.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[off + static_cast<std::size_t>(i)]);
  return v;
}
std::uint16_t u16_at(const std::string& b, std::size_t off) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[off]) | static_cast<std::uint8_t>(b[off + 1]) << 8);
}

// A picture that moves with n: a bright bar on a gradient; with noise, so JPEG lengths vary.
capture::CapturedFrame picture(std::uint64_t w, std::uint64_t h, int n, bool noise = false) {
  capture::CapturedFrame f = capture::rgba_frame(w, h);
  // Seeded with n, so the same n gives the same noise on every run.
  std::mt19937 rng(static_cast<unsigned>(n));
  for (std::uint64_t y = 0; y < h; ++y) {
    for (std::uint64_t x = 0; x < w; ++x) {
      std::uint8_t* p = &f.data[(y * w + x) * 4];
      // The bar is 32 pixels wide and moves 16 to the left for each step of n, wrapping at the
      // edge. In pictures no wider than 32 pixels it covers everything, so those do not change
      // with n unless noise is on.
      const bool bar = (x + static_cast<std::uint64_t>(n) * 16) % w < 32;
      p[0] = bar ? 255 : static_cast<std::uint8_t>(x);
      p[1] = bar ? 255 : static_cast<std::uint8_t>(y);
      p[2] = noise ? static_cast<std::uint8_t>(rng()) : 128;
      p[3] = 255;
    }
  }
  return f;
}

// Returns what the command prints on standard output. A pipe that cannot be opened gives an empty
// string, and the exit status is ignored, so callers judge by the text alone.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  pclose(pipe);
  return out;
}

TEST(AviRecorder, EmptyRecordingHasTheFullHeader) {
  TempDir dir;
  const fs::path path = dir / "rec.avi";
  // The returned recorder is a temporary, destroyed at the end of this statement, so the file is
  // finished before it is read.
  start_avi_recording({path, 2}, 1920, 1080);  // dropped at once
  const std::string b = loomview::testing::read_file(path);
  ASSERT_EQ(b.size(), 232u);
  const std::pair<std::size_t, const char*> codes[] = {
      {0, "RIFF"},   {8, "AVI "},   {12, "LIST"},  {20, "hdrl"},  {24, "avih"},  {88, "LIST"},  {96, "strl"},
      {100, "strh"}, {108, "vids"}, {112, "MJPG"}, {164, "strf"}, {188, "MJPG"}, {212, "LIST"}, {220, "movi"},
      {224, "idx1"},
  };
  for (const auto& [off, code] : codes) EXPECT_EQ(b.substr(off, 4), code) << off;
  // The sizes nest and must agree with the offsets above: 4 holds 232 - 8 = 224, and 16 holds 192,
  // so the header list ends at 20 + 192 = 212, where the next "LIST" stands. The value at 216 is 4
  // because that list holds nothing but the "movi" code. At 60 and 192 stands 1920 * 1080 * 3 =
  // 6,220,800.
  const std::pair<std::size_t, std::uint32_t> values[] = {
      {4, 224},      {16, 192},     {28, 56},       {32, 500'000}, {36, 0},   {40, 0},         {44, 0x10},
      {48, 0},       {52, 0},       {56, 1},        {60, 6'220'800}, {64, 1920}, {68, 1080},   {72, 0},
      {84, 0},       {92, 116},     {104, 56},      {116, 0},      {120, 0},  {124, 0},        {128, 1},
      {132, 2},      {136, 0},      {140, 0},       {144, 0},      {148, 0xFFFFFFFF}, {152, 0}, {168, 40},
      {172, 40},     {176, 1920},   {180, 1080},    {192, 6'220'800}, {196, 0}, {208, 0},      {216, 4},
      {228, 0},
  };
  for (const auto& [off, v] : values) EXPECT_EQ(u32_at(b, off), v) << off;
  EXPECT_EQ(u16_at(b, 156), 0);
  EXPECT_EQ(u16_at(b, 158), 0);
  EXPECT_EQ(u16_at(b, 160), 1920);
  EXPECT_EQ(u16_at(b, 162), 1080);
  EXPECT_EQ(u16_at(b, 184), 1);
  EXPECT_EQ(u16_at(b, 186), 24);
  // A recording without a single frame still counts as finished and playable.
  EXPECT_EQ(validate_recording_choice(dir.path(), path), fs::canonical(path));
}

TEST(AviRecorder, MicrosecondsPerFrameFollowTheRate) {
  TempDir dir;
  // The microseconds are cut to a whole number: 1,000,000 / 15 gives 66,666. The rate itself is
  // also stored, at 132, and stays exact.
  const std::pair<std::uint8_t, std::uint32_t> rates[] = {
      {1, 1'000'000}, {2, 500'000}, {5, 200'000}, {10, 100'000}, {15, 66'666}};
  for (const auto& [fps, us] : rates) {
    // Each round writes to the same path, so the file of the round before is replaced.
    start_avi_recording({dir / "r.avi", fps}, 8, 8);
    const std::string b = loomview::testing::read_file(dir / "r.avi");
    EXPECT_EQ(u32_at(b, 32), us);
    EXPECT_EQ(u32_at(b, 132), fps);
  }
}

TEST(AviRecorder, RefusesBadSettingsAndUnwritablePaths) {
  TempDir dir;
  loomview::testing::write_file(dir / "file", "x");
  // The link's target does not exist, so a recorder that followed the link would create it, and
  // the check after the loop would see it.
  fs::create_symlink(dir / "elsewhere.avi", dir / "link.avi");
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { start_avi_recording({dir / "a.avi", 3}, 8, 8); }, "Invalid recording frame rate"},
      {[&] { start_avi_recording({dir / "a.avi", 0}, 8, 8); }, "Invalid recording frame rate"},
      {[&] { start_avi_recording({dir / "a.avi", 2}, 32768, 8); }, "Screen is too large to record"},
      {[&] { start_avi_recording({dir / "a.avi", 2}, 8, 0); }, "Screen is too large to record"},
      {[&] { start_avi_recording({dir / "file" / "sub" / "a.avi", 2}, 8, 8); },
       "Cannot create recordings directory: Not a directory"},
      {[&] { start_avi_recording({dir / "link.avi", 2}, 8, 8); },
       "Cannot create screen recording: Too many levels of symbolic links"},
  };
  for (const auto& [call, text] : cases) EXPECT_EQ(error_chain_of(call), text);
  EXPECT_FALSE(fs::exists(dir / "elsewhere.avi"));  // nothing was written through the link
  EXPECT_FALSE(fs::exists(dir / "a.avi"));

  // Missing folders are created; an existing file is replaced.
  loomview::testing::write_file(dir / "new" / "deep" / "b.avi", std::string(1000, 'z'));
  start_avi_recording({dir / "new" / "deep" / "b.avi", 2}, 8, 8);
  // 232 is the size of an empty recording; any of the 1000 old bytes left at the end would make
  // the file longer.
  EXPECT_EQ(fs::file_size(dir / "new" / "deep" / "b.avi"), 232u);
  start_avi_recording({dir / "new2" / "c.avi", 2}, 8, 8);
  EXPECT_EQ(fs::file_size(dir / "new2" / "c.avi"), 232u);
  // A recording shows the screen: its folder and file are the owner's alone.
  EXPECT_EQ(fs::status(dir / "new2").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "new2" / "c.avi").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// Walks the chunks and the index of a finished recording and checks they agree.
struct Parsed {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> chunks;  // offset from "movi", length
  // Lets the caller make sure that the padding branch was really exercised.
  bool odd_seen = false;
};
// Expects the bytes of a finished recording. It uses EXPECT and not ASSERT because googletest's
// ASSERT macros return without a value and so cannot be used in a function that returns one.
Parsed parse(const std::string& b) {
  Parsed out;
  // "movi" stands at 220, so the first chunk, or the index of an empty recording, starts at 224.
  std::size_t pos = 224;
  while (b.substr(pos, 4) == "00dc") {
    const std::uint32_t len = u32_at(b, pos + 4);
    // Offsets count from the "movi" code itself, which makes the first chunk's offset 4.
    out.chunks.emplace_back(static_cast<std::uint32_t>(pos - 220), len);
    EXPECT_EQ(static_cast<std::uint8_t>(b[pos + 8]), 0xFF);  // a JPEG starts with SOI
    EXPECT_EQ(static_cast<std::uint8_t>(b[pos + 9]), 0xD8);
    pos += 8 + len;
    // The stored length leaves out the padding byte. A JPEG of 101 bytes in the chunk at 224 ends
    // at 224 + 8 + 101 = 333; the zero stands there and the next chunk starts at 334.
    if (len % 2 == 1) {
      EXPECT_EQ(b[pos], '\0');
      out.odd_seen = true;
      ++pos;
    }
  }
  EXPECT_EQ(b.substr(pos, 4), "idx1");
  // The list size runs from "movi" to the end of the last chunk, padding included, and stops short
  // of the index.
  EXPECT_EQ(u32_at(b, 216), pos - 220);
  EXPECT_EQ(u32_at(b, pos + 4), 16 * out.chunks.size());
  for (std::size_t i = 0; i < out.chunks.size(); ++i) {
    const std::size_t e = pos + 8 + 16 * i;
    EXPECT_EQ(b.substr(e, 4), "00dc");
    EXPECT_EQ(u32_at(b, e + 4), 0x10u);
    EXPECT_EQ(u32_at(b, e + 8), out.chunks[i].first);
    EXPECT_EQ(u32_at(b, e + 12), out.chunks[i].second);
  }
  // Nothing may follow the index, and the size at offset 4 leaves out the first 8 bytes of the
  // file.
  EXPECT_EQ(b.size(), pos + 8 + 16 * out.chunks.size());
  EXPECT_EQ(u32_at(b, 4), b.size() - 8);
  // The number of frames is kept in two header fields, and both must match the chunks found.
  EXPECT_EQ(u32_at(b, 48), out.chunks.size());
  EXPECT_EQ(u32_at(b, 140), out.chunks.size());
  return out;
}

TEST(AviRecorder, ChunksArePaddedAndIndexed) {
  TempDir dir;
  FakeClock clock;
  {
    // The inner scope ends the recorder before the file is parsed; until then the file is not
    // finished.
    AviRecorder r = start_avi_recording({dir / "r.avi", 10}, 97, 61, clock);
    for (int n = 0; n < 12; ++n) {
      write_recording_frame(r, picture(97, 61, n, true), false);
      // Exactly one interval at 10 frames per second, so each of the twelve frames is due.
      clock.advance(100ms);
    }
    EXPECT_EQ(r.index().size(), 12u);
  }
  const Parsed p = parse(loomview::testing::read_file(dir / "r.avi"));
  ASSERT_EQ(p.chunks.size(), 12u);
  EXPECT_EQ(p.chunks[0].first, 4u);
  EXPECT_TRUE(p.odd_seen) << "no JPEG of odd length among the frames; change the pictures";
}

TEST(AviRecorder, FramesAreStoredAtMostAtTheRate) {
  TempDir dir;
  FakeClock clock;
  AviRecorder r = start_avi_recording({dir / "r.avi", 5}, 16, 16, clock);
  std::vector<int> stored_at;
  for (int t = 0; t <= 1000; t += 33) {
    const std::size_t before = r.index().size();
    write_recording_frame(r, picture(16, 16, t), false);
    if (r.index().size() > before) stored_at.push_back(t);
    clock.advance(33ms);
  }
  // The interval is 200 ms, counted from the last stored frame and not from a fixed grid. After 0,
  // the frame at 198 is too early and 231 is stored; the next is due from 431, so 429 is passed
  // over and 462 is stored. A fixed grid would have taken 429.
  EXPECT_EQ(stored_at, (std::vector<int>{0, 231, 462, 693, 924}));
}

TEST(AviRecorder, SigninFramesAreSkippedWithoutMovingTheGate) {
  TempDir dir;
  FakeClock clock;
  AviRecorder r = start_avi_recording({dir / "r.avi", 2}, 16, 16, clock);
  write_recording_frame(r, picture(16, 16, 0), false);
  clock.advance(600ms);
  // The interval at this rate is 500 ms. Had the skipped frame moved the gate to 600 ms, the one
  // at 610 ms would come too early and the last check would find a single entry.
  write_recording_frame(r, picture(16, 16, 1), true);  // due, but from the sign-in desktop
  EXPECT_EQ(r.index().size(), 1u);
  clock.advance(10ms);
  write_recording_frame(r, picture(16, 16, 2), false);  // still due
  EXPECT_EQ(r.index().size(), 2u);
}

TEST(AviRecorder, BadFramesFailAndTheFileStaysValid) {
  TempDir dir;
  FakeClock clock;
  const fs::path path = dir / "r.avi";
  // Held by pointer so that the test can destroy the recorder halfway and then read the finished
  // file.
  auto r = std::make_unique<AviRecorder>(start_avi_recording({path, 15}, 32, 16, clock));
  write_recording_frame(*r, picture(32, 16, 0), false);
  clock.advance(1s);
  write_recording_frame(*r, picture(32, 16, 1), false);

  capture::CapturedFrame narrow = picture(32, 16, 2);
  // A row of 32 pixels needs 32 * 4 = 128 bytes.
  narrow.stride = 100;
  capture::CapturedFrame short_data = picture(32, 16, 2);
  short_data.data.resize(short_data.data.size() - 1);
  capture::CapturedFrame huge_stride = picture(32, 16, 2);
  // Multiplied by the 16 rows this no longer fits in 64 bits, so the frame must be refused without
  // relying on a product that has wrapped.
  huge_stride.stride = std::numeric_limits<std::uint64_t>::max() / 8;
  const std::pair<capture::CapturedFrame, std::string> cases[] = {
      {narrow, "Invalid screen frame"},
      {short_data, "Invalid screen frame"},
      {huge_stride, "Invalid screen frame"},
      {picture(33, 16, 2), "Screen size changed during recording"},
  };
  for (const auto& c : cases) {
    const auto& [frame, text] = c;
    // A second is far longer than the interval at 15 frames per second, so the rate gate cannot be
    // what keeps a bad frame out.
    clock.advance(1s);
    EXPECT_EQ(error_chain_of([&] { write_recording_frame(*r, c.first, false); }), text);
  }
  // A wider row than needed is fine: the bytes past the pixels are skipped.
  capture::CapturedFrame padded = picture(32, 16, 3);
  // Rows of 140 bytes, 12 more than the pixels need. The resize matches the data to the new
  // stride, 140 * 16 = 2240 bytes.
  padded.stride = 32 * 4 + 12;
  padded.data.resize(padded.stride * 16);
  clock.advance(1s);
  write_recording_frame(*r, padded, false);
  // Two frames from before the failures and this one: the refused frames left no index entry.
  EXPECT_EQ(r->index().size(), 3u);

  // Must run before the reset below, while the recorder is still open and the size in the header
  // is not yet filled in.
  EXPECT_EQ(error_chain_of([&] { validate_recording_choice(dir.path(), path); }), "Recording is not finished");
  r.reset();  // the supervision drops the recorder after an error
  // The earlier errors do not keep the recorder from completing the file: chunks, index and counts
  // agree on the three good frames.
  EXPECT_EQ(parse(loomview::testing::read_file(path)).chunks.size(), 3u);
  EXPECT_NO_THROW(validate_recording_choice(dir.path(), path));
}

TEST(AviRecorder, FinishedRecorderRefusesFrames) {
  TempDir dir;
  FakeClock clock;
  AviRecorder r = start_avi_recording({dir / "r.avi", 2}, 16, 16, clock);
  finish_avi_recording(r);
  EXPECT_TRUE(r.finished());
  EXPECT_EQ(error_chain_of([&] { write_recording_frame(r, picture(16, 16, 0), false); }), "Recording is already finished");
  // Finishing twice is allowed and must not write a second index; the size below is still that of
  // an empty recording.
  EXPECT_NO_THROW(finish_avi_recording(r));
  EXPECT_EQ(fs::file_size(dir / "r.avi"), 232u);
}

TEST(AviRecorder, SizeLimitKeepsTheRiffSizeWithin32Bits) {
  // p + chunk header + JPEG + pad + index header + one more index entry per frame.
  EXPECT_EQ(avi_length_after_frame(224, 100, 0), 224u + 8 + 100 + 8 + 16);
  EXPECT_EQ(avi_length_after_frame(224, 101, 2), 224u + 8 + 101 + 1 + 8 + 48);
  const std::uint64_t limit = kMaxAviFileLength;
  // The 32-bit size field holds the file length less 8, so the longest file is 2^32 - 1 + 8 bytes.
  EXPECT_EQ(limit, (1ULL << 32) + 7);
  // Works back from the limit: ten frames already indexed and the new one need eleven entries.
  const std::uint64_t p = limit - (8 + 100 + 8 + 16 * 11);
  EXPECT_EQ(avi_length_after_frame(p, 100, 10), limit);  // just fits
  EXPECT_GT(avi_length_after_frame(p + 1, 100, 10), limit);
  // The sum sticks at the largest value instead of wrapping, since a wrapped one would look small
  // and pass the limit. The first case overflows through the position, the next through the number
  // of entries.
  EXPECT_EQ(avi_length_after_frame(std::numeric_limits<std::uint64_t>::max() - 3, 10, 0),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(avi_length_after_frame(0, 0, std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(AviRecorder, SyntheticSessionAtTwoFramesPerSecondPlays) {
  TempDir dir;
  FakeClock clock;
  const fs::path path = dir / "session.avi";
  {
    AviRecorder r = start_avi_recording({path, 2}, 320, 180, clock);
    for (int n = 0; n < 50; ++n) {  // 5 s of capture every 100 ms
      write_recording_frame(r, picture(320, 180, n), false);
      clock.advance(100ms);
    }
    // The interval is 500 ms, so every fifth of the 50 frames is stored, from 0 to 45.
    EXPECT_EQ(r.index().size(), 10u);
  }
  EXPECT_EQ(validate_recording_choice(dir.path(), path), fs::canonical(path));

  // Each frame is a baseline 4:2:0 JPEG of the screen size.
  const std::string b = loomview::testing::read_file(path);
  // The first chunk's header starts at 224: its length stands at 228 and the JPEG at 232.
  const std::uint32_t len = u32_at(b, 228);
  tjhandle d = tjInitDecompress();
  int w = 0;
  int h = 0;
  int subsamp = -1;
  int colorspace = -1;
  ASSERT_EQ(tjDecompressHeader3(d, reinterpret_cast<const unsigned char*>(b.data() + 232), len, &w, &h, &subsamp,
                                &colorspace),
            0);
  tjDestroy(d);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 180);
  EXPECT_EQ(subsamp, TJSAMP_420);
  // Within a JPEG's compressed image data a 0xFF byte is followed by a zero or a restart marker,
  // so pixels cannot produce either pair by chance.
  EXPECT_NE(b.substr(232, len).find("\xFF\xC0"), std::string::npos);  // SOF0: baseline
  EXPECT_EQ(b.substr(232, len).find("\xFF\xC2"), std::string::npos);  // not progressive

  // Skips only the part that needs the tool; the checks above have already run and their failures
  // still count.
  if (run("command -v ffprobe").empty()) GTEST_SKIP() << "ffprobe is not installed";
  // Errors are sent into the same output, so a failed check below prints the reason. The frames
  // are counted by decoding them, not taken from the header.
  const std::string probe = run(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=codec_name,width,height,r_frame_rate,nb_read_frames -of default=noprint_wrappers=1 '" +
      path.string() + "' 2>&1");
  EXPECT_NE(probe.find("codec_name=mjpeg"), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=320"), std::string::npos) << probe;
  EXPECT_NE(probe.find("height=180"), std::string::npos) << probe;
  EXPECT_NE(probe.find("r_frame_rate=2/1"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_read_frames=10"), std::string::npos) << probe;
}

TEST(ValidateRecordingChoice, ReportsUnfinishedAndDamagedRecordings) {
  TempDir dir;
  FakeClock clock;
  const fs::path path = dir / "r.avi";
  {
    AviRecorder r = start_avi_recording({path, 2}, 16, 16, clock);
    write_recording_frame(r, picture(16, 16, 0), false);
    // The recorder is still alive here, so the size in the header is still zero.
    EXPECT_EQ(error_chain_of([&] { validate_recording_choice(dir.path(), path); }), "Recording is not finished");
  }
  std::string finished = loomview::testing::read_file(path);
  // Each copy below breaks one property of a good file: five bytes missing, too short for the
  // 12-byte header, a wrong first code, a wrong form code at offset 8, and one byte too many.
  loomview::testing::write_file(dir / "cut.avi", finished.substr(0, finished.size() - 5));
  loomview::testing::write_file(dir / "short.avi", "RIFF");
  loomview::testing::write_file(dir / "other.avi", "RIFX" + finished.substr(4));
  std::string wave = finished;
  wave.replace(8, 4, "WAVE");
  loomview::testing::write_file(dir / "wave.avi", wave);
  loomview::testing::write_file(dir / "long.avi", finished + "x");
  const std::pair<const char*, const char*> cases[] = {
      {"cut.avi", "Recording is incomplete or damaged"},
      {"long.avi", "Recording is incomplete or damaged"},
      {"short.avi", "Recording is incomplete: failed to fill whole buffer"},
      {"other.avi", "Invalid AVI recording"},
      {"wave.avi", "Invalid AVI recording"},
  };
  for (const auto& c : cases) {
    const auto& [name, text] = c;
    EXPECT_EQ(error_chain_of([&] { validate_recording_choice(dir.path(), dir / c.first); }), text) << name;
  }
}

TEST(ValidateRecordingChoice, ChecksPlaceNameAndKind) {
  TempDir dir;
  const fs::path folder = dir / "rec";
  fs::create_directories(folder / "sub");
  {
    start_avi_recording({folder / "sub" / "UPPER.AVI", 2}, 8, 8);
    start_avi_recording({folder / "ok.avi", 2}, 8, 8);
    start_avi_recording({dir / "outside.avi", 2}, 8, 8);
    // "rec2" begins with the name of the allowed folder "rec", so comparing the paths as plain
    // text would wrongly let this file in.
    start_avi_recording({dir / "rec2" / "x.avi", 2}, 8, 8);
  }
  loomview::testing::write_file(folder / "notes.avi.txt", "x");
  loomview::testing::write_file(folder / "noext", "x");
  fs::create_directory(folder / "dir.avi");
  // The target is a valid recording, so only its place can get this link refused. The link below
  // stays inside and is accepted, with the target's path as the result.
  fs::create_symlink(dir / "outside.avi", folder / "link_out.avi");
  fs::create_symlink(folder / "ok.avi", folder / "link_in.avi");

  EXPECT_EQ(validate_recording_choice(folder, folder / "sub" / "UPPER.AVI"), fs::canonical(folder / "sub/UPPER.AVI"));
  EXPECT_EQ(validate_recording_choice(folder, folder / "link_in.avi"), fs::canonical(folder / "ok.avi"));
  EXPECT_EQ(validate_recording_choice(dir / "rec/", folder / "ok.avi"), fs::canonical(folder / "ok.avi"));
  // Apart from the missing file, each entry exists and fails at one check. The folder named
  // "dir.avi" passes the place and extension checks and is caught only once it has been opened.
  const std::pair<fs::path, std::string> cases[] = {
      {folder / "notes.avi.txt", "Select an AVI recording"},
      {folder / "noext", "Select an AVI recording"},
      {folder / ".." / "outside.avi", "Select a recording inside the recording folder"},
      {dir / "rec2" / "x.avi", "Select a recording inside the recording folder"},
      {folder / "link_out.avi", "Select a recording inside the recording folder"},
      {folder / "dir.avi", "Select a recording file"},
      {folder / "missing.avi", "Recording is unavailable: No such file or directory"},
  };
  for (const auto& c : cases) {
    const auto& [chosen, text] = c;
    EXPECT_EQ(error_chain_of([&] { validate_recording_choice(folder, c.first); }), text) << chosen;
  }
  // The folder is resolved before the file, so its error is reported even though the file is good.
  EXPECT_EQ(error_chain_of([&] { validate_recording_choice(dir / "nope", folder / "ok.avi"); }),
            "Recording folder is unavailable: No such file or directory");
}

TEST(RecordingName, BuiltFromAValidRemoteIdAndUtcTime) {
  const loomview::testing::ScopedEnv zone("TZ", "Asia/Kathmandu");  // +05:45: UTC must not depend on it
  const auto t = std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + 3h + 4min + 5s + 678ms;
  EXPECT_EQ(recording_file_name("123456789", t), "123456789_20240102-030405Z.avi");
  // The last instant of a year: rounding the 999 ms up would change the second, the day and the
  // year in the name.
  EXPECT_EQ(recording_file_name("100000000", std::chrono::sys_days{std::chrono::year{1999} / 12 / 31} + 23h + 59min +
                                                 59s + 999ms),
            "100000000_19991231-235959Z.avi");
  EXPECT_EQ(recording_path("/rec", "987654321", t), fs::path("/rec/987654321_20240102-030405Z.avi"));
  // The entry with a space has the right length but a wrong character. The last one shows nine
  // digits, yet each takes two bytes in UTF-8, so its length is 18.
  for (const char* bad : {"012345678", "12345678", "1234567890", "12345678a", "../../../x", "", "1234 5678",
                          "١٢٣٤٥٦٧٨٩"}) {
    EXPECT_EQ(error_chain_of([&] { recording_file_name(bad, t); }), "Invalid Remote ID") << bad;
  }
}

TEST(RecordingConfig, JsonAndStoredRate) {
  const RecordingConfig config{"/rec/a.avi", 5};
  const nlohmann::json j = config;
  EXPECT_EQ(j, nlohmann::json::parse(R"({"path":"/rec/a.avi","fps":5})"));
  EXPECT_EQ(j.get<RecordingConfig>(), config);
  // In turn: no path, a path that is not text, no rate, a rate above 255, a negative one, a
  // fraction, and a value that is not an object.
  for (const char* bad : {R"({"fps":2})", R"({"path":1,"fps":2})", R"({"path":"a"})", R"({"path":"a","fps":256})",
                          R"({"path":"a","fps":-1})", R"({"path":"a","fps":2.5})", "[]"}) {
    EXPECT_THROW(nlohmann::json::parse(bad).get<RecordingConfig>(), Error) << bad;
  }
  // 271 is the telling case: its low eight bits are 15, so a cast made before the check would
  // return 15 instead of the default 2.
  const std::pair<std::int64_t, std::uint8_t> stored[] = {{1, 1}, {2, 2}, {5, 5}, {10, 10}, {15, 15},
                                                          {0, 2}, {3, 2}, {30, 2}, {-1, 2}, {271, 2}};
  for (const auto& [value, fps] : stored) EXPECT_EQ(recording_fps_from_setting(value), fps) << value;
}

}  // namespace
}  // namespace loomview::host

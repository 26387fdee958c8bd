/*
 * Checks the frame conversion, window sizing and point mapping on small inputs with results worked
 * out by hand, and does the same for the phone-shaped view. Where a limit matters, the values lie
 * on it and one step beyond it, so an off-by-one shows. Refusals are compared by their message,
 * and the output buffer or picture is then looked at again to see that the refused call left it
 * alone. No window or display is needed.
 */
#include "controller/phone_viewer.h"
#include "controller/viewer_geometry.h"

#include "common/error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace loomview::controller {
namespace {

// The byte count is given apart from the sides, so that a test can build a frame whose length
// doesn't match them.
capture::CapturedFrame frame(std::uint64_t w, std::uint64_t h, std::size_t bytes) {
  capture::CapturedFrame f;
  f.width = w;
  f.height = h;
  f.stride = w * 4;
  f.data.assign(bytes, 0);
  return f;
}

// The message of the Error, or an empty string when the frame was accepted; an accepted frame has
// by then replaced the picture.
std::string refusal(const capture::CapturedFrame& f, RemotePicture& picture) {
  try {
    validate_remote_frame(f, picture);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(RemoteFrame, ConvertsRgbaAndRefusesBadFramesKeepingThePicture) {
  RemotePicture picture;
  auto good = frame(2, 1, 8);
  good.data = {0x11, 0x22, 0x33, 0xFF, 0xAA, 0xBB, 0xCC, 0x00};
  EXPECT_EQ(validate_remote_frame(good, picture), (PixelSize{2, 1}));
  EXPECT_EQ(picture.pixels, (std::vector<std::uint32_t>{0x112233, 0xAABBCC}));

  // One above the largest side. The data has the right length for 16385 x 1, so the side alone is
  // at fault; the same goes for the 0 x 600 frame with no data.
  EXPECT_EQ(refusal(frame(16385, 1, 16385 * 4), picture), "Invalid remote screen dimensions");
  EXPECT_EQ(refusal(frame(0, 600, 0), picture), "Invalid remote screen dimensions");
  // One byte short of the 16 that 2 x 2 pixels need.
  EXPECT_EQ(refusal(frame(2, 2, 15), picture), "Invalid remote screen frame length");
  EXPECT_EQ(picture.width, 2u);
  EXPECT_EQ(picture.pixels, (std::vector<std::uint32_t>{0x112233, 0xAABBCC}));
  // The largest side itself is accepted, and the picture takes the new size.
  EXPECT_EQ(validate_remote_frame(frame(16384, 1, 16384 * 4), picture), (PixelSize{16384, 1}));
}

TEST(RemoteFrame, ARectangleUpdateGivesWhatAWholeConversionGives) {
  auto before = frame(5, 4, 5 * 4 * 4);
  // The 80 bytes get the values 0 to 79, while the changed ones below lie between 0xF2 and 0xF7,
  // so each changed pixel differs from the one it replaces.
  for (std::size_t i = 0; i < before.data.size(); ++i) before.data[i] = static_cast<std::uint8_t>(i);
  auto after = before;
  // Rows 1-2, columns 2-4 change, up to the right edge.
  for (std::uint64_t y = 1; y <= 2; ++y) {
    for (std::uint64_t x = 2; x < 5; ++x) {
      for (int c = 0; c < 4; ++c) after.data[(y * 5 + x) * 4 + c] = static_cast<std::uint8_t>(0xF0 + c + x);
    }
  }
  RemotePicture updated;
  validate_remote_frame(before, updated);
  // Column 2, row 1, 3 wide and 2 high: exactly the changed block, so any pixel missed or
  // misplaced shows against the whole conversion.
  update_remote_rect(after, 2, 1, 3, 2, updated);
  RemotePicture whole;
  validate_remote_frame(after, whole);
  EXPECT_EQ(updated.pixels, whole.pixels);
  EXPECT_EQ(updated.width, 5u);
  EXPECT_EQ(updated.height, 4u);
}

TEST(InitialViewerSize, FitsTheWorkAreaAndNeverGrows) {
  struct Case {
    std::uint32_t w, h;
    std::optional<PixelSize> work;
    PixelSize want;
  };
  // In turn: limited by the height less its margin; no work area, where 680 / 1080 gives 1208.9,
  // cut to 1208; a picture that fits and isn't enlarged; an empty side; and a work area smaller
  // than both margins, which leaves 1 x 1.
  const Case cases[] = {
      {1920, 1080, PixelSize{1920, 1040}, {1635, 920}},
      {1920, 1080, std::nullopt, {1208, 680}},
      {800, 600, PixelSize{2560, 1400}, {800, 600}},
      {0, 600, PixelSize{2560, 1400}, {1, 1}},
      {1920, 1080, PixelSize{50, 100}, {1, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(initial_viewer_size(c.w, c.h, c.work), c.want) << c.w << "x" << c.h;
  }
}

TEST(AspectFit, RectangleAndPointMapping) {
  // The window is wider than the picture's shape, so the height is filled: 500 * 1920 / 1080 is
  // 888, and (1000 - 888) / 2 leaves 56 on the left. The square window below is filled across
  // instead, with 175 rows above the picture.
  EXPECT_EQ(aspect_fit_rect(1000, 500, 1920, 1080), (FitRect{56, 0, 888, 500}));
  EXPECT_EQ(aspect_fit_rect(800, 800, 1920, 1080), (FitRect{0, 175, 800, 450}));
  EXPECT_EQ(window_point_to_remote(56, 0, 1000, 500, 1920, 1080), (NormalisedPoint{0, 0}));
  // Column 943 is 56 + 888 - 1, the last of the picture; 55 and 944 below are the first ones
  // outside it on either side.
  EXPECT_EQ(window_point_to_remote(943, 499, 1000, 500, 1920, 1080), (NormalisedPoint{1, 1}));
  EXPECT_FALSE(window_point_to_remote(55, 10, 1000, 500, 1920, 1080));
  EXPECT_FALSE(window_point_to_remote(944, 10, 1000, 500, 1920, 1080));
  EXPECT_FALSE(window_point_to_remote(100, 10, 0, 500, 1920, 1080));
  EXPECT_FALSE(window_point_to_remote(std::nanf(""), 10, 1000, 500, 1920, 1080));
}

TEST(Stretch, MappingAndNearestResampling) {
  EXPECT_EQ(window_point_to_stretched(639, 479, 640, 480), (NormalisedPoint{1, 1}));
  // A window one column wide would divide by zero, so the divisor is raised to 1 and x stays 0; y
  // is 5 / 10.
  EXPECT_EQ(window_point_to_stretched(0, 5, 1, 11), (NormalisedPoint{0, 0.5f}));
  EXPECT_FALSE(window_point_to_stretched(640, 0, 640, 480));
  EXPECT_FALSE(window_point_to_stretched(-1, 0, 640, 480));

  const std::vector<std::uint32_t> source{1, 2, 3, 4};  // 2 x 2
  std::vector<std::uint32_t> out;
  // Row 0 is taken, and columns 0 to 3 read source columns 0, 0, 1, 1.
  resample_nearest(source, 2, 2, 4, 1, out);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{1, 1, 2, 2}));
  resample_nearest(source, 2, 2, 1, 2, out);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{1, 3}));
  // A 3 x 2 source needs six pixels and has four. The buffer still holds the previous result, so
  // this also shows that it is cleared.
  resample_nearest(source, 3, 2, 2, 2, out);  // short source: black
  EXPECT_EQ(out, (std::vector<std::uint32_t>{0, 0, 0, 0}));
  EXPECT_EQ(build_column_map(3, 5), (std::vector<std::uint32_t>{0, 0, 1, 1, 2}));
}

// Reads one pixel of a buffer whose rows are ww long; x and y aren't checked.
std::uint32_t at(const std::vector<std::uint32_t>& buffer, std::uint32_t ww, std::uint32_t x, std::uint32_t y) {
  return buffer[std::size_t{y} * ww + x];
}

TEST(PhoneLayout, GeometryOfTheExamples) {
  auto g = phone_geometry(400, 800, 1080, 2400);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->bezel, 26u);
  EXPECT_EQ(g->screen_width, 328u);
  EXPECT_EQ(g->screen_height, 730u);
  // The screen is centred across the window: (400 - 328) / 2 is 36. The other two sizes give (1280
  // - 288) / 2 = 496 and (48 - 10) / 2 = 19.
  EXPECT_EQ(g->screen_x, 36u);
  EXPECT_EQ(g->screen_y, 38u);
  EXPECT_EQ(g->radius, 16u);

  g = phone_geometry(1280, 720, 1080, 2400);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->bezel, 36u);
  EXPECT_EQ(std::pair(g->screen_width, g->screen_height), std::pair(288u, 640u));
  EXPECT_EQ(std::pair(g->screen_x, g->screen_y), std::pair(496u, 43u));

  // The smallest window that still has a phone; the test of small windows goes one below on each
  // side.
  g = phone_geometry(48, 80, 1080, 2400);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->bezel, 12u);
  EXPECT_EQ(std::pair(g->screen_width, g->screen_height), std::pair(10u, 24u));
  EXPECT_EQ(std::pair(g->screen_x, g->screen_y), std::pair(19u, 31u));
  EXPECT_EQ(g->radius, 8u);
}

TEST(PhoneLayout, DrawsBodySpeakerHomeBarAndPicture) {
  const std::vector<std::uint32_t> source(1080 * 2400, 0xABCDEF);
  std::vector<std::uint32_t> b;
  render_phone_view(source, 1080, 2400, 400, 800, b);
  // Must hold before the pixels are read, since at() would otherwise run past the buffer.
  ASSERT_EQ(b.size(), 400u * 800u);
  EXPECT_EQ(at(b, 400, 0, 0), kPhoneBackground);
  // Body columns 29..370, rows 17..784; the corners stay background.
  EXPECT_EQ(at(b, 400, 28, 400), kPhoneBackground);
  EXPECT_EQ(at(b, 400, 29, 400), kPhoneOutline);
  EXPECT_EQ(at(b, 400, 370, 400), kPhoneOutline);
  EXPECT_EQ(at(b, 400, 371, 400), kPhoneBackground);
  EXPECT_EQ(at(b, 400, 200, 17), kPhoneOutline);
  EXPECT_EQ(at(b, 400, 200, 784), kPhoneOutline);
  EXPECT_EQ(at(b, 400, 200, 785), kPhoneBackground);
  EXPECT_EQ(at(b, 400, 29, 17), kPhoneBackground);
  EXPECT_EQ(at(b, 400, 31, 400), kPhoneFace);
  // Speaker columns 182..217 on rows 25..28; home bar 145..253 on rows 775..777.
  EXPECT_EQ(at(b, 400, 182, 25), kPhoneSpeaker);
  EXPECT_EQ(at(b, 400, 217, 28), kPhoneSpeaker);
  EXPECT_EQ(at(b, 400, 181, 25), kPhoneFace);
  EXPECT_EQ(at(b, 400, 218, 25), kPhoneFace);
  EXPECT_EQ(at(b, 400, 200, 29), kPhoneFace);
  EXPECT_EQ(at(b, 400, 145, 775), kPhoneHomeBar);
  EXPECT_EQ(at(b, 400, 253, 777), kPhoneHomeBar);
  EXPECT_EQ(at(b, 400, 254, 777), kPhoneFace);
  EXPECT_EQ(at(b, 400, 200, 778), kPhoneFace);
  // The picture: screen 328 x 730 at (36, 38).
  EXPECT_EQ(at(b, 400, 36, 38), 0xABCDEFu);
  // The last pixel of the screen: 36 + 328 - 1 and 38 + 730 - 1.
  EXPECT_EQ(at(b, 400, 363, 767), 0xABCDEFu);
  EXPECT_EQ(at(b, 400, 35, 38), kPhoneFace);
}

TEST(PhoneLayout, SmallWindowsShowOnlyTheBackgroundAndBadInputIsRefused) {
  const std::vector<std::uint32_t> source(1080 * 2400, 0xABCDEF);
  std::vector<std::uint32_t> b;
  // One column or one row too few, with the other side ample, so that each limit is tested alone.
  for (auto [ww, wh] : {std::pair(47u, 800u), std::pair(400u, 79u)}) {
    render_phone_view(source, 1080, 2400, ww, wh, b);
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](std::uint32_t p) { return p == kPhoneBackground; }));
    EXPECT_FALSE(window_point_to_phone_screen(10, 10, ww, wh, 1080, 2400));
  }
  // A marker that no drawing would leave; finding it at the end shows that the refused calls
  // didn't touch the buffer.
  b = {7};
  auto message = [&](auto fn) {
    try {
      fn();
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(message([&] { render_phone_view(source, 8192, 4097, 8192, 4097, b); }), "Invalid phone frame");
  EXPECT_EQ(message([&] { render_phone_view({}, 0, 0, 400, 800, b); }), "Invalid phone frame");
  std::vector<std::uint32_t> one(1, 0);
  // The source is a proper 1 x 1 picture, so the message has to be about the viewport.
  EXPECT_EQ(message([&] { render_phone_view(one, 1, 1, 8192, 4097, b); }), "Invalid phone viewport");
  EXPECT_EQ(b, std::vector<std::uint32_t>{7});
}

TEST(PhoneLayout, PointMapping) {
  EXPECT_EQ(window_point_to_phone_screen(36, 38, 400, 800, 1080, 2400), (NormalisedPoint{0, 0}));
  // The corners of the screen map to exactly 0 and 1; one column left of it or one row above it
  // there is no point.
  EXPECT_EQ(window_point_to_phone_screen(363, 767, 400, 800, 1080, 2400), (NormalisedPoint{1, 1}));
  EXPECT_FALSE(window_point_to_phone_screen(35, 38, 400, 800, 1080, 2400));
  EXPECT_FALSE(window_point_to_phone_screen(36, 37, 400, 800, 1080, 2400));
  EXPECT_FALSE(window_point_to_phone_screen(100, 100, 400, 800, 0, 2400));
}

}  // namespace
}  // namespace loomview::controller

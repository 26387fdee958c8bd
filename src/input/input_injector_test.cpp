/*
 * Checks the path of an input event from its conversion into records, through the injector and a
 * back end, to the sink. The InputRecords tests call the conversion directly and compare whole
 * records, flags included. The SendInputInjector tests run against a recording sink that can be
 * told to fail, and look at what was sent and what is still held. The last test swaps in the
 * recording back end, where events are kept as they came and no conversion takes place.
 */
#include "input/input_injector.h"

#include "common/log.h"
#include "input/input_records.h"
#include "platform/fake/recording_input_sink.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace loomview::input {
namespace {

using platform::InputRecord;

proto::InputEvent move(float x, float y) {
  proto::InputEvent e;
  e.mutable_mouse_move()->set_x(x);
  e.mutable_mouse_move()->set_y(y);
  return e;
}
// The default position 0.25, 0.75 becomes 16383, 49151 in absolute units, the pair that recurs in
// the expected mouse records.
proto::InputEvent button(std::int32_t b, std::int32_t state, float x = 0.25F, float y = 0.75F) {
  proto::InputEvent e;
  auto* m = e.mutable_mouse_button();
  m->set_button(b);
  m->set_state(state);
  m->set_x(x);
  m->set_y(y);
  return e;
}
proto::InputEvent scroll(std::int32_t dx, std::int32_t dy, bool precise) {
  proto::InputEvent e;
  auto* s = e.mutable_mouse_scroll();
  s->set_delta_x(dx);
  s->set_delta_y(dy);
  s->set_precise(precise);
  return e;
}
// The timestamp 77 and the shift flag are set so that a test can tell a copied event from a
// release built afresh, which has neither.
proto::InputEvent key(std::uint32_t code, std::int32_t state, std::int32_t code_type = kCodeTypeHidUsage,
                      std::string text = {}) {
  proto::InputEvent e;
  e.set_timestamp(77);
  auto* k = e.mutable_key();
  k->set_key_code(code);
  k->set_state(state);
  k->set_code_type(code_type);
  k->set_shift(true);
  k->set_text(std::move(text));
  return e;
}

// Out-of-range input is clamped and the product is cut, not rounded: 0.5 * 65535 = 32767.5 gives
// 32767.
TEST(InputRecords, AbsolutePositions) {
  EXPECT_EQ(absolute_position(1.5F), 65535);
  EXPECT_EQ(absolute_position(1.0F), 65535);
  EXPECT_EQ(absolute_position(-0.2F), 0);
  EXPECT_EQ(absolute_position(std::nanf("")), 0);
  EXPECT_EQ(absolute_position(0.5F), 32767);
  EXPECT_EQ(absolute_position(0.0F), 0);
}

// Button flags come on top of move and absolute, 0x8001, so a left press is 0x8001 | 0x0002 =
// 0x8003. Buttons 2, 3 and 4 share the middle flags, and numbers without a case of their own, such
// as 7 and -1, act as the left button. An imprecise scroll step counts 120, and 20,000,000 steps
// would leave the 32-bit range, so the result stops at its limit.
TEST(InputRecords, MouseEvents) {
  struct Case {
    proto::InputEvent event;
    std::vector<InputRecord> records;
  };
  const Case cases[] = {
      {move(0.5F, 1.5F), {InputRecord::make_mouse(32767, 65535, 0, 0x8001)}},
      {button(0, 1, 0.5F, 0.0F), {InputRecord::make_mouse(32767, 0, 0, 0x8003)}},
      {button(0, 0), {InputRecord::make_mouse(16383, 49151, 0, 0x8005)}},
      {button(1, 1), {InputRecord::make_mouse(16383, 49151, 0, 0x8009)}},
      {button(1, 0), {InputRecord::make_mouse(16383, 49151, 0, 0x8011)}},
      {button(2, 1), {InputRecord::make_mouse(16383, 49151, 0, 0x8021)}},
      {button(3, 0), {InputRecord::make_mouse(16383, 49151, 0, 0x8041)}},
      {button(4, 1), {InputRecord::make_mouse(16383, 49151, 0, 0x8021)}},
      {button(7, 1), {InputRecord::make_mouse(16383, 49151, 0, 0x8003)}},
      {button(7, 0), {InputRecord::make_mouse(16383, 49151, 0, 0x8005)}},
      {button(-1, 2), {InputRecord::make_mouse(16383, 49151, 0, 0x8005)}},  // state 2 is a release
      {scroll(0, 1, false), {InputRecord::make_mouse(0, 0, 120, 0x0800)}},
      {scroll(-2, 3, false),
       {InputRecord::make_mouse(0, 0, 360, 0x0800), InputRecord::make_mouse(0, 0, -240, 0x1000)}},
      {scroll(7, 0, true), {InputRecord::make_mouse(0, 0, 7, 0x1000)}},
      {scroll(0, 20'000'000, false), {InputRecord::make_mouse(0, 0, std::numeric_limits<std::int32_t>::max(), 0x0800)}},
      {scroll(0, -20'000'000, false), {InputRecord::make_mouse(0, 0, std::numeric_limits<std::int32_t>::min(), 0x0800)}},
      {scroll(0, 0, false), {}},
      {proto::InputEvent{}, {}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(input_records(cases[i].event), cases[i].records) << "case " << i;
  }
}

// Flags add up: 0x0008 marks a scan code, 0x0002 a release and 0x0001 an extended key, so
// releasing Up gives 0x000B. Virtual keys carry their code in the first field and no scan code
// flag.
TEST(InputRecords, KeyEvents) {
  struct Case {
    proto::InputEvent event;
    InputRecord record;
  };
  const Case cases[] = {
      {key(0x41, 1, 0), InputRecord::make_keyboard(0x41, 0, 0)},           // virtual key pressed
      {key(0x41, 0, 0), InputRecord::make_keyboard(0x41, 0, 0x0002)},      // released
      {key(65535, 1, 2), InputRecord::make_keyboard(0xFFFF, 0, 0)},        // any type but 1 is a virtual key
      {key(72, 1), InputRecord::make_keyboard(0x13, 0, 0)},                // Pause as VK_PAUSE
      {key(72, 0), InputRecord::make_keyboard(0x13, 0, 0x0002)},
      {key(4, 1), InputRecord::make_keyboard(0, 0x1E, 0x0008)},            // A
      {key(4, 0), InputRecord::make_keyboard(0, 0x1E, 0x000A)},
      {key(0x52, 1), InputRecord::make_keyboard(0, 0x48, 0x0009)},         // Up, extended
      {key(0x52, 0), InputRecord::make_keyboard(0, 0x48, 0x000B)},
      {key(0x46, 1), InputRecord::make_keyboard(0, 0x37, 0x0009)},         // Print Screen
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(input_records(cases[i].event), std::vector<InputRecord>{cases[i].record}) << "case " << i;
  }
}

// Three ways to fail: usage 0x32 lies inside the key table but has no entry, 0x100 lies beyond its
// end, and 70,000 does not fit the 16 bits of a virtual key.
TEST(InputRecords, UnsendableKeysAreInvalidEvents) {
  const std::pair<proto::InputEvent, std::string> cases[] = {
      {key(0x32, 1), "Invalid event: Unsupported HID key: 50"},
      {key(0x100, 1), "Invalid event: Unsupported HID key: 256"},
      {key(70'000, 1, 0), "Invalid event: Invalid native key"},
  };
  for (const auto& [event, text] : cases) {
    try {
      input_records(event);
      // Reached only when the call above did not throw; without it a missing error would pass
      // unnoticed.
      ADD_FAILURE() << "no error for " << text;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), text);
      EXPECT_TRUE(e.is(InputErrorKind::invalid_event));
    }
  }
}

// The fixture shares the sink with the back end, so a test can destroy the injector and still read
// what its destructor sent.
class SendInputInjector : public ::testing::Test {
 protected:
  std::shared_ptr<platform::RecordingInputSink> sink = std::make_shared<platform::RecordingInputSink>();
  std::unique_ptr<InputInjector> injector =
      std::make_unique<InputInjector>(std::make_unique<SendInputBackend>(sink, 1920, 1080));
};

TEST_F(SendInputInjector, ModifiersAreReleasedAfterOtherKeysThenButtons) {
  injector->inject_input(key(224, 1));   // Left Control
  injector->inject_input(button(1, 1));
  injector->inject_input(key(6, 1));     // C
  injector->inject_input(key(0xE1, 1));  // Left Shift
  injector->inject_input(key(0x41, 1, 0));
  injector->inject_input(button(0, 1, 0.1F, 0.1F));
  // Drops the six presses, leaving only the releases to compare.
  sink->clear();
  injector.reset();  // the end of the connection releases everything
  // Both groups of keys keep their press order: C was pressed before the virtual key, and Left
  // Control before Left Shift. The two buttons follow in press order too, although they were
  // pressed between the keys. The last position is 0.1 * 65535, cut to 6553.
  const std::vector<InputRecord> expected{
      InputRecord::make_keyboard(0, 0x2E, 0x000A),     // C
      InputRecord::make_keyboard(0x41, 0, 0x0002),     // the virtual key
      InputRecord::make_keyboard(0, 0x1D, 0x000A),     // Left Control
      InputRecord::make_keyboard(0, 0x2A, 0x000A),     // Left Shift
      InputRecord::make_mouse(16383, 49151, 0, 0x8011),  // right, pressed first
      InputRecord::make_mouse(6553, 6553, 0, 0x8005),
  };
  EXPECT_EQ(sink->records(), expected);
}

// The second press replaces the first entry instead of adding one. After the explicit release the
// destructor runs the same method on empty lists, so the cleared sink stays empty.
TEST_F(SendInputInjector, ReleaseRunsOnceAndEmptiesTheLists) {
  injector->inject_input(key(4, 1));
  injector->inject_input(key(4, 1));  // pressed twice: held once
  EXPECT_EQ(injector->held_keys().size(), 1u);
  injector->release_all_inputs();
  EXPECT_TRUE(injector->held_keys().empty());
  sink->clear();
  injector.reset();
  EXPECT_TRUE(sink->records().empty());
}

// The move rewrites the stored position of the held button, so its release goes to 0.5, 0.25, that
// is 32767, 16383, and not to the 0.1, 0.1 of the press.
TEST_F(SendInputInjector, ButtonIsReleasedWhereTheLastMoveWent) {
  injector->inject_input(button(0, 1, 0.1F, 0.1F));
  injector->inject_input(move(0.5F, 0.25F));
  injector->release_all_inputs();
  EXPECT_EQ(sink->records().back(), InputRecord::make_mouse(32767, 16383, 0, 0x8005));
}

// All three events reach the sink, but the release of 4 finds no entry to erase. The two presses
// of 5 stay apart because an entry is matched by code and code type together.
TEST_F(SendInputInjector, ReleaseOfAKeyNotHeldIsSentAndChangesNothing) {
  injector->inject_input(key(5, 1));
  injector->inject_input(key(4, 0));
  injector->inject_input(key(5, 1, 0));  // same code, other type: a different key
  EXPECT_EQ(sink->records().size(), 3u);
  ASSERT_EQ(injector->held_keys().size(), 2u);
  EXPECT_EQ(injector->held_keys()[0].key_code(), 5u);
  EXPECT_EQ(injector->held_keys()[0].shift(), true);  // a copy of the pressing event
}

// The sink refuses the press, and the error text it was given ends up in the message. As the back
// end throws before the tracking step, nothing is left to release.
TEST_F(SendInputInjector, FailedPressIsNotRemembered) {
  sink->fail_from(0, "display gone");
  try {
    injector->inject_input(key(4, 1));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Windows SendInput failed: display gone");
    EXPECT_TRUE(e.is(InputErrorKind::send_input_failed));
  }
  EXPECT_THROW(injector->inject_input(key(0x32, 1)), Error);
  EXPECT_TRUE(injector->held_keys().empty());
}

// This scroll makes two records, the vertical one first. Its failure ends the loop over the
// records, so the sink sees one send and not two.
TEST_F(SendInputInjector, VerticalScrollFailureSkipsHorizontal) {
  sink->fail_from(0);
  EXPECT_THROW(injector->inject_input(scroll(1, 1, false)), Error);
  EXPECT_EQ(sink->sends(), 1u);
}

// Only keyboard records are refused here, so both key releases fail with a warning each while the
// button release still arrives as the single record, 0x8005.
TEST_F(SendInputInjector, ReleaseFailuresAreLoggedAndTheRestStillGo) {
  injector->inject_input(key(224, 1));
  injector->inject_input(key(4, 1));
  injector->inject_input(button(0, 1));
  sink->clear();
  sink->fail_type(platform::InputRecordType::keyboard, "refused");
  // Must exist before the reset below, because the warnings are written while the destructor runs.
  log::Capture logs;
  injector.reset();
  EXPECT_EQ(logs.count("Failed to release key at disconnect: Windows SendInput failed: refused"), 2u);
  ASSERT_EQ(sink->records().size(), 1u);
  EXPECT_EQ(sink->records()[0].mouse.flags, 0x8005u);
  for (const auto& r : logs.records()) {
    if (r.message.starts_with("Failed to release")) {
      EXPECT_EQ(r.target, "loomview_input");
      EXPECT_EQ(r.level, log::Level::warn);
    }
  }
}

TEST(RecordingInjector, KeepsEventsAndGeometryAndTracksPresses) {
  auto backend = std::make_unique<RecordingInputBackend>(640, 480);
  // Taken before the move hands ownership to the injector; the pointer stays valid as long as the
  // injector lives.
  RecordingInputBackend* recorded = backend.get();
  InputInjector injector(std::move(backend));
  injector.set_input_geometry(800, 600);
  EXPECT_EQ(recorded->width(), 800u);
  EXPECT_EQ(recorded->height(), 600u);
  // Usage 0x32 would throw on the sending back end, but this one stores the event without
  // converting it, so the key counts as held.
  injector.inject_input(key(0x32, 1));  // no mapping needed: nothing is sent
  injector.inject_input(button(2, 1));
  injector.track_pressed_input(key(5, 1));  // delivered another way: tracked, not injected
  EXPECT_EQ(recorded->events().size(), 2u);
  injector.release_all_inputs();
  // Two injected events plus three releases: keys 0x32 and 5 in press order, then button 2. Key 5
  // was only tracked, yet its release goes through the back end like the others.
  ASSERT_EQ(recorded->events().size(), 5u);
  const proto::InputEvent& first_release = recorded->events()[2];
  EXPECT_EQ(first_release.timestamp(), 0u);
  EXPECT_EQ(first_release.key().key_code(), 0x32u);
  EXPECT_EQ(first_release.key().state(), 0);
  EXPECT_FALSE(first_release.key().shift());
  EXPECT_EQ(recorded->events()[3].key().key_code(), 5u);
  EXPECT_EQ(recorded->events()[4].mouse_button().button(), 2);
}

}  // namespace
}  // namespace loomview::input

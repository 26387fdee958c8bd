/*
 * Checks the keyboard path in stages: X key codes to HID usages, the capture queue and wheel sums,
 * translation into key events, the fixed combinations and the keys kept for the viewer. The
 * helpers down(), up() and reset() build input records, and keys_of() flattens events into tuples
 * so that whole sequences, modifier flags included, compare in one step. Within a translation test
 * the PressedKeys set carries over from call to call, so what one batch leaves held affects the
 * next unless it is cleared.
 */
#include "controller/evdev_hid_map.h"
#include "controller/keyboard_capture.h"
#include "controller/keyboard_events.h"
#include "controller/menu_model.h"

#include <gtest/gtest.h>

#include <tuple>

namespace loomview::controller {
namespace {

// (usage, pressed, shift, ctrl, alt, meta)
using Key = std::tuple<std::uint32_t, bool, bool, bool, bool, bool>;

std::vector<Key> keys_of(const std::vector<proto::InputEvent>& events) {
  std::vector<Key> out;
  for (const auto& e : events) {
    // These hold for every key event, so they are checked here once and left out of the tuples.
    EXPECT_TRUE(e.has_key());
    EXPECT_EQ(e.timestamp(), 0u);
    const auto& k = e.key();
    EXPECT_EQ(k.code_type(), 1);
    EXPECT_TRUE(k.text().empty());
    out.emplace_back(k.key_code(), k.state() == 1, k.shift(), k.ctrl(), k.alt(), k.meta());
  }
  return out;
}

RawKeyRecord down(std::uint32_t usage, bool repeat = false) { return {false, true, repeat, usage}; }
RawKeyRecord up(std::uint32_t usage) { return {false, false, false, usage}; }
RawKeyRecord reset() { return {true, false, false, 0}; }

TEST(EvdevMap, XKeyCodesOfCommonKeys) {
  // Each pair is an X key code and its HID usage. The X code is the evdev number plus 8, so 38
  // stands for evdev 30.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {38, 4},    // a
      {54, 6},    // c
      {50, 225},  // left shift
      {37, 224},  // left control
      {9, 41},    // escape
      {95, 68},   // F11
      {36, 40},   // return
      {113, 80},  // left arrow
      {127, 72},  // pause
      {107, 70},  // print screen
      {133, 227}, // left super
      {108, 230}, // right alt
  };
  for (auto [keycode, usage] : cases) EXPECT_EQ(hid_usage_from_x_keycode(keycode), usage) << keycode;
  // Key code 0 lies below the offset of 8, so subtracting would wrap around; it must give no
  // usage.
  EXPECT_FALSE(hid_usage_from_x_keycode(0));
  EXPECT_FALSE(hid_usage_from_x_keycode(8 + 240));
}

TEST(KeyCapture, QueueBoundKeepsAReleaseAllMarker) {
  KeyCaptureState state;
  // Fills the queue exactly to its bound. Repeats are stored as records of their own, so 4096
  // calls give 4096 records.
  for (int i = 0; i < 4096; ++i) state.record_key(4, true, i > 0);
  EXPECT_EQ(state.queued(), 4096u);
  // The record that finds the queue full clears it, leaving the release-all marker followed by
  // this press.
  state.record_key(5, true, false);
  auto records = state.take_key_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].release_all);
  EXPECT_EQ(records[1], down(5));
  EXPECT_TRUE(state.take_key_records().empty());
}

TEST(KeyCapture, WheelSumsAndFocusLoss) {
  KeyCaptureState state;
  state.record_wheel(0, 120);
  // 30 of the 120 units in a notch, hence 0.25 below.
  state.record_wheel(30, 0);
  auto wheel = state.take_wheel_delta();
  EXPECT_FLOAT_EQ(wheel.vertical, 1.0f);
  EXPECT_FLOAT_EQ(wheel.horizontal, 0.25f);
  // Taking the delta also resets it, so a second take gives zero.
  EXPECT_FLOAT_EQ(state.take_wheel_delta().vertical, 0.0f);
  state.record_wheel(0, 240);
  // Drops the two notches not yet taken and queues a release-all record.
  state.record_focus_loss();
  EXPECT_FLOAT_EQ(state.take_wheel_delta().vertical, 0.0f);
  EXPECT_EQ(state.take_key_records(), std::vector<RawKeyRecord>{reset()});
}

TEST(KeyTranslation, ModifierFlagsRepeatsAndSpecialKeys) {
  PressedKeys keys;
  // Shift+A: the press of A carries shift, and so does Shift's own press.
  EXPECT_EQ(keys_of(translate_key_records(keys, true, {down(225), down(4)})),
            (std::vector<Key>{{225, true, true, false, false, false}, {4, true, true, false, false, false}}));
  // Shift and A are still held from the batch above and would put their state into the next one.
  keys.clear();
  // Auto-repeat repeats presses of ordinary keys only; a release ends it.
  EXPECT_EQ(keys_of(translate_key_records(keys, true, {down(4), down(4, true), down(4, true), up(4)})),
            (std::vector<Key>{{4, true, false, false, false, false},
                              {4, true, false, false, false, false},
                              {4, true, false, false, false, false},
                              {4, false, false, false, false, false}}));
  EXPECT_EQ(keys_of(translate_key_records(keys, true, {down(225), down(225, true), down(225, true)})),
            (std::vector<Key>{{225, true, true, false, false, false}}));
  keys.clear();
  // Only the first Caps Lock press is sent. Its repeat is suppressed, and the repeat and release
  // of key 9 are dropped because 9 was never pressed.
  EXPECT_TRUE(translate_key_records(keys, true, {down(57), down(57, true), down(9, true), up(9)}).size() == 1);
  keys.clear();
  // Pause is pressed and released at once; a Print Screen release alone stands for both.
  EXPECT_EQ(keys_of(translate_key_records(keys, true, {down(72), up(72), up(70)})),
            (std::vector<Key>{{72, true, false, false, false, false},
                              {72, false, false, false, false, false},
                              {70, true, false, false, false, false},
                              {70, false, false, false, false, false}}));
  // Neither special key stays in the set, so nothing is left to release later.
  EXPECT_TRUE(keys.empty());
  // A second press of a held key and a release of a key not held are dropped.
  EXPECT_EQ(translate_key_records(keys, true, {down(4), down(4), up(5)}).size(), 1u);
}

TEST(KeyTranslation, CtrlCThenFocusLossReleasesKeysBeforeModifiers) {
  PressedKeys keys;
  translate_key_records(keys, true, {down(224), down(6)});
  // Key 6 goes first and still shows ctrl; the release of 224 shows no flag because the key leaves
  // the set before its event is built.
  EXPECT_EQ(keys_of(translate_key_records(keys, true, {reset()})),
            (std::vector<Key>{{6, false, false, true, false, false}, {224, false, false, false, false, false}}));
  EXPECT_TRUE(keys.empty());
  // An inactive keyboard releases everything and drops the batch.
  translate_key_records(keys, true, {down(4)});
  // The press of 5 produces no event at all, only the release of the 4 held before.
  EXPECT_EQ(keys_of(translate_key_records(keys, false, {down(5)})),
            (std::vector<Key>{{4, false, false, false, false, false}}));
}

TEST(KeyTranslation, CombinationsReleaseHeldKeysFirst) {
  // Left Shift is held beforehand and is also part of the combination, so it must be released
  // first and then pressed again in its place.
  PressedKeys keys{225};
  EXPECT_EQ(keys_of(send_key_combination(keys, key_combination_for(command::kCtrlShiftEsc))),
            (std::vector<Key>{{225, false, false, false, false, false},
                              {224, true, false, true, false, false},
                              {225, true, true, true, false, false},
                              {41, true, true, true, false, false},
                              {41, false, true, true, false, false},
                              {225, false, false, true, false, false},
                              {224, false, false, false, false, false}}));
  EXPECT_TRUE(keys.empty());
  EXPECT_EQ(key_combination_for(command::kAltTab), (std::vector<std::uint32_t>{226, 43}));
  EXPECT_EQ(key_combination_for(command::kGuiR), (std::vector<std::uint32_t>{227, 21}));
  EXPECT_EQ(key_combination_for(command::kF11), (std::vector<std::uint32_t>{68}));
  // A command without a key combination gives an empty list.
  EXPECT_TRUE(key_combination_for(command::kDisconnect).empty());
}

TEST(LocalKeys, F11NeverReachesTheRemoteAndEscOnlyWhileFramed) {
  // Outside full screen F11 is removed and asks for the toggle, while Escape passes through in
  // both directions.
  std::vector<RawKeyRecord> framed{down(68), up(68), down(41), up(41)};
  EXPECT_TRUE(take_local_keys(framed, false));
  EXPECT_EQ(framed, (std::vector<RawKeyRecord>{down(41), up(41)}));

  std::vector<RawKeyRecord> full{down(41), up(41), down(4)};
  EXPECT_TRUE(take_local_keys(full, true));
  EXPECT_EQ(full, (std::vector<RawKeyRecord>{down(4)}));

  // A repeated F11 asks for no toggle, yet it is removed along with its release; the release-all
  // record survives.
  std::vector<RawKeyRecord> repeat{down(68, true), up(68), reset()};
  EXPECT_FALSE(take_local_keys(repeat, false));
  EXPECT_EQ(repeat, (std::vector<RawKeyRecord>{reset()}));
}

}  // namespace
}  // namespace loomview::controller

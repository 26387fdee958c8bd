/*
 * Checks the key table in both directions against a second, hand-written list. The forward test
 * compares every usage in a range wider than the table, gaps included, and another states the
 * extended keys separately. The reverse tests feed the forward results back in and then try single
 * key messages where the virtual key or the extended flag decides the outcome. A change to the
 * table therefore has to be made in the list here as well.
 */
#include "input/key_map.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace loomview::input {
namespace {

// One row of the list: a usage, its scan code and whether that code is extended. Usages left out
// are expected to have no scan code.
struct Expected {
  std::uint32_t usage;
  std::uint8_t code;
  bool extended;
};

// The HID usage to set-1 translation for every usage that has a scan code, written out by usage.
const Expected kExpected[] = {
    {0x04, 0x1E, false}, {0x05, 0x30, false}, {0x06, 0x2E, false}, {0x07, 0x20, false}, {0x08, 0x12, false},
    {0x09, 0x21, false}, {0x0A, 0x22, false}, {0x0B, 0x23, false}, {0x0C, 0x17, false}, {0x0D, 0x24, false},
    {0x0E, 0x25, false}, {0x0F, 0x26, false}, {0x10, 0x32, false}, {0x11, 0x31, false}, {0x12, 0x18, false},
    {0x13, 0x19, false}, {0x14, 0x10, false}, {0x15, 0x13, false}, {0x16, 0x1F, false}, {0x17, 0x14, false},
    {0x18, 0x16, false}, {0x19, 0x2F, false}, {0x1A, 0x11, false}, {0x1B, 0x2D, false}, {0x1C, 0x15, false},
    {0x1D, 0x2C, false}, {0x1E, 0x02, false}, {0x1F, 0x03, false}, {0x20, 0x04, false}, {0x21, 0x05, false},
    {0x22, 0x06, false}, {0x23, 0x07, false}, {0x24, 0x08, false}, {0x25, 0x09, false}, {0x26, 0x0A, false},
    {0x27, 0x0B, false}, {0x28, 0x1C, false}, {0x29, 0x01, false}, {0x2A, 0x0E, false}, {0x2B, 0x0F, false},
    {0x2C, 0x39, false}, {0x2D, 0x0C, false}, {0x2E, 0x0D, false}, {0x2F, 0x1A, false}, {0x30, 0x1B, false},
    {0x31, 0x2B, false}, {0x33, 0x27, false}, {0x34, 0x28, false}, {0x35, 0x29, false}, {0x36, 0x33, false},
    {0x37, 0x34, false}, {0x38, 0x35, false}, {0x39, 0x3A, false}, {0x3A, 0x3B, false}, {0x3B, 0x3C, false},
    {0x3C, 0x3D, false}, {0x3D, 0x3E, false}, {0x3E, 0x3F, false}, {0x3F, 0x40, false}, {0x40, 0x41, false},
    {0x41, 0x42, false}, {0x42, 0x43, false}, {0x43, 0x44, false}, {0x44, 0x57, false}, {0x45, 0x58, false},
    {0x46, 0x37, true},  {0x47, 0x46, false}, {0x49, 0x52, true},  {0x4A, 0x47, true},  {0x4B, 0x49, true},
    {0x4C, 0x53, true},  {0x4D, 0x4F, true},  {0x4E, 0x51, true},  {0x4F, 0x4D, true},  {0x50, 0x4B, true},
    {0x51, 0x50, true},  {0x52, 0x48, true},  {0x53, 0x45, true},  {0x54, 0x35, true},  {0x55, 0x37, false},
    {0x56, 0x4A, false}, {0x57, 0x4E, false}, {0x58, 0x1C, true},  {0x59, 0x4F, false}, {0x5A, 0x50, false},
    {0x5B, 0x51, false}, {0x5C, 0x4B, false}, {0x5D, 0x4C, false}, {0x5E, 0x4D, false}, {0x5F, 0x47, false},
    {0x60, 0x48, false}, {0x61, 0x49, false}, {0x62, 0x52, false}, {0x63, 0x53, false}, {0x64, 0x56, false},
    {0x65, 0x5D, true},  {0x68, 0x64, false}, {0x69, 0x65, false}, {0x6A, 0x66, false}, {0xE0, 0x1D, false},
    {0xE1, 0x2A, false}, {0xE2, 0x38, false}, {0xE3, 0x5B, true},  {0xE4, 0x1D, true},  {0xE5, 0x36, false},
    {0xE6, 0x38, true},  {0xE7, 0x5C, true},
};

TEST(KeyMap, ForwardTableIsExactlyTheTranslation) {
  std::map<std::uint32_t, Expected> expected;
  for (const Expected& e : kExpected) expected[e.usage] = e;
  // Filling the map merges rows with the same usage, so the count fails when a row is repeated by
  // mistake or lost.
  ASSERT_EQ(expected.size(), 107u);
  // Runs from below the first usage, 0x04, to well past the last, 0xE7, so both range checks of
  // the lookup are exercised along with the gaps inside, such as 0x32 and 0x48.
  for (std::uint32_t usage = 0; usage <= 0x1FF; ++usage) {
    const auto got = map_key_to_scancode(usage);
    const auto it = expected.find(usage);
    if (it == expected.end()) {
      EXPECT_FALSE(got.has_value()) << "usage " << usage;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << "usage " << usage;
    EXPECT_EQ(got->code, it->second.code) << "usage " << usage;
    EXPECT_EQ(got->extended, it->second.extended) << "usage " << usage;
  }
}

// Seven single usages and the run 0x49 to 0x54 make 19 extended keys. Usages without a scan code
// are passed over here, since the forward test covers them.
TEST(KeyMap, ExtendedFlagOnlyOnTheListedUsages) {
  std::set<std::uint32_t> extended{0x46, 0x58, 0x65, 0xE3, 0xE4, 0xE6, 0xE7};
  for (std::uint32_t u = 0x49; u <= 0x54; ++u) extended.insert(u);
  for (std::uint32_t usage = 4; usage <= 231; ++usage) {
    const auto got = map_key_to_scancode(usage);
    if (got) {
      EXPECT_EQ(got->extended, extended.count(usage) == 1) << "usage " << usage;
    }
  }
}

// Holds only while no two usages share both code and flag, because the reverse search returns the
// first match. Were 0x32 given the plain 0x2B of 0x31, it would come back as 0x31.
TEST(KeyMap, ReverseMapInvertsTheForwardMap) {
  for (std::uint32_t usage = 4; usage <= 231; ++usage) {
    const auto scan = map_key_to_scancode(usage);
    if (!scan) continue;
    // The virtual key 0x41 is neither of the two values treated specially, so the scan code and
    // flag alone decide.
    EXPECT_EQ(hid_usage_from_scan_code(0x41, scan->code, scan->extended), usage) << "usage " << usage;
  }
}

// The flag separates keys with one code: 0x1C is usage 88 when extended and 40 when plain. Virtual
// key 0x13 is answered before the table is searched, so its scan code does not matter, and 0xFF
// gives nothing even with the valid code 0x1E.
TEST(KeyMap, ReverseMapCases) {
  struct Case {
    std::uint32_t vk;
    std::uint8_t scan;
    bool extended;
    std::optional<std::uint32_t> usage;
  };
  const Case cases[] = {
      {0x0D, 0x1C, true, 88},               // keypad Enter
      {0x0D, 0x1C, false, 40},              // Enter
      {0x90, 0x45, true, 83},               // Num Lock
      {0x5C, 0x5C, true, 231},              // right GUI
      {0x90, 0x45, false, std::nullopt},    // plain 0x45 has no usage
      {0x13, 0x45, false, 72},              // unless the virtual key is Pause
      {0x13, 0x00, false, 72},              // whatever the scan code
      {0xFF, 0x1E, false, std::nullopt},    // no virtual key
      {0x41, 0x1E, false, 4},               // A
      {0x41, 0x1E, true, std::nullopt},     // no extended A
  };
  for (const Case& c : cases) {
    // The scan code is turned into an int for the message, as a stream would print a std::uint8_t
    // as a character.
    EXPECT_EQ(hid_usage_from_scan_code(c.vk, c.scan, c.extended), c.usage)
        << "vk " << c.vk << " scan " << int(c.scan) << " ext " << c.extended;
  }
}

}  // namespace
}  // namespace loomview::input

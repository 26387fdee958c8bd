/*
 * Tests device IDs on fixed examples and on random ones. The table fixes both the normalised text
 * and which message wins when an input breaks several rules. The second test ties the other
 * functions to the parser: whatever is generated or formatted must parse back to the same ID.
 */
#include "store/device_id.h"

#include "tests/support/error_of.h"

#include <gtest/gtest.h>

#include <set>

namespace loomview::store {
namespace {

using testing::error_message_of;

// The number zero leaves remainder 0, so its check symbol is "0" as well.
const std::string kZeros26(26, '0');
// The largest 128-bit number, 2^128 - 1. It leaves remainder 32 modulo 37, and position 32 of the
// check alphabet is "*".
const std::string kMax = "7" + std::string(25, 'Z') + "*";
// 24 zeros, "1", "4": the number 36, whose check symbol is "U".
const std::string kCheckU = std::string(24, '0') + "14U";

TEST(DeviceId, ParsesAndRefusesInTheOrderOfItsChecks) {
  struct Case {
    std::string in;
    // Holds the normalised text when ok is true, otherwise the exact message.
    std::string out_or_error;
    bool ok;
  };
  const Case cases[] = {
      {"123 456-789", "123456789", true},
      {"123456789", "123456789", true},
      {"123-456-789", "123456789", true},
      {"012345678", std::string(kDeviceIdLength), false},
      {"12345678A", std::string(kDeviceIdLength), false},
      {"12345678", std::string(kDeviceIdLength), false},
      {"", std::string(kDeviceIdLength), false},
      {kZeros26 + "0", kZeros26 + "0", true},
      {kZeros26 + "1", std::string(kDeviceIdChecksum), false},
      {kMax, kMax, true},
      {"8" + kMax.substr(1), std::string(kDeviceIdTooLarge), false},
      {"Z" + kMax.substr(1), std::string(kDeviceIdTooLarge), false},
      {"I" + kMax.substr(1), std::string(kDeviceIdInvalidCharacter), false},
      {":" + kMax.substr(1), std::string(kDeviceIdInvalidCharacter), false},
      // The first symbol is checked before the others.
      {"8O" + kMax.substr(2), std::string(kDeviceIdTooLarge), false},
      {"0" + std::string(12, '0') + "O" + std::string(12, '0') + "0", std::string(kDeviceIdInvalidCharacter), false},
      {"0" + std::string(12, '0') + "L" + std::string(12, '0') + "0", std::string(kDeviceIdInvalidCharacter), false},
      // Lower case and groups; a lower-case u as check symbol.
      {"7zzzz-zzzzz zzzzz-zzzzz-zzzzz-z*", kMax, true},
      {std::string(24, '0') + "14u", kCheckU, true},
      // An invalid last character is only ever a checksum mismatch.
      {kZeros26 + "!", std::string(kDeviceIdChecksum), false},
      // A tab stays and counts; a non-ASCII letter changes the byte count.
      {std::string(25, '0') + "\t00", std::string(kDeviceIdLength), false},
      {std::string(24, '0') + "\t00", std::string(kDeviceIdInvalidCharacter), false},
      {std::string(24, '0') + "\xc3\xa9", std::string(kDeviceIdLength), false},
      {std::string(24, '0') + "\xc3\xa9" "0", std::string(kDeviceIdInvalidCharacter), false},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      // A named string is not an rvalue, so the table goes in through the string_view overload and
      // covers its forwarding too.
      EXPECT_EQ(parse_device_id(c.in).text(), c.out_or_error) << c.in;
    } else {
      EXPECT_EQ(error_message_of([&] { parse_device_id(c.in); }), c.out_or_error) << c.in;
    }
  }
}

TEST(DeviceId, FormatsGeneratesAndNamesFiles) {
  EXPECT_EQ(format_device_id(parse_device_id("123456789")), "123-456-789");
  EXPECT_EQ(format_device_id(parse_device_id(kMax)), "7ZZZZ-ZZZZZ-ZZZZZ-ZZZZZ-ZZZZZ-Z*");
  EXPECT_EQ(device_id_file_name(parse_device_id(kMax)), "7" + std::string(25, 'Z') + "_");
  // Only the plain space and the dash go; the tab and the two-byte no-break space stay. The
  // literal is split before "e" because that letter would otherwise be read as part of the
  // hexadecimal escape.
  EXPECT_EQ(strip_id_separators("a b-c\td\xc2\xa0" "e"), "abc\td\xc2\xa0" "e");

  std::set<std::string> seen;
  // The first symbol runs from 0 to 7, and 4 or more means that the top bit is set. With fair
  // random bits, 500 IDs without one are practically impossible.
  bool high_first = false;
  for (int i = 0; i < 500; ++i) {
    const DeviceId id = generate_device_id();
    ASSERT_EQ(id.text().size(), 27u);
    EXPECT_EQ(parse_device_id(id.text()), id);
    // The dashes put in by formatting must not change the ID when it is read again.
    EXPECT_EQ(parse_device_id(format_device_id(id)), id);
    high_first = high_first || id.text()[0] >= '4';
    seen.insert(id.text());
  }
  EXPECT_EQ(seen.size(), 500u);
  EXPECT_TRUE(high_first);  // the top bits are used, not left zero
}

}  // namespace
}  // namespace loomview::store

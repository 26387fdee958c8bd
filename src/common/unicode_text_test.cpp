/*
 * Checks the UTF-8 helpers against hand-written byte sequences: lower-casing, trimming, validity,
 * replacement, counting and splitting. Input and expected output are spelled as bytes, so the
 * results do not depend on the encoding of the source. Ill-formed input runs through several of
 * the tests, since it must yield a result and not an exception.
 */
#include "common/unicode_text.h"

#include <gtest/gtest.h>

#include <string>

namespace loomview::text {
namespace {

TEST(UnicodeText, LowerCaseIsFullAndLocaleIndependent) {
  struct Case {
    std::string in, out;
  };
  // Some literals are split in two, as in "\xFF" "B", because a hex escape would otherwise take in
  // the following hex digit.
  const Case cases[] = {
      {"ABC", "abc"},
      {"\xC4\xB0", "i\xCC\x87"},                  // İ -> i + combining dot above
      {"\xC3\x9F", "\xC3\x9F"},                   // ß stays
      {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x82"},   // ΣΣ -> σς (final sigma)
      {"\xC3\x89:/Dir", "\xC3\xA9:/dir"},         // É
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},   // emoji unchanged
      {"a\xFF" "B", "a\xEF\xBF\xBD" "b"},          // ill-formed byte reads as U+FFFD
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.in), c.out) << c.in;
}

TEST(UnicodeText, TrimRemovesOnlyWhiteSpaceProperty) {
  EXPECT_EQ(trim_white_space("  a b  "), "a b");
  EXPECT_EQ(trim_white_space("\xE3\x80\x80x\xC2\xA0"), "x");  // U+3000 and U+00A0
  EXPECT_EQ(trim_white_space("\t\n\r\v\f "), "");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not White_Space
  // The bad byte counts as content, so trimming stops at it from both sides.
  EXPECT_EQ(trim_white_space(" \xFF "), "\xFF");
  EXPECT_EQ(trim_white_space(""), "");
}

TEST(UnicodeText, ValidityReplacementAndCounting) {
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9llo"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // cut off
  // E2 82 is the start of one three-byte sequence and yields a single U+FFFD, whereas two FF bytes
  // are two separate errors and count as two.
  EXPECT_EQ(replace_invalid_utf8("a\xE2\x82" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(replace_invalid_utf8("ok"), "ok");
  EXPECT_EQ(count_code_points("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(count_code_points("\xFF\xFF"), 2u);
}

TEST(UnicodeText, RefusesMalformedUtf8Sequences) {
  // The last entry is U+10FFFF, the highest code point; the bad list below has F4 90 80 80, the
  // first value beyond it.
  for (const char* ok : {"", "abc", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"}) {
    EXPECT_TRUE(is_valid_utf8(std::string_view(ok))) << ok;
  }
  for (const char* bad : {"\xFF", "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3", "\xE2\x82",
                          "\x80", "\xF8\x88\x80\x80\x80"}) {
    EXPECT_FALSE(is_valid_utf8(std::string_view(bad))) << bad;
  }
}

TEST(UnicodeText, SplitWordsAtWhiteSpaceAndSeparators) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_words(""), V{});
  EXPECT_EQ(split_words(" \t\n"), V{});
  EXPECT_EQ(split_words("a b\xC2\xA0" "c\xE3\x80\x80" "d"), (V{"a", "b", "c", "d"}));
  // The double semicolon, and the comma followed by a space, must not produce empty pieces.
  EXPECT_EQ(split_words("a,b;;c, d", ",;"), (V{"a", "b", "c", "d"}));
  // Without a separator list a comma is an ordinary character.
  EXPECT_EQ(split_words("a,b"), V{"a,b"});
  EXPECT_EQ(split_words("\xFF x\xFF"), (V{"\xFF", "x\xFF"}));  // ill-formed bytes are not space
}

}  // namespace
}  // namespace loomview::text

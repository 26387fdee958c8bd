/*
 * Works on UTF-8 text one code point at a time, with ICU supplying the decoding, the character
 * properties and the case mapping. The functions that scan text share one walker, which hands a
 * callback the code point and its byte range, so they agree on where an ill-formed sequence ends.
 * Trimming and splitting return views into the caller's text, which must outlive them; replacing
 * and lower-casing build new strings.
 */
#include "common/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace loomview::text {
namespace {

// ICU's offsets are int32_t; longer inputs are walked in the same way with 64-bit offsets.
template <typename Visit>
void for_each_code_point(std::string_view text, Visit&& visit) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    // Walk at most 4 bytes at a time so that ICU's 32-bit offsets never overflow.
    const auto window = static_cast<std::int32_t>(std::min<std::size_t>(4, text.size() - i));
    std::int32_t offset = 0;
    UChar32 c = 0;
    // Sets c to a negative value for an ill-formed sequence and still moves offset by at least one
    // byte, so the loop ends for arbitrary bytes. Four bytes are enough for the longest
    // well-formed sequence.
    U8_NEXT(bytes + i, offset, window, c);
    i += static_cast<std::size_t>(offset);
    if (!visit(c, start, i)) return;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  bool valid = true;
  for_each_code_point(text, [&](UChar32 c, std::size_t, std::size_t) {
    if (c < 0) valid = false;
    // Returning false stops the walk at the first bad sequence.
    return valid;
  });
  return valid;
}

std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](UChar32 c, std::size_t begin, std::size_t end) {
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(begin, end - begin));
    }
    return true;
  });
  return out;
}

std::string to_lower_full(std::string_view text) {
  const std::string clean = is_valid_utf8(text) ? std::string(text) : replace_invalid_utf8(text);
  // The whole string is mapped at once because the lower case of a sigma depends on the letters
  // around it.
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(clean.data(),
                                                                             static_cast<std::int32_t>(clean.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

bool is_white_space(char32_t code_point) {
  return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_WHITE_SPACE) != 0;
}

std::string_view trim_white_space(std::string_view text) {
  // The text's size marks "nothing found yet"; a real code point starts before it. For " a b "
  // first becomes 1 and last 4, giving "a b".
  std::size_t first = text.size();
  std::size_t last = 0;
  for_each_code_point(text, [&](UChar32 c, std::size_t begin, std::size_t end) {
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) {
      if (first == text.size()) first = begin;
      last = end;
    }
    return true;
  });
  if (first == text.size()) return text.substr(text.size());
  return text.substr(first, last - first);
}

std::vector<std::string_view> split_words(std::string_view text, std::string_view ascii_separators) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for_each_code_point(text, [&](UChar32 c, std::size_t begin, std::size_t end) {
    // The range test must come before the cast: without it U+012C would shrink to 0x2C and pass
    // for a comma. Negative c is ruled out first, so ill-formed bytes stay inside a word.
    const bool separator = c >= 0 && ((c < 0x80 && ascii_separators.find(static_cast<char>(c)) != std::string_view::npos) ||
                                      is_white_space(static_cast<char32_t>(c)));
    if (separator) {
      // Adjacent separators leave begin equal to start, which drops the empty piece between them.
      if (begin > start) out.push_back(text.substr(start, begin - start));
      start = end;
    }
    return true;
  });
  if (text.size() > start) out.push_back(text.substr(start));
  return out;
}

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  for_each_code_point(text, [&](UChar32, std::size_t, std::size_t) {
    ++count;
    return true;
  });
  return count;
}

}  // namespace loomview::text

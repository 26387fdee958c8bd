#pragma once

// Unicode text helpers on ICU for UTF-8 strings: full lower-casing, White_Space trimming and
// checks for well-formed input. Invalid UTF-8 never throws: it reads as U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace loomview::text {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, nothing cut off.
bool is_valid_utf8(std::string_view text);

// Each ill-formed subsequence becomes U+FFFD (one per maximal subpart, as ICU and browsers do).
std::string replace_invalid_utf8(std::string_view text);

// Full lower-case mapping with the root locale ("İ" becomes "i̇", "Σ" at a word end becomes "ς").
std::string to_lower_full(std::string_view text);

// True for code points with the Unicode White_Space property (U+0020, U+00A0, U+3000, ...).
bool is_white_space(char32_t code_point);

// The text without leading and trailing White_Space code points. Ill-formed bytes are not space.
std::string_view trim_white_space(std::string_view text);

// The pieces of text between White_Space code points and the given ASCII separators, empty
// pieces left out. Ill-formed bytes are not space.
std::vector<std::string_view> split_words(std::string_view text, std::string_view ascii_separators = {});

// Number of code points; each ill-formed subsequence counts as one.
std::size_t count_code_points(std::string_view text);

}  // namespace loomview::text

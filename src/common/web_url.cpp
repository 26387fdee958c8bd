/*
 * Parses absolute URL text into a WebUrl and writes it back in normalised form, in the manner of
 * the WHATWG URL standard that browsers follow. parse_web_url runs a state machine over the
 * repaired input, passing the host to parse_host, which settles on an IPv6, IPv4, domain, opaque
 * or empty host. Components are percent-encoded as they are stored, so serialize only has to join
 * them. The form functions at the end turn query text into name and value pairs and back. URL
 * errors leave through fail as an Error with a UrlErrorKind.
 */
#include "common/web_url.h"

#include "common/error.h"
#include "common/hex.h"
#include "common/unicode_text.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdio>
#include <limits>

namespace loomview {
namespace {

// Never returns, so callers can use it in the middle of an expression chain without a return value
// of their own.
[[noreturn]] void fail(UrlErrorKind kind) { throw Error(kind, web_url_error_text(kind)); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// The caller must have checked is_hex first; another character would give a meaningless number.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

// For these schemes a backslash separates like a slash and the host is treated as a domain or IP
// address. Expects lower case, which the scheme state provides.
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Percent-encode sets, as predicates over one byte (bytes above 0x7E are always encoded).
enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

// The sets build on each other: userinfo contains path, which contains query. None of them holds
// '%', so an escape already in the input, such as %20, is kept and not turned into %2520.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_set(c, EncodeSet::query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             c == '[' || c == '\\' || c == ']' || c == '|';
  }
  return true;
}

void append_percent(std::string& out, unsigned char c) {
  out += '%';
  append_hex(out, {&c, 1}, HexDigits::upper);
}

void append_encoded(std::string& out, char c, EncodeSet set) {
  const auto u = static_cast<unsigned char>(c);
  if (in_set(u, set)) {
    append_percent(out, u);
  } else {
    out += c;
  }
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A '%' without two hex digits after it is copied as it is. Decoding is a single pass, so
    // "%2541" becomes "%41" and not "A". The result can be ill-formed UTF-8, which is why the
    // callers repair it.
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Applied after percent-decoding and IDNA mapping, so a '%' still present here was not part of a
// usable escape or came from decoding %25.
bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv4 ----

// One part of an IPv4 address in decimal, octal ("0" prefix) or hexadecimal ("0x" prefix).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // No value means "not a number", which differs from 0. An empty part is not a number, and
  // neither is "08", since 8 is no octal digit.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // Only the bare prefix "0x" gets here with nothing left, and it counts as zero.
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    int digit = -1;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    // Saturate: any value this large is refused later anyway.
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 5)) {
      // The test above keeps the multiplication in range: the largest value let through is 2^59 -
      // 1, and times 16 plus 15 that is 2^63 - 1. The saturated value, 2^60 - 1, is above the
      // threshold, so it stays there for further digits and exceeds the largest IPv4 limit of
      // 2^32.
      value = std::numeric_limits<std::uint64_t>::max() >> 4;
    } else {
      value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    }
  }
  return value;
}

// Gives at least one part, even for empty text, so callers may use back() straight away. Empty
// parts are kept: "a..b" yields "a", "" and "b".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::uint32_t parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) fail(UrlErrorKind::invalid_ipv4);
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) fail(UrlErrorKind::invalid_ipv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) fail(UrlErrorKind::invalid_ipv4);
  }
  // The last part fills all the bytes the earlier parts leave. For "127.1" there are two numbers,
  // so rest is 3 and the limit 2^24; the result is (127 << 24) + 1, or 127.0.0.1. A single number
  // may use all 32 bits.
  const std::size_t rest = 5 - numbers.size();
  const std::uint64_t limit = std::uint64_t{1} << (8 * rest);
  if (numbers.back() >= limit) fail(UrlErrorKind::invalid_ipv4);
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (a >> 24) & 0xFF, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
  return buf;
}

// ---- IPv6 ----

std::array<std::uint16_t, 8> parse_ipv6(std::string_view in) {
  // piece is the next group to fill, and compress remembers the group index just after "::".
  // Groups after the "::" are first stored directly behind it and moved to the end once the input
  // is used up.
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  auto at = [&](std::size_t k) -> int { return k < in.size() ? static_cast<unsigned char>(in[k]) : -1; };
  if (at(i) == ':') {
    // An address may start with "::" but not with a single colon.
    if (at(i + 1) != ':') fail(UrlErrorKind::invalid_ipv6);
    i += 2;
    compress = ++piece;
  }
  while (at(i) != -1) {
    if (piece == 8) fail(UrlErrorKind::invalid_ipv6);
    if (at(i) == ':') {
      if (compress) fail(UrlErrorKind::invalid_ipv6);
      ++i;
      // The increment reserves one zero group, so "::" stands for at least one group and cannot be
      // added to eight written ones. A second "::" is refused because the split would be
      // ambiguous.
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(i) != -1 && is_hex(static_cast<char>(at(i)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(i))));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      if (length == 0) fail(UrlErrorKind::invalid_ipv6);
      // The digits just read as hex belong to a dotted IPv4 tail, so they are read again as
      // decimal.
      i -= length;
      // The IPv4 tail takes two groups, so at most six may come before it.
      if (piece > 6) fail(UrlErrorKind::invalid_ipv6);
      std::size_t numbers_seen = 0;
      while (at(i) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(i) == '.' && numbers_seen < 4) {
            ++i;
          } else {
            fail(UrlErrorKind::invalid_ipv6);
          }
        }
        if (at(i) == -1 || !is_digit(static_cast<char>(at(i)))) fail(UrlErrorKind::invalid_ipv6);
        while (at(i) != -1 && is_digit(static_cast<char>(at(i)))) {
          const int number = at(i) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A number that starts with 0 may have no further digit, so "01" is refused instead of
            // being taken as octal.
            fail(UrlErrorKind::invalid_ipv6);
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) fail(UrlErrorKind::invalid_ipv6);
          ++i;
        }
        // Two decimal numbers share one group: 192 and then 168 give 192 * 256 + 168, which is
        // 0xC0A8. The index moves on after the second and the fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) fail(UrlErrorKind::invalid_ipv6);
      break;
    }
    if (at(i) == ':') {
      ++i;
      // Refuses a single colon at the end. In "1::" the second colon is still ahead at this point,
      // so that passes.
      if (at(i) == -1) fail(UrlErrorKind::invalid_ipv6);
    } else if (at(i) != -1) {
      fail(UrlErrorKind::invalid_ipv6);
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the groups behind "::" to the end, last one first. For "1::2" the groups are {1, 0,
    // 2}, compress is 2 and piece 3, so one swap exchanges index 2 with index 7 and leaves zeros
    // between.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" there must be exactly eight groups.
    fail(UrlErrorKind::invalid_ipv6);
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best_start = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs, and the starting length of 1
    // keeps a lone zero from being shortened. If no run qualifies, best_start stays 8 and matches
    // no index below.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // The group before the run has already written its colon, so one more completes "::". At the
      // very start there is no such colon and both are needed. Thus 1, six zeros and 2 become
      // "[1::2]".
      out += i == 0 ? "::" : ":";
      // Together with the loop's own increment this lands on the first group after the run.
      i += best_len - 1;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", a[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- host ----

std::string domain_to_ascii(const std::string& domain) {
  // Opened on the first call and then shared by later ones. If opening failed, the null pointer is
  // kept and each later call ends in the idna error.
  static const UIDNA* const idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* u = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &err);
    return U_SUCCESS(err) ? u : nullptr;
  }();
  if (idna == nullptr) fail(UrlErrorKind::idna);
  // Hyphen placement and DNS lengths are not checked by browsers.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Keeps the sizes within the 32-bit lengths ICU takes: 2^24 * 4 + 64 is still far below 2^31.
  if (domain.size() > (1u << 24)) fail(UrlErrorKind::idna);
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()),
                                                  out.data(), static_cast<std::int32_t>(out.size()), &info, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      // On overflow ICU returns the length it needs, so the second attempt uses a buffer of that
      // size. A second overflow counts as a failure.
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    // Empty labels are among the ignored errors, so an empty result has to be caught by the test
    // on n.
    if (U_FAILURE(err) || (info.errors & ~kIgnored) != 0 || n <= 0) fail(UrlErrorKind::idna);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  fail(UrlErrorKind::idna);
}

// The text is in its final serialised form; for IPv6 that includes the square brackets.
struct ParsedHost {
  std::string text;
  UrlHostKind kind;
};

// A leading '[' means IPv6 for special and other schemes alike. Beyond that, other schemes get an
// opaque host, which is checked and encoded but neither decoded nor mapped, and which may be
// empty.
ParsedHost parse_host(std::string_view input, bool not_special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) fail(UrlErrorKind::invalid_ipv6);
    return {serialize_ipv6(parse_ipv6(input.substr(1, input.size() - 2))), UrlHostKind::ipv6};
  }
  if (not_special) {
    std::string out;
    for (char c : input) {
      if (forbidden_host_char(static_cast<unsigned char>(c))) fail(UrlErrorKind::invalid_domain_character);
      append_encoded(out, c, EncodeSet::c0);
    }
    return {out, out.empty() ? UrlHostKind::empty : UrlHostKind::opaque};
  }
  // The order matters. Decoding can bring in characters the URL syntax would have cut at, so
  // "a%2Fb" becomes "a/b", and the forbidden characters must therefore be looked for in the final
  // ASCII form.
  const std::string domain = text::replace_invalid_utf8(percent_decode(input));
  const std::string ascii = domain_to_ascii(domain);
  for (char c : ascii) {
    if (forbidden_domain_char(static_cast<unsigned char>(c))) fail(UrlErrorKind::invalid_domain_character);
  }
  // Checked after the mapping, so digits written as escapes or in full width are also recognised
  // as an IPv4 address.
  if (ends_in_number(ascii)) return {serialize_ipv4(parse_ipv4(ascii)), UrlHostKind::ipv4};
  return {ascii, UrlHostKind::domain};
}

// ---- path helpers ----

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Only the colon form; the path state rewrites "C|" to "C:" before storing it.
bool is_normalized_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

// Escaped dots count as well, because the path state leaves %2e undecoded in its buffer.
bool single_dot(std::string_view s) { return s == "." || lower_ascii(s) == "%2e"; }

bool double_dot(std::string_view s) {
  const auto l = lower_ascii(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

void shorten_path(WebUrl& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// Names the part of the URL the current character is read as. A state may pass that same character
// on to the next one by stepping the position back.
enum class State {
  scheme_start,
  scheme,
  special_authority_slashes,
  path_or_authority,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

}  // namespace

const char* web_url_error_text(UrlErrorKind kind) {
  switch (kind) {
    case UrlErrorKind::empty_host:
      return "empty host";
    case UrlErrorKind::idna:
      return "invalid international domain name";
    case UrlErrorKind::invalid_port:
      return "invalid port number";
    case UrlErrorKind::invalid_ipv4:
      return "invalid IPv4 address";
    case UrlErrorKind::invalid_ipv6:
      return "invalid IPv6 address";
    case UrlErrorKind::invalid_domain_character:
      return "invalid domain character";
    case UrlErrorKind::relative_without_base:
      return "relative URL without a base";
  }
  return "invalid URL";
}

// No value means there is no default, so a port written with such a scheme is always kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool WebUrl::special() const { return is_special_scheme(scheme); }

std::string WebUrl::path_text() const {
  if (opaque_path) return *opaque_path;
  std::string out;
  // The slash goes before each segment, so a trailing slash is stored as an empty last segment:
  // {"a", ""} gives "/a/".
  for (const auto& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string WebUrl::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      // A password without a username is valid and gives ":secret@" in front of the host.
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // With no host, a path that starts with an empty segment would begin with "//" and be read
    // back as an authority. Segments "" and "x" are therefore written as "/.//x".
    out += "/.";
  }
  out += path_text();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

WebUrl parse_web_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and so does every tab and line break.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  // Repaired before parsing, so that encoding the text byte by byte later yields escapes of
  // well-formed UTF-8.
  const std::string input = text::replace_invalid_utf8(cleaned);

  WebUrl url;
  State state = State::scheme_start;
  std::string buffer;
  // at_sign_seen records that credentials were read, password_token_seen that the first colon in
  // them has passed, and inside_brackets that a colon belongs to an IPv6 address and not to a
  // port.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // Signed, because states move the position backwards. Positions outside the text read as kEof.
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(input.size());
  constexpr int kEof = -1;
  auto char_at = [&](std::ptrdiff_t k) -> int {
    return (k >= 0 && k < n) ? static_cast<unsigned char>(input[static_cast<std::size_t>(k)]) : kEof;
  };
  auto remaining_starts = [&](std::ptrdiff_t k, char c) { return char_at(k + 1) == static_cast<unsigned char>(c); };

  // Runs one step past the last character so that the current state sees kEof and can store its
  // buffer. Since p is incremented after each round, --p in a state means the same character is
  // read again by the next one.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = char_at(p);
    // Taken before the switch, so in the round that sets the scheme it is still out of date; that
    // branch calls url.special() again.
    const bool special = url.special();
    switch (state) {
      case State::scheme_start:
        if (c != kEof && is_alpha(static_cast<char>(c))) {
          buffer += lower(static_cast<char>(c));
          state = State::scheme;
        } else {
          // There is no base URL to resolve against, so text such as "/path" or "a/b", which lacks
          // a scheme, is refused.
          fail(UrlErrorKind::relative_without_base);
        }
        break;
      case State::scheme:
        if (c != kEof && (is_alnum(static_cast<char>(c)) || c == '+' || c == '-' || c == '.')) {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = buffer;
          buffer.clear();
          if (url.scheme == "file") {
            state = State::file;
          } else if (url.special()) {
            state = State::special_authority_slashes;
          } else if (remaining_starts(p, '/')) {
            state = State::path_or_authority;
            // Skips the first slash, leaving path_or_authority to look for a second. Without a
            // slash, as in "mailto:x", the rest is one opaque string and not a list of segments.
            ++p;
          } else {
            url.opaque_path = "";
            state = State::opaque_path;
          }
        } else {
          fail(UrlErrorKind::relative_without_base);
        }
        break;
      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && remaining_starts(p, '/')) {
          ++p;
        } else {
          --p;
        }
        break;
      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;
      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;
      case State::authority:
        if (c == '@') {
          // An earlier '@' turns out to be part of the credentials, so it is put back in encoded
          // form: "a@b@h" gives the username "a%40b" and the host h.
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first colon separates the username from the password; later ones are
            // encoded into the password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b, EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) fail(UrlErrorKind::empty_host);
          // The buffered text was the host and not credentials, so the position returns to its
          // first character for another reading. The extra 1 makes up for the loop's increment.
          // This relies on the buffer holding the input bytes unencoded.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::host:
        if (c == ':' && !inside_brackets) {
          // A port needs a host before it, whatever the scheme.
          if (buffer.empty()) fail(UrlErrorKind::empty_host);
          auto h = parse_host(buffer, !special);
          url.host = std::move(h.text);
          url.host_kind = h.kind;
          buffer.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) fail(UrlErrorKind::empty_host);
          auto h = parse_host(buffer, !special);
          url.host = std::move(h.text);
          url.host_kind = h.kind;
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;
      case State::port:
        if (c != kEof && is_digit(static_cast<char>(c))) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            unsigned long value = 0;
            for (char d : buffer) {
              value = value * 10 + static_cast<unsigned long>(d - '0');
              // Testing after each digit prevents overflow on long input and still allows leading
              // zeros: "00080" is 80.
              if (value > 65535) fail(UrlErrorKind::invalid_port);
            }
            const auto port = static_cast<std::uint16_t>(value);
            if (default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = port;
            }
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          fail(UrlErrorKind::invalid_port);
        }
        break;
      case State::file:
        // A file URL gets an empty host right away, so it is written with "//" even if the input
        // had fewer slashes.
        url.host = "";
        url.host_kind = UrlHostKind::empty;
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else {
          state = State::path;
          --p;
        }
        break;
      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          state = State::path;
          --p;
        }
        break;
      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          // Steps back first because all three outcomes need the ending character to be read
          // again. The drive-letter case leaves the buffer filled on purpose; the other two leave
          // it empty.
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The drive letter is the first path segment; the buffer carries it there.
            state = State::path;
          } else if (buffer.empty()) {
            url.host = "";
            url.host_kind = UrlHostKind::empty;
            state = State::path_start;
          } else {
            auto h = parse_host(buffer, false);
            if (h.text == "localhost") {
              h.text.clear();
              h.kind = UrlHostKind::empty;
            }
            url.host = std::move(h.text);
            url.host_kind = h.kind;
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::path_start:
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;
      case State::path:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          if (double_dot(buffer)) {
            shorten_path(url);
            // A final ".." names a directory, so an empty segment keeps the trailing slash:
            // "/a/b/.." becomes "/a/". When a slash follows, the next segment supplies it. A final
            // "." is handled likewise, and a "." in the middle simply vanishes.
            if (!slash) url.path.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!single_dot(buffer)) {
            // Only as the first segment of a file URL is "C|" a drive letter; it is stored as
            // "C:", the form shorten_path recognises.
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            // Present but empty differs from absent: a bare '?' survives in the serialised URL.
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          append_encoded(buffer, static_cast<char>(c), EncodeSet::path);
        }
        break;
      case State::opaque_path:
        if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != kEof) {
          append_encoded(*url.opaque_path, static_cast<char>(c), EncodeSet::c0);
        }
        break;
      case State::query:
        if (c == '#' || c == kEof) {
          // Encoding waits until the query is complete. For special schemes the apostrophe is
          // encoded too, as %27.
          for (char b : buffer) append_encoded(*url.query, b, special ? EncodeSet::special_query : EncodeSet::query);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::fragment:
        // Runs to the end of the input; a further '#' is plain text here.
        if (c != kEof) append_encoded(*url.fragment, static_cast<char>(c), EncodeSet::fragment);
        break;
    }
    // A state that stepped back at the end has p below n, so the loop goes on and the next state
    // gets to see the end as well. Stopping on kEof alone would lose an empty last segment.
    if (c == kEof && p >= n) break;
  }
  return url;
}

FormPairs parse_form_pairs(std::string_view query) {
  FormPairs pairs;
  std::size_t start = 0;
  // When the last piece has been read, start becomes size + 1 and the loop ends. Empty pieces, as
  // in "a=1&&b=2", are skipped.
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const auto piece = query.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    // Splits at the first '=' only: "a=b=c" gives the value "b=c", and "a" alone gets an empty
    // value.
    const auto eq = piece.find('=');
    std::string name(piece.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
    // Must happen before decoding, so that an escaped plus, %2B, stays a plus and does not turn
    // into a space.
    for (auto& ch : name) {
      if (ch == '+') ch = ' ';
    }
    for (auto& ch : value) {
      if (ch == '+') ch = ' ';
    }
    pairs.emplace_back(text::replace_invalid_utf8(percent_decode(name)),
                       text::replace_invalid_utf8(percent_decode(value)));
  }
  return pairs;
}

namespace {
// The counterpart of parse_form_pairs: a space becomes '+' and a real '+' becomes %2B, so both
// survive a round trip. Non-ASCII text is encoded per byte; "é" gives "%C3%A9".
void append_form(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == ' ') {
      out += '+';
    } else if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else {
      append_percent(out, static_cast<unsigned char>(c));
    }
  }
}
}  // namespace

std::string serialize_form_pairs(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // The '=' is written even for an empty name and value, so after the first pair the output is
    // never empty.
    if (!out.empty()) out += '&';
    append_form(out, name);
    out += '=';
    append_form(out, value);
  }
  return out;
}

// Encodes one value alone; '&' and '=' inside it are escaped, so the result can be placed in a
// larger query.
std::string form_value(std::string_view value) {
  std::string out;
  append_form(out, value);
  return out;
}

}  // namespace loomview

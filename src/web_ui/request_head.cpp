/*
 * Reads HTTP/1.x heads and chunked bodies out of a byte buffer, refusing input whose meaning could
 * be disputed. parse_request_head looks for the closing empty line within the size limit, cuts the
 * head into lines, lets the request line and then the fields fill one RequestHead, and derives the
 * body framing last, once all fields are known. Field names are stored in lower case, and the
 * lookups rely on it. Nothing is remembered between calls: after an incomplete result the caller
 * passes the same bytes again with more appended.
 */
#include "web_ui/request_head.h"

#include <algorithm>
#include <limits>

namespace loomview::web_ui {
namespace {

constexpr std::string_view kCrlf = "\r\n";

// The ranges are spelled out so that the locale has no say; bytes from 0x80 up are not token
// characters.
bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The empty check matters because all_of is true for an empty range, which would let a line such
// as ": x" through with no name.
bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// Changes ASCII letters only, whatever the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The result is a view into the same bytes as s, so it lives no longer than they do.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls fn for each element of a comma-separated list value, trimmed; empty elements skipped.
template <typename Fn>
void for_each_element(std::string_view value, Fn fn) {
  while (true) {
    std::size_t comma = value.find(',');
    // Without a comma the count is npos and substr takes the whole rest, so the last element needs
    // no special case. "5, ,6" yields "5" and "6".
    std::string_view element = trim_ows(value.substr(0, comma));
    if (!element.empty()) fn(element);
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

// Needs exactly two spaces, so "GET  / HTTP/1.1" with its doubled space fails. The head is written
// only after the checks have passed.
bool parse_request_line(std::string_view line, RequestHead& head) {
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return false;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method) || target.empty()) return false;
  for (char c : target) {
    // Where char is signed, bytes from 0x80 up are negative; the cast lets the upper bound catch
    // them together with DEL.
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
  }
  if (version == "HTTP/1.1") {
    head.version_minor = 1;
  } else if (version == "HTTP/1.0") {
    head.version_minor = 0;
  } else {
    return false;
  }
  head.method = std::string(method);
  head.target = std::string(target);
  return true;
}

bool parse_field_line(std::string_view line, RequestHead& head) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  if (!is_token(name)) return false;  // also refuses folded lines and space before the colon
  std::string_view value = trim_ows(line.substr(colon + 1));
  // Bare CR and LF were refused by the caller before the line got here, so NUL is the one byte
  // left to check; other control characters are kept.
  for (char c : value) {
    if (c == '\0') return false;
  }
  head.fields.push_back({lowered(name), std::string(value)});
  return true;
}

// Content-Length, Transfer-Encoding and Connection; false when the framing is ambiguous.
bool read_framing(RequestHead& head) {
  auto lengths = head.values("content-length");
  auto codings = head.values("transfer-encoding");
  // A length and a chunked coding could each put the end of the body elsewhere, and the next
  // request would then start at a disputed byte.
  if (!lengths.empty() && !codings.empty()) return false;
  if (!codings.empty()) {
    if (head.version_minor == 0) return false;
    std::vector<std::string_view> all;
    // Elements are gathered over repeated fields, so "gzip, chunked" on one line and the same two
    // on separate lines both count as two and are refused.
    for (auto v : codings) for_each_element(v, [&](std::string_view e) { all.push_back(e); });
    if (all.size() != 1 || !iequals(all.front(), "chunked")) return false;
    head.chunked = true;
  }
  // Kept across fields and list elements so that each length is compared with the one before it.
  // The comparison is of text: "5" and "05" disagree although the numbers are equal.
  std::optional<std::string_view> length_text;
  for (auto v : lengths) {
    bool ok = true;
    std::size_t elements = 0;
    for_each_element(v, [&](std::string_view e) {
      ++elements;
      if (length_text && *length_text != e) ok = false;
      length_text = e;
    });
    // A field with no element at all, such as an empty value or a lone comma, is refused instead
    // of being taken for an absent length.
    if (!ok || elements == 0) return false;
  }
  if (length_text) {
    std::uint64_t n = 0;
    for (char c : *length_text) {
      if (c < '0' || c > '9') return false;
      auto digit = static_cast<std::uint64_t>(c - '0');
      constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
      // Testing before multiplying avoids the wrap. With n at 1844674407370955161, a next digit of
      // 5 gives exactly the maximum, while 6 lowers the bound to 1844674407370955160 and
      // saturates. Once there, n stays at the maximum for further digits.
      n = (n > (kMax - digit) / 10) ? kMax : n * 10 + digit;
    }
    head.content_length = n;
  }
  bool close = false;
  bool keep = false;
  for (auto v : head.values("connection")) {
    for_each_element(v, [&](std::string_view e) {
      if (iequals(e, "close")) close = true;
      if (iequals(e, "keep-alive")) keep = true;
    });
  }
  // "close" wins when both options are present; HTTP/1.0 has to ask for keep-alive, HTTP/1.1 has
  // it by default.
  head.keep_alive = !close && (head.version_minor == 1 || keep);
  return true;
}

}  // namespace

// The views point into fields, so they are valid only while that vector and its strings stay
// unchanged. A name passed with capitals finds nothing.
std::vector<std::string_view> RequestHead::values(std::string_view lower_name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields) {
    if (f.name == lower_name) out.emplace_back(f.value);
  }
  return out;
}

// An absent field and a repeated one both give nothing, so a caller that demands a value also
// refuses duplicates.
std::optional<std::string_view> RequestHead::single(std::string_view lower_name) const {
  auto all = values(lower_name);
  if (all.size() != 1) return std::nullopt;
  return all.front();
}

HeadParse parse_request_head(std::string_view bytes) {
  HeadParse result;
  // Grows only past bytes that matched, so it cannot exceed the size of bytes, which would make
  // substr throw.
  std::size_t start = 0;
  while (bytes.substr(start, 2) == kCrlf && start < kMaxHeadBytes) start += 2;
  // Searching this window alone makes the limit cover the skipped empty lines and the terminator
  // too.
  std::string_view window = bytes.substr(0, kMaxHeadBytes);
  std::size_t end = window.find("\r\n\r\n", start);
  if (end == std::string_view::npos) {
    result.status = bytes.size() >= kMaxHeadBytes ? HeadStatus::too_large : HeadStatus::incomplete;
    // A partial head that already breaks the rules need not wait for the rest.
    if (bytes.find('\0', start) != std::string_view::npos) result.status = HeadStatus::malformed;
    return result;
  }
  result.head_bytes = end + 4;
  // Set ahead of the checks so that each early return below reports malformed.
  result.status = HeadStatus::malformed;
  // The CRLF of the last line is kept, so the loop finds a line end on each pass and eol is never
  // npos.
  std::string_view text = bytes.substr(start, end + 2 - start);
  bool first = true;
  while (!text.empty()) {
    std::size_t eol = text.find(kCrlf);
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + 2);
    // After splitting at CRLF, any CR or LF left is a bare one, which another reader might take
    // for a line break.
    if (line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos) return result;
    if (first) {
      if (!parse_request_line(line, result.head)) return result;
      first = false;
    } else if (!parse_field_line(line, result.head)) {
      return result;
    }
  }
  if (!read_framing(result.head)) return result;
  result.status = HeadStatus::complete;
  return result;
}

// Starts over at the first chunk on each call. The body may hold earlier chunks when the status is
// not complete, and consumed is set only on success.
ChunkedBody decode_chunked(std::string_view bytes, std::size_t limit) {
  ChunkedBody out;
  std::size_t at = 0;
  auto line_end = [&](std::size_t from) { return bytes.find(kCrlf, from); };
  while (true) {
    std::size_t eol = line_end(at);
    if (eol == std::string_view::npos) {
      // A size line has no business being long.
      if (bytes.size() - at > 1024) out.status = ChunkedStatus::malformed;
      return out;
    }
    std::string_view line = bytes.substr(at, eol - at);
    // Drops a chunk extension: "2;x=y" leaves "2".
    std::string_view digits = trim_ows(line.substr(0, line.find(';')));
    // Eight hexadecimal digits reach at most 4294967295, so the sum below cannot overflow a 32-bit
    // size.
    if (digits.empty() || digits.size() > 8) {
      out.status = ChunkedStatus::malformed;
      return out;
    }
    std::size_t size = 0;
    for (char c : digits) {
      int v = (c >= '0' && c <= '9') ? c - '0' : (lower(c) >= 'a' && lower(c) <= 'f') ? lower(c) - 'a' + 10 : -1;
      if (v < 0) {
        out.status = ChunkedStatus::malformed;
        return out;
      }
      size = size * 16 + static_cast<std::size_t>(v);
    }
    // Subtracting avoids an overflow from adding size to the body, and the difference cannot wrap
    // because this very check keeps the body within limit.
    if (size > limit - out.body.size()) {
      out.status = ChunkedStatus::too_large;
      return out;
    }
    at = eol + 2;
    if (size == 0) {
      // Trailer fields end with an empty line; their content is not used.
      while (true) {
        std::size_t end = line_end(at);
        if (end == std::string_view::npos) {
          if (bytes.size() - at > kMaxHeadBytes) out.status = ChunkedStatus::malformed;
          return out;
        }
        // A line end right at the start of the line is the empty one. For "0\r\n\r\n", at is 3 and
        // so is end, and 5 bytes are consumed.
        bool empty = end == at;
        at = end + 2;
        if (empty) break;
      }
      out.status = ChunkedStatus::complete;
      out.consumed = at;
      return out;
    }
    // Waits for the whole chunk and its CRLF, so a partly received chunk is not appended.
    if (bytes.size() < at + size + 2) return out;
    if (bytes.substr(at + size, 2) != kCrlf) {
      out.status = ChunkedStatus::malformed;
      return out;
    }
    out.body.append(bytes.substr(at, size));
    at += size + 2;
  }
}

// The view points into target, except for an empty path, where it points at a literal.
std::string_view request_path(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  return path.empty() ? std::string_view("/") : path;
}

}  // namespace loomview::web_ui

#pragma once

// The head of one HTTP/1.x request as the UI server reads it, and the one function that turns a
// request target into the path that both the guard and the routes look at.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loomview::web_ui {

// Heads larger than this are refused with 431.
inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;

struct HeaderField {
  std::string name;   // lower case
  std::string value;  // without surrounding spaces and tabs
};

struct RequestHead {
  std::string method;
  std::string target;
  int version_minor = 1;  // HTTP/1.0 or HTTP/1.1
  std::vector<HeaderField> fields;

  // Body framing, checked while the head was read.
  std::optional<std::uint64_t> content_length;  // saturates at the largest value
  bool chunked = false;
  bool keep_alive = true;

  // Every value of the field, in order; names are compared in lower case.
  std::vector<std::string_view> values(std::string_view lower_name) const;
  // The value when the field occurs exactly once.
  std::optional<std::string_view> single(std::string_view lower_name) const;
};

enum class HeadStatus {
  complete,    // head holds the request; head_bytes were used
  incomplete,  // more bytes are needed
  too_large,   // over kMaxHeadBytes: 431
  malformed,   // 400
};

struct HeadParse {
  HeadStatus status = HeadStatus::incomplete;
  std::size_t head_bytes = 0;  // including the empty line
  RequestHead head;
};

// Reads a head from the start of bytes. Empty lines before the request line are skipped (a client
// may send one after a body); they count toward head_bytes and the size limit.
HeadParse parse_request_head(std::string_view bytes);

enum class ChunkedStatus { complete, incomplete, too_large, malformed };

struct ChunkedBody {
  ChunkedStatus status = ChunkedStatus::incomplete;
  std::size_t consumed = 0;  // bytes of the encoded form, trailers included
  std::string body;
};

// Decodes a chunked body from the start of bytes; the decoded size may not pass limit.
ChunkedBody decode_chunked(std::string_view bytes, std::size_t limit);

// The raw target up to the first "?", not percent-decoded; an empty path counts as "/".
std::string_view request_path(std::string_view target);

}  // namespace loomview::web_ui

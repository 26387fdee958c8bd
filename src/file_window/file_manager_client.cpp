/*
 * Sends JSON requests to a file service on this machine and returns its checked JSON replies. A
 * session URL is first split into a loopback address and a token; each exchange then posts to /api
 * with that token as bearer credential. Header lines and body are gathered into one buffer in
 * order of arrival, so the reply is parsed as a single HTTP text with a size cap. Failures at any
 * stage are thrown as errors, including an error text sent by the service itself. Each exchange
 * uses a fresh curl handle and blocks its caller until the reply ends.
 */
#include "file_window/file_manager_client.h"

#include "common/error.h"
#include "common/strict_json.h"
#include "common/unicode_text.h"
#include "file_window/listing.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

namespace loomview::file_window {
namespace {

constexpr std::string_view kScheme = "http://";
constexpr std::string_view kTokenMark = "/#";
constexpr std::size_t kTokenLength = 64;
constexpr std::string_view kLoopback = "127.0.0.1";

// The ip is kept as written, without brackets; v4 tells which family it was parsed as.
struct SocketAddress {
  bool v4 = false;
  std::string ip;
  unsigned port = 0;
};

// "a.b.c.d:port" or "[v6]:port"; nothing else (a host name is not an address).
SocketAddress parse_socket_address(std::string_view text) {
  const Error invalid("invalid socket address syntax");
  SocketAddress out;
  std::string_view ip;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The bracket must be followed by a colon: in "[::1]:80" it closes at index 4, the ip is "::1"
    // and the port starts at index 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') throw invalid;
    ip = text.substr(1, close - 1);
    port = text.substr(close + 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, std::string(ip).c_str(), &v6) != 1) throw invalid;
  } else {
    // Splitting at the last colon leaves "::1" of an unbracketed "::1:80", which then fails as
    // IPv4.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) throw invalid;
    ip = text.substr(0, colon);
    port = text.substr(colon + 1);
    in_addr v4{};
    if (inet_pton(AF_INET, std::string(ip).c_str(), &v4) != 1) throw invalid;
    out.v4 = true;
  }
  // Five digits at most keep the sum below within 99999, so it cannot overflow; signs and spaces
  // are refused. Leading zeros pass, so "00080" is port 80.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw invalid;
  }
  unsigned value = 0;
  for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value > 65535) throw invalid;
  out.ip = std::string(ip);
  out.port = value;
  return out;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the reply callbacks collect: the head lines as they came, then the body, 4 MiB in all.
struct ReplyBytes {
  std::string bytes;
  // Set when the cap cut the reply, so that the failed transfer can be told from a real failure.
  bool capped = false;

  // Returns the number of bytes taken, as curl expects; any other number than n aborts the
  // transfer. A reply of exactly the cap is still accepted whole.
  std::size_t add(const char* data, std::size_t n) {
    // Cannot wrap around, because the buffer never grows past the cap.
    const std::size_t room = kMaxReplyBytes - bytes.size();
    if (n > room) {
      bytes.append(data, room);
      capped = true;
      return 0;  // stops the transfer: what would follow is not read
    }
    bytes.append(data, n);
    return n;
  }
};

// Serves both header and body data, for which curl uses the same signature.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  return static_cast<ReplyBytes*>(user)->add(data, size * count);
}

// Takes over the list and returns its new head. On failure curl leaves the old list untouched, so
// it is freed here before the throw; the caller does not own it yet through a smart pointer.
curl_slist* append_header(curl_slist* list, const std::string& header) {
  curl_slist* next = curl_slist_append(list, header.c_str());
  if (next == nullptr) {
    curl_slist_free_all(list);
    throw Error("Out of memory");
  }
  return next;
}

}  // namespace

FileSessionAddress parse_file_session_url(std::string_view line) {
  const std::string_view url = text::trim_white_space(line);
  if (url.size() < kScheme.size() || url.substr(0, kScheme.size()) != kScheme) throw Error("Invalid session URL");
  const std::string_view rest = url.substr(kScheme.size());
  const auto mark = rest.find(kTokenMark);
  if (mark == std::string_view::npos) throw Error("Missing session token");
  const std::string_view authority = rest.substr(0, mark);
  const SocketAddress address = parse_socket_address(authority);
  // The IPv6 loopback and other 127.x.x.x addresses are refused as well.
  if (!address.v4 || address.ip != kLoopback || address.port == 0) throw Error("Session must be localhost");
  const std::string_view token = rest.substr(mark + kTokenMark.size());
  // Hex digits only also means that the token cannot break out of its header line.
  if (token.size() != kTokenLength || !std::all_of(token.begin(), token.end(), is_hex_digit)) {
    throw Error("Invalid session token");
  }
  return FileSessionAddress{std::string(authority), std::string(token)};
}

void init_file_manager_client() {
  // Global curl setup is not thread-safe in every build of the library, so concurrent first
  // requests must run it just once.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Expects the status line, headers, a blank line and then the JSON. Empty input has no blank line
// and is an invalid response.
JsonValue parse_file_service_response(std::string_view bytes) {
  const auto blank = bytes.find("\r\n\r\n");
  if (blank == std::string_view::npos) throw Error("Invalid file service response");
  const std::string_view head = bytes.substr(0, blank);
  constexpr std::string_view kOk = "HTTP/1.1 200";
  // The status is checked before the body is parsed, so the body of another status is ignored.
  if (head.size() < 12 || head.substr(0, kOk.size()) != kOk) throw Error("File session unavailable");
  JsonValue value = parse_json(bytes.substr(blank + 4));
  // Other kinds of JSON value are returned as they are.
  if (value.kind() == JsonValue::Kind::object) {
    // Keys are looked up by name, so a repeated one would be ambiguous.
    std::set<std::string_view> seen;
    for (const auto& member : value.as_object()) {
      if (!seen.insert(member.key).second) {
        throw_json_error(JsonErrorKind::duplicate_field, "duplicate key", "$", member.key_offset);
      }
    }
    // Only a string counts as a failure report; an error member of another kind is left for the
    // caller to see.
    if (const JsonValue* error = reply_member(value, "error"); error != nullptr && error->kind() == JsonValue::Kind::string) {
      throw Error(error->as_string());
    }
  }
  return value;
}

JsonValue exchange_file_manager(const FileSessionAddress& address, const nlohmann::json& body) {
  init_file_manager_client();
  std::string text;
  try {
    // Serializing throws when a string is not valid UTF-8, which file names on disk may well be.
    text = body.dump();
  } catch (const nlohmann::json::exception&) {
    throw Error("Request text is not valid UTF-8");
  }

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw Error("Cannot start a file service request");
  curl_slist* raw_headers = nullptr;
  raw_headers = append_header(raw_headers, "Host: " + address.host);
  raw_headers = append_header(raw_headers, "Authorization: Bearer " + address.token);
  raw_headers = append_header(raw_headers, "Content-Type: application/json");
  raw_headers = append_header(raw_headers, "Connection: close");
  // A name without a value removes the header curl would add by itself. Without Expect, curl does
  // not wait for an interim 100 reply, whose head would be taken for the final one.
  raw_headers = append_header(raw_headers, "Accept:");
  raw_headers = append_header(raw_headers, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers);

  const std::string url = std::string(kScheme) + address.host + "/api";
  ReplyBytes reply;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http");
  // A redirect is not followed; its status then fails the check for 200.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // The bearer token must never reach a proxy named by the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Keeps curl from using signals for timeouts, which is unsafe in a program with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // Curl keeps only the pointer, so text must live until the transfer is done. The same holds for
  // the header list, the reply and the error buffer.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, text.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // A reply that stalls for the read limit fails the request.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kReplyReadLimitSeconds);
  // Both callbacks fill the same buffer, which rebuilds the reply with its blank line between head
  // and body.
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);

  const CURLcode code = curl_easy_perform(h);
  // A peer that closes early (even before any byte) or a reply cut at the cap is judged on what came.
  const bool judged_on_bytes = code == CURLE_OK || reply.capped || code == CURLE_GOT_NOTHING ||
                               code == CURLE_PARTIAL_FILE || code == CURLE_WEIRD_SERVER_REPLY;
  if (!judged_on_bytes) {
    // The buffer holds curl's detailed message if there is one; otherwise the general text for the
    // code is used.
    throw Error(error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code)));
  }
  return parse_file_service_response(reply.bytes);
}

// The folder is sent under both "directory" and "path". All fields are present for every
// operation, whether it uses them or not.
nlohmann::json file_operation_body(bool remote, std::string_view operation, std::string_view folder,
                                   std::string_view name, std::string_view target, std::uint64_t offset) {
  return nlohmann::json{{"action", "operation"},
                        {"directory", folder},
                        {"name", name},
                        {"offset", offset},
                        {"operation", operation},
                        {"path", folder},
                        {"remote", remote},
                        {"target", target}};
}

JsonValue request_file_operation(const FileSessionAddress& address, bool remote, std::string_view operation,
                                      std::string_view folder, std::string_view name, std::string_view target,
                                      std::uint64_t offset) {
  return exchange_file_manager(address, file_operation_body(remote, operation, folder, name, target, offset));
}

}  // namespace loomview::file_window

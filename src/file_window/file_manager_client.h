#pragma once

// The File Transfer process's client of the viewer's loopback file service: the session URL, one
// blocking HTTP/1.1 exchange per request on a new connection, and the reply checks. Every failure is
// a loomview::Error whose message is the text shown to the user; none carries the URL or the token.

#include "common/strict_json.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace loomview::file_window {

struct FileSessionAddress {
  std::string host;   // "127.0.0.1:port" exactly as written
  std::string token;  // 64 hexadecimal digits
};

inline constexpr std::size_t kMaxReplyBytes = 4 * 1024 * 1024;
inline constexpr long kReplyReadLimitSeconds = 70;

// The first line of standard input: "http://127.0.0.1:PORT/#TOKEN".
FileSessionAddress parse_file_session_url(std::string_view line);

// Prepares the HTTP library; call once before the process starts any thread.
void init_file_manager_client();

// Judges the bytes of a reply: the head must start "HTTP/1.1 200", the body must be JSON (an object
// may not repeat a key), and an object whose "error" is a text fails with that text.
JsonValue parse_file_service_response(std::string_view bytes);

// One exchange: POST /api with the body, compact with keys in byte order.
JsonValue exchange_file_manager(const FileSessionAddress& address, const nlohmann::json& body);

// The body of an "operation" request; "directory" always equals "path".
nlohmann::json file_operation_body(bool remote, std::string_view operation, std::string_view folder,
                                   std::string_view name, std::string_view target, std::uint64_t offset);

JsonValue request_file_operation(const FileSessionAddress& address, bool remote, std::string_view operation,
                                      std::string_view folder, std::string_view name = {},
                                      std::string_view target = {}, std::uint64_t offset = 0);

}  // namespace loomview::file_window

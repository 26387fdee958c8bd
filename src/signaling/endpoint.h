#pragma once

// Where the signaling origin comes from and the form in which a client keeps it.
//
// The installed endpoint is LOOMVIEW_SIGNALING_URL when set (also when empty), else the file
// signaling-url.txt beside the executable. An origin is kept either absolute (the URL's
// serialisation without trailing "/", e.g. "https://10.0.0.5") or bare ("127.0.0.1:8080", the text
// as given after trimming; requests put "http://" before it). Nothing is cached: every call reads
// the environment and the file again.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace loomview::signaling {

inline constexpr std::string_view kDefaultOrigin = "127.0.0.1:8080";
inline constexpr const char* kEndpointVariable = "LOOMVIEW_SIGNALING_URL";
inline constexpr std::string_view kEndpointFileName = "signaling-url.txt";
inline constexpr std::size_t kEndpointFileLimit = 4096;

// The installed endpoint, absent when neither the variable nor the file exists. The variable's
// value comes back unchanged and unchecked; the file's text trimmed and checked.
std::optional<std::string> resolve_signaling_origin();
// The same, with the file looked up beside the given executable.
std::optional<std::string> resolve_signaling_origin(const std::filesystem::path& executable);

// The stricter rules for an installed endpoint: present, not empty, http:// or https://, and a
// valid origin.
void validate_installed_endpoint(const std::optional<std::string>& text);

// What the launcher checks before it starts.
void check_signaling_endpoint();

// The origin in its kept form, or an Error with the URL parser's or the rule's text.
std::string validate_signaling_origin(std::string_view text);

}  // namespace loomview::signaling

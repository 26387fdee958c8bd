/*
 * The installed signaling endpoint is looked up in the environment first and then in a file beside
 * the executable. File text is trimmed and passes validate_installed_endpoint, which leaves the
 * URL rules to validate_signaling_origin; an environment value is returned without those checks,
 * which check_signaling_endpoint then applies. Absence is an empty optional, while unreadable or
 * malformed input throws.
 */
#include "signaling/endpoint.h"

#include "common/atomic_file.h"
#include "common/error.h"
#include "common/unicode_text.h"
#include "common/web_url.h"

#include <cstdlib>
#include <system_error>

namespace loomview::signaling {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

fs::path running_executable() {
  std::error_code ec;
  // The link gives the path of the binary itself, so the endpoint file is sought beside it even
  // when the program was started through a symbolic link.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error(ec.message());
  return exe;
}

// The second trim is needed for white space behind a byte order mark, which the first trim could
// not reach.
std::string trim_endpoint_text(std::string_view text) {
  text = text::trim_white_space(text);
  while (starts_with(text, kBom)) text.remove_prefix(kBom.size());
  return std::string(text::trim_white_space(text));
}

// The variable's value whatever it holds, also when empty.
std::optional<std::string> endpoint_from_environment() {
  const char* value = std::getenv(kEndpointVariable);
  if (value == nullptr) return std::nullopt;
  if (!text::is_valid_utf8(value)) throw Error("Invalid signaling URL encoding");
  return std::string(value);
}

[[noreturn]] void refuse_origin_form() {
  throw Error("Use an HTTP or HTTPS signaling origin without credentials, path, query, or fragment");
}

}  // namespace

std::optional<std::string> resolve_signaling_origin() {
  // Asked here first so that a set variable needs no lookup of the executable, which could throw.
  if (auto value = endpoint_from_environment()) return value;
  return resolve_signaling_origin(running_executable());
}

std::optional<std::string> resolve_signaling_origin(const fs::path& executable) {
  if (auto value = endpoint_from_environment()) return value;
  const fs::path file = executable.parent_path() / kEndpointFileName;
  std::string bytes;
  try {
    bytes = read_file_limited(file, kEndpointFileLimit, "Installed signaling endpoint is too large");
  } catch (const Error& e) {
    // Only a missing file counts as not configured. The size error passes through with its own
    // text, and other read errors are wrapped.
    if (e.is(FileErrorKind::not_found)) return std::nullopt;
    if (e.is(FileErrorKind::too_large)) throw;
    throw Error("Cannot read installed signaling endpoint", e);
  }
  if (!text::is_valid_utf8(bytes)) throw Error("stream did not contain valid UTF-8");
  std::string endpoint = trim_endpoint_text(bytes);
  // An empty or blank file fails here, so it is an error and not the same as having no file.
  validate_installed_endpoint(endpoint);
  return endpoint;
}

void validate_installed_endpoint(const std::optional<std::string>& text) {
  if (!text) throw Error("LOOMVIEW_SIGNALING_URL is not configured");
  const std::string_view trimmed = text::trim_white_space(*text);
  if (trimmed.empty()) throw Error("LOOMVIEW_SIGNALING_URL is empty");
  if (!starts_with(trimmed, "http://") && !starts_with(trimmed, "https://")) {
    throw Error("LOOMVIEW_SIGNALING_URL must use http://server:port or https://server");
  }
  // The normalised text is dropped; only the throw on a bad origin matters.
  validate_signaling_origin(*text);
}

void check_signaling_endpoint() { validate_installed_endpoint(resolve_signaling_origin()); }

std::string validate_signaling_origin(std::string_view text) {
  std::string_view origin = text::trim_white_space(text);
  // The form is told before the trailing slashes go: "http://" is a scheme without a host, not the
  // bare host "http:" with an empty port.
  const bool absolute = origin.find("://") != std::string_view::npos;
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  const WebUrl url = parse_web_url(absolute ? std::string(origin) : "http://" + std::string(origin));

  if (url.scheme != "http" && url.scheme != "https") refuse_origin_form();
  if (!url.username.empty() || !url.password.empty()) refuse_origin_form();
  if (url.path_text() != "/" || url.query || url.fragment) refuse_origin_form();
  if (!url.host || url.host->empty()) throw Error("Signaling hostname is required");
  const auto port = url.port ? url.port : default_port(url.scheme);
  if (!port) throw Error("Signaling port is required");
  if (*port == 0) throw Error("Use a reachable signaling address");
  if (*url.host == "0.0.0.0" || *url.host == "[::]") throw Error("Use a reachable signaling address");

  if (!absolute) return std::string(origin);
  std::string kept = url.serialize();
  while (!kept.empty() && kept.back() == '/') kept.pop_back();
  return kept;
}

}  // namespace loomview::signaling

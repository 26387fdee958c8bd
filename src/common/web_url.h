#pragma once

// Absolute URLs parsed and written as web browsers do: special schemes (http, https, ws, wss, ftp,
// file), host names lower-cased and converted to ASCII by UTS #46, IPv4 hosts in every number form a
// browser accepts, IPv6 hosts compressed, default ports dropped, dot segments resolved. Relative
// references are not supported: every input must carry its scheme.
//
// Also the application/x-www-form-urlencoded pairs that web forms and queries use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace loomview {

// Parse failures; each has a fixed text (web_url_error_text), thrown as an Error of this kind.
enum class UrlErrorKind {
  empty_host,
  idna,
  invalid_port,
  invalid_ipv4,
  invalid_ipv6,
  invalid_domain_character,
  relative_without_base,
};

const char* web_url_error_text(UrlErrorKind kind);

enum class UrlHostKind { domain, ipv4, ipv6, opaque, empty };

struct WebUrl {
  std::string scheme;
  std::string username;
  std::string password;
  // Serialised host (IPv6 in brackets); absent for URLs without an authority.
  std::optional<std::string> host;
  UrlHostKind host_kind = UrlHostKind::empty;
  // Explicit port other than the scheme's default.
  std::optional<std::uint16_t> port;
  // Segments of a hierarchical path, or the whole text of an opaque one ("mailto:x").
  std::vector<std::string> path;
  std::optional<std::string> opaque_path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  // "/" for an empty hierarchical path of a special URL.
  std::string path_text() const;
  std::string serialize() const;
};

// Throws Error of kind UrlErrorKind with the parser's text.
WebUrl parse_web_url(std::string_view input);

// 80 for http and ws, 443 for https and wss, 21 for ftp.
std::optional<std::uint16_t> default_port(std::string_view scheme);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// "+" reads as a space, percent escapes are decoded, bytes that are not UTF-8 become U+FFFD, empty
// pieces between "&" are skipped.
FormPairs parse_form_pairs(std::string_view query);
// Space as "+", everything but ASCII letters, digits and "*-._" percent-encoded.
std::string serialize_form_pairs(const FormPairs& pairs);

// A value to put after "name=" in a query: it reads back exactly as given, so that "&", "=", "+",
// "#" or "%" inside it cannot add, split or change parameters. Letters, digits and "*-._" stay.
std::string form_value(std::string_view value);

}  // namespace loomview

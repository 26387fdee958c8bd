/*
 * Decides whether a request may go on by comparing its headers with the server's GuardIdentity,
 * and builds the headers for the answers. guard_refusal runs the checks in a fixed order, and the
 * first one that fails sets the status. The nonce in the policy must be the one in the page's
 * script tags, or the browser will not run them.
 */
#include "web_ui/request_guard.h"

#include "common/hex.h"
#include "common/random.h"

#include <array>

namespace loomview::web_ui {
namespace {

bool visible_ascii(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // The value is unsigned here, so bytes from 0x80 up fail the range test instead of turning
    // negative.
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return false;
  }
  return true;
}

// A header that must occur at most once and, when present, equal the expected text.
bool single_matches(const RequestHead& head, std::string_view name, std::string_view expected) {
  // An absent header gives false too, so a caller that allows absence has to test for it first, as
  // check_host_origin does.
  auto all = head.values(name);
  return all.size() == 1 && visible_ascii(all.front()) && all.front() == expected;
}

}  // namespace

GuardIdentity make_guard_identity(std::uint16_t port, std::string token, std::string nonce) {
  GuardIdentity id;
  id.host = "127.0.0.1:" + std::to_string(port);
  id.origin = "http://" + id.host;
  id.token = std::move(token);
  id.nonce = std::move(nonce);
  return id;
}

std::string new_session_token() {
  std::array<unsigned char, 32> bytes{};
  fill_random(bytes, "No random generator is available for the UI token");
  return to_hex(bytes);
}

bool check_host_origin(const RequestHead& head, const GuardIdentity& id) {
  if (!single_matches(head, "host", id.host)) return false;
  auto origins = head.values("origin");
  return origins.empty() || single_matches(head, "origin", id.origin);
}

bool check_bearer_token(const RequestHead& head, const GuardIdentity& id) {
  auto all = head.values("authorization");
  if (all.size() != 1) return false;
  std::string expected = "Bearer " + id.token;
  std::string_view given = all.front();
  // Must come before the loop, which indexes given by the length of expected.
  if (given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Collects the differences of all bytes without leaving early, so the time taken does not tell
    // where the first wrong byte is.
    diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return diff == 0;
}

std::optional<int> guard_refusal(const RequestHead& head, const GuardIdentity& id, bool closing) {
  if (closing) return 503;
  if (!check_host_origin(head, id)) return 403;
  std::string_view path = request_path(head.target);
  if ((path == "/state" || path == "/action") && !check_bearer_token(head, id)) return 401;
  // check_host_origin lets a missing Origin pass; a POST has to carry it.
  if (head.method == "POST" && !single_matches(head, "origin", id.origin)) return 403;
  return std::nullopt;
}

std::string content_security_policy(std::string_view nonce) {
  std::string csp = "default-src 'none'; img-src data: 'self'; style-src 'unsafe-inline'; script-src 'nonce-";
  csp += nonce;
  csp +=
      "'; connect-src 'self'; object-src 'none'; base-uri 'none'; frame-src 'none'; frame-ancestors 'none'; "
      "form-action 'none'";
  return csp;
}

HeaderList security_headers(std::string_view nonce) {
  return {
      {"cache-control", "no-store"},
      {"referrer-policy", "no-referrer"},
      {"x-frame-options", "DENY"},
      {"x-content-type-options", "nosniff"},
      {"content-security-policy", content_security_policy(nonce)},
  };
}

}  // namespace loomview::web_ui

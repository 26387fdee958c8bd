#pragma once

// Records that several signaling calls share, and the JSON rules of the signaling interface.
//
// Request bodies are compact JSON with every object's keys in ascending byte order. Replies are
// read by the strict reader: unknown keys are skipped, a declared key given twice or a missing
// required key fails, text fields must be strings (null only where a record allows it), and only
// white space may follow the value.

#include "common/json_text.h"
#include "common/strict_json.h"

#include <string>
#include <string_view>

namespace loomview::signaling {

// The signed-in account as the server reports it; every key is required.
struct AccountUser {
  std::string id;
  std::string name;
  std::string email;
  std::string provider;

  friend bool operator==(const AccountUser&, const AccountUser&) = default;
};

// The update notice. Every key is optional in a reply (absent: false or empty), none may be null.
struct ClientUpdate {
  bool available = false;
  bool required = false;
  bool critical = false;
  std::string latest;
  std::string minimum;
  std::string message;
  // Always the default download location once the client hands a notice out.
  std::string download_url;

  friend bool operator==(const ClientUpdate&, const ClientUpdate&) = default;
};

// The body of an HTTP 426 refusal: a notice, or none when absent or null.
struct UpdateReply {
  std::optional<ClientUpdate> update;
};

// The page from which the client is downloaded, fixed at build time.
std::string_view default_download_url();

// A member that may be absent (false, empty) but not null.
bool flag(const JsonRecord& r, std::string_view key);
std::string text_or_empty(const JsonRecord& r, std::string_view key);

AccountUser read_account_user(const JsonView& view);
ClientUpdate read_client_update(const JsonView& view);
UpdateReply read_update_reply(const JsonView& view);

// Keys in ascending byte order: email, id, name, provider.
void write_account_user(JsonText& out, const AccountUser& user);

// A whole reply text read as one record (or, with ignore_reply, as any well-formed JSON value).
template <typename Read>
auto read_reply(std::string_view text, Read&& read) -> decltype(read(std::declval<const JsonView&>())) {
  const JsonValue value = parse_json(text);
  return read(JsonView(value));
}

struct IgnoredReply {};
inline IgnoredReply ignore_reply(const JsonView&) { return {}; }

// Compact JSON of the value with the keys of every object in ascending byte order.
std::string write_request_body(const JsonValue& body);

}  // namespace loomview::signaling

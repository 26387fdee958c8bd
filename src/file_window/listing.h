#pragma once

// Listed items of a file-service folder: reading them from a reply, their display order and the
// selection by row indices.

#include "common/strict_json.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace loomview::file_window {

struct Entry {
  std::string name;
  std::uint64_t size = 0;
  bool directory = false;
  std::uint64_t modified = 0;

  bool operator==(const Entry&) const = default;
};

// Listings are shared and never changed once published, so a snapshot copies a pointer.
using EntryList = std::shared_ptr<const std::vector<Entry>>;
EntryList empty_entry_list();

// A name the peer sends becomes a path on this side: empty, ".", ".." or one holding "/", "\" or
// NUL is refused.
bool is_acceptable_entry_name(std::string_view name);

// One entry from an object {"name","size","directory"[,"modified"]} or an array of 3 or 4 values.
// Throws Error with the reader's message, or "Invalid entry name in listing".
Entry read_entry(const JsonView& value);
// The reply's "entries" list; a missing list or any unreadable element fails the whole list.
std::vector<Entry> read_entries(const JsonValue& reply);

// Display order: folders first, then by key ("modified", "size", "type", else the lower-cased name),
// reversed when descending, ties by the exact name bytes. Stable.
void sort_entries(std::vector<Entry>& entries, std::string_view sort_key, bool descending);

// The extension after the last ".", none for a name without one, for a leading dot and for "..".
bool name_extension(std::string_view name, std::string_view& extension);

// The names of the entries picked by the non-negative integer elements of indices that are in range.
std::vector<std::string> collect_transfer_selection(const std::vector<Entry>& entries, const nlohmann::json& indices);

// Reply readers: a missing key or one of another type gives the default.
const JsonValue* reply_member(const JsonValue& reply, std::string_view key);
std::string reply_text(const JsonValue& reply, std::string_view key, std::string_view fallback = "");
bool reply_bool(const JsonValue& reply, std::string_view key, bool fallback = false);
std::optional<std::uint64_t> reply_u64(const JsonValue& reply, std::string_view key);
std::vector<std::string> reply_texts(const JsonValue& reply, std::string_view key);
// An action value that is a non-negative integer.
std::optional<std::uint64_t> as_u64(const nlohmann::json& value);

}  // namespace loomview::file_window

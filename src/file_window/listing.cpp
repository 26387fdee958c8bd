/*
 * Turns listing replies into entries, orders them for display and maps selected row numbers back
 * to names. Reading entries is strict: required members must be there and an unacceptable name
 * throws. The reply_ functions are lenient instead and treat a missing member like one of the
 * wrong kind. Sorting rearranges the vector in place, so row numbers are meaningful only against
 * the order they were taken from.
 */
#include "file_window/listing.h"

#include "common/error.h"
#include "common/unicode_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <numeric>

namespace loomview::file_window {
namespace {

// The cast matters where char is signed: bytes of non-ASCII characters would be negative there and
// pass the ASCII check.
std::string lower_case(std::string_view text) {
  // Most names are ASCII; ICU only for the rest.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return text::to_lower_full(text);
}

// Compares with < alone, because subtracting unsigned sizes or times would wrap.
template <typename T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

EntryList empty_entry_list() {
  // Created once on first use; callers share it, which the const elements permit.
  static const EntryList empty = std::make_shared<const std::vector<Entry>>();
  return empty;
}

bool is_acceptable_entry_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; without it the view would end before the NUL.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<std::uint64_t> as_u64(const nlohmann::json& value) {
  // Unsigned comes first, since is_number_integer is also true for it and values above the int64
  // range must not pass through int64_t. Negative numbers and floats such as 3.0 give nothing.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

Entry read_entry(const JsonView& value) {
  static constexpr std::array<std::string_view, 4> kKeys = {"name", "size", "directory", "modified"};
  const JsonRecord record(value, "struct Entry", kKeys);
  Entry entry;
  entry.name = record.required("name").string();
  entry.size = record.required("size").integer<std::uint64_t>();
  entry.directory = record.required("directory").boolean();
  // A missing or null time leaves the entry's default.
  if (auto modified = record.defaulted("modified"); modified && !modified->is_null()) {
    entry.modified = modified->integer<std::uint64_t>();
  }
  if (!is_acceptable_entry_name(entry.name)) throw Error("Invalid entry name in listing");
  return entry;
}

std::vector<Entry> read_entries(const JsonValue& reply) {
  static constexpr std::array<std::string_view, 1> kKeys = {"entries"};
  const JsonRecord record(JsonView(reply), "a listing reply", kKeys, UnknownKeys::skip, RecordForms::object_only);
  return record.required("entries").list(read_entry);
}

// "archive.tar.gz" gives "gz", ".profile" gives none, and "notes." gives an empty extension but
// still returns true. The result points into name, so it must not outlive it; on false it is left
// unchanged.
bool name_extension(std::string_view name, std::string_view& extension) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return false;
  extension = name.substr(dot + 1);
  return true;
}

void sort_entries(std::vector<Entry>& entries, std::string_view sort_key, bool descending) {
  enum class Key { name, modified, size, type };
  const Key key = sort_key == "modified" ? Key::modified
                  : sort_key == "size"   ? Key::size
                  : sort_key == "type"   ? Key::type
                                         : Key::name;
  // One lower-cased text per entry, computed once: the name, or for "type" the extension.
  struct SortText {
    bool present = false;
    std::string text;
  };
  std::vector<SortText> texts(entries.size());
  if (key == Key::name || key == Key::type) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (key == Key::name) {
        texts[i] = {true, lower_case(entries[i].name)};
      } else if (std::string_view ext; name_extension(entries[i].name, ext)) {
        texts[i] = {true, lower_case(ext)};
      }
    }
  }
  const auto compare_key = [&](std::size_t a, std::size_t b) {
    switch (key) {
      case Key::modified:
        return three_way(entries[a].modified, entries[b].modified);
      case Key::size:
        return three_way(entries[a].size, entries[b].size);
      case Key::type:
        // An entry without an extension goes first.
        if (texts[a].present != texts[b].present) return texts[a].present ? 1 : -1;
        break;
      case Key::name:
        break;
    }
    const int c = texts[a].text.compare(texts[b].text);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  };
  // Sorts positions instead of entries, because texts is indexed by the original position.
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (entries[a].directory != entries[b].directory) return entries[a].directory;
    int c = compare_key(a, b);
    // Only the key comparison is reversed: folders stay first, and equal keys still fall back to
    // ascending names in both directions.
    if (descending) c = -c;
    if (c != 0) return c < 0;
    return entries[a].name < entries[b].name;
  });
  std::vector<Entry> sorted;
  sorted.reserve(entries.size());
  // Moving empties the old entries, so this must wait until the comparisons are done.
  for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

// Elements that are not valid positions are skipped, and repeats are kept: with three entries, [2,
// 7, -1, 0] gives the names at 2 and 0.
std::vector<std::string> collect_transfer_selection(const std::vector<Entry>& entries, const nlohmann::json& indices) {
  std::vector<std::string> names;
  if (!indices.is_array()) return names;
  for (const auto& element : indices) {
    const auto index = as_u64(element);
    if (index && *index < entries.size()) names.push_back(entries[*index].name);
  }
  return names;
}

// The first match wins if a key occurs twice. The pointer refers into reply and is valid only as
// long as it.
const JsonValue* reply_member(const JsonValue& reply, std::string_view key) {
  if (reply.kind() != JsonValue::Kind::object) return nullptr;
  for (const auto& member : reply.as_object()) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

// An empty string in the reply is returned as it is; the fallback covers only a missing or
// non-string member.
std::string reply_text(const JsonValue& reply, std::string_view key, std::string_view fallback) {
  const JsonValue* v = reply_member(reply, key);
  return v != nullptr && v->kind() == JsonValue::Kind::string ? v->as_string() : std::string(fallback);
}

bool reply_bool(const JsonValue& reply, std::string_view key, bool fallback) {
  const JsonValue* v = reply_member(reply, key);
  return v != nullptr && v->kind() == JsonValue::Kind::boolean ? v->as_boolean() : fallback;
}

std::optional<std::uint64_t> reply_u64(const JsonValue& reply, std::string_view key) {
  const JsonValue* v = reply_member(reply, key);
  return v == nullptr ? std::nullopt : v->as_uint64();
}

std::vector<std::string> reply_texts(const JsonValue& reply, std::string_view key) {
  std::vector<std::string> out;
  const JsonValue* v = reply_member(reply, key);
  if (v == nullptr || v->kind() != JsonValue::Kind::array) return out;
  for (const auto& element : v->as_array()) {
    // One element of another kind discards the whole list: ["a", 1] gives an empty result, not
    // "a".
    if (element.kind() != JsonValue::Kind::string) return {};
    out.push_back(element.as_string());
  }
  return out;
}

}  // namespace loomview::file_window

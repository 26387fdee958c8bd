#pragma once

// The one JSON reader of the program, for files, replies and records that come from outside.
//
// parse_json builds an ordered value: object members keep their input order, and a key given twice
// is kept twice, so that no reader silently loses one of them (record readers refuse a repeated
// declared key; map readers take the later entry). Nesting is limited, only white space may follow
// the value, and every value remembers the byte offset where it starts.
//
// Error texts name where the fault is, as a member path ("$.history[2].status") built from the
// reader's own declared names and element indices, and a byte offset. They never quote input bytes:
// secrets pass through this reader. Every error is a loomview::Error with a JsonErrorKind.
//
// Typical record reader:
//
//   constexpr std::array<std::string_view, 3> kKeys = {"id", "name", "count"};
//   Thing read_thing(const JsonView& v) {
//     JsonRecord r(v, "struct Thing", kKeys);        // object, or array of the members in order
//     Thing t;
//     t.id = r.required("id").string();               // missing -> "missing field `id`"
//     if (auto n = r.optional("name")) t.name = n->string();   // absent or null -> nullopt
//     t.count = r.required("count").integer<std::uint32_t>();
//     return t;
//   }
//   Thing t = read_thing(JsonView(parse_json(text)));

#include "common/error.h"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace loomview {

enum class JsonErrorKind {
  syntax,               // not well-formed JSON, or something after the value
  too_deep,             // nesting above the limit
  invalid_type,         // a value of another JSON kind than the reader expects
  invalid_value,        // right kind, refused value (range, a refused text)
  missing_field,        // a required member is not there
  duplicate_field,      // a declared member given twice
  unknown_field,        // a member that a closed record does not declare
  invalid_length,       // an array form that ends before a required member
  trailing_characters,  // an array form with more elements than the record has members
  unknown_variant,      // a text outside an enumeration's texts
};

struct JsonMember;

class JsonValue {
 public:
  enum class Kind { null, boolean, integer, number, string, array, object };
  using Array = std::vector<JsonValue>;
  using Object = std::vector<JsonMember>;

  JsonValue();
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(JsonValue&&) noexcept;
  JsonValue(const JsonValue& other);
  JsonValue& operator=(const JsonValue& other);
  ~JsonValue();

  static JsonValue make_null(std::size_t offset = 0);
  static JsonValue make_boolean(bool b, std::size_t offset = 0);
  static JsonValue make_signed(std::int64_t v, std::size_t offset = 0);
  static JsonValue make_unsigned(std::uint64_t v, std::size_t offset = 0);
  static JsonValue make_number(double v, std::size_t offset = 0);
  static JsonValue make_string(std::string s, std::size_t offset = 0);
  static JsonValue make_array(std::size_t offset = 0);
  static JsonValue make_object(std::size_t offset = 0);

  Kind kind() const noexcept;
  bool is_null() const noexcept { return kind() == Kind::null; }
  // Byte offset of the value's first character in the parsed text.
  std::size_t offset() const noexcept { return offset_; }

  // Unchecked access; the kind must match (JsonView offers the checked forms).
  bool as_boolean() const { return std::get<bool>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }
  // An integer that fits the target exactly, else nullopt (also for fractions and other kinds).
  std::optional<std::int64_t> as_int64() const noexcept;
  std::optional<std::uint64_t> as_uint64() const noexcept;
  // Any number as a double.
  std::optional<double> as_double() const noexcept;

  // Name of the JSON kind for error texts: "null", "a boolean", "an integer", ...
  std::string_view kind_name() const noexcept;

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v_;
  std::size_t offset_ = 0;
};

struct JsonMember {
  std::string key;
  std::size_t key_offset = 0;  // byte offset of the key's opening quote
  JsonValue value;
};

struct JsonParseOptions {
  std::size_t max_depth = 64;  // arrays and objects nested deeper fail with too_deep
};

// Parses one whole JSON text (only white space may follow the value). Strings must be valid UTF-8.
JsonValue parse_json(std::string_view text, JsonParseOptions options = {});

// Throws the Error of this reader: "<what> at <path> (byte <offset>)" with the given kind.
[[noreturn]] void throw_json_error(JsonErrorKind kind, std::string_view what, const std::string& path,
                                   std::size_t offset);

// A value together with where it sits, for error texts. Cheap to copy; refers to the value, which
// must outlive it.
class JsonView {
 public:
  explicit JsonView(const JsonValue& value, std::string path = "$") : value_(&value), path_(std::move(path)) {}

  const JsonValue& value() const noexcept { return *value_; }
  const std::string& path() const noexcept { return path_; }
  std::size_t offset() const noexcept { return value_->offset(); }
  bool is_null() const noexcept { return value_->is_null(); }
  JsonValue::Kind kind() const noexcept { return value_->kind(); }

  // Exact kinds: anything else (null included) fails with invalid_type.
  const std::string& string() const;
  bool boolean() const;
  double number() const;
  // An integer in T's range (or [min, max]); fractions and other kinds fail with invalid_type, an
  // integer outside the range with invalid_value.
  template <typename T>
  T integer(T min = std::numeric_limits<T>::min(), T max = std::numeric_limits<T>::max()) const;

  // The elements of an array, each with its path ("$.list[3]").
  std::vector<JsonView> elements() const;
  // Reads every element of an array with read(const JsonView&); the first failure fails all.
  template <typename F>
  auto list(F&& read) const -> std::vector<decltype(read(std::declval<const JsonView&>()))>;

  // An enumeration: a string equal to one of names, or an object with exactly one key, one of
  // names, whose value is null. Returns the index in names.
  std::size_t variant(std::span<const std::string_view> names) const;

  // An object used as a map: every key goes through parse_key(std::string_view) (which throws
  // Error to refuse it; the error gains this entry's place), every value through
  // read_value(const JsonView&). Keys that come out equal keep the later entry.
  template <typename Key, typename Value, typename ParseKey, typename ReadValue>
  std::map<Key, Value> map(ParseKey&& parse_key, ReadValue&& read_value) const;

  // Throws an Error about this value: "<what> at <path> (byte <offset>)".
  [[noreturn]] void fail(JsonErrorKind kind, std::string_view what) const;
  // Throws an Error about this value that keeps the message of cause in front.
  [[noreturn]] void fail_with(const Error& cause) const;
  // "invalid type: <kind>, expected <expected>".
  [[noreturn]] void fail_type(std::string_view expected) const;

  JsonView child(std::string_view name, const JsonValue& v) const { return JsonView(v, path_ + "." + std::string(name)); }
  JsonView element(std::size_t index, const JsonValue& v) const {
    return JsonView(v, path_ + "[" + std::to_string(index) + "]");
  }

 private:
  [[noreturn]] void integer_failed(bool is_integer, std::string_view range) const;
  const JsonValue* value_;
  std::string path_;
};

// Whether a record object may hold keys that it does not declare (they are skipped) or not.
enum class UnknownKeys { skip, refuse };
// Whether a record may also be given as an array of its members in declared order.
enum class RecordForms { object_or_array, object_only };

// One record: an object with declared member names, or an array of the members in declared order.
// The names must outlive the record (string literals do); the value must outlive it too.
// Construction checks the form: another kind fails with "invalid type: ..., expected <expected>"; a
// declared key given twice with duplicate_field; an undeclared key with unknown_field when refused;
// an array longer than the members with trailing_characters.
class JsonRecord {
 public:
  JsonRecord(const JsonView& view, std::string_view expected, std::span<const std::string_view> keys,
             UnknownKeys unknown = UnknownKeys::skip, RecordForms forms = RecordForms::object_or_array);

  // A member that must be there, null included ("missing field `x`", or in the array form
  // "invalid length N, expected <expected> with M elements").
  JsonView required(std::string_view key) const;
  // A member that may be absent or null (both give nullopt). In the array form the element must be
  // there, as for required.
  std::optional<JsonView> optional(std::string_view key) const;
  // A member with a default: absent, in either form, gives nullopt (null is handed on as a value).
  std::optional<JsonView> defaulted(std::string_view key) const;

  bool is_array_form() const noexcept { return array_form_; }
  const JsonView& view() const noexcept { return view_; }

 private:
  std::size_t index_of(std::string_view key) const;
  const JsonValue* find(std::size_t index) const;
  [[noreturn]] void missing(std::size_t index) const;

  JsonView view_;
  std::string expected_;
  std::vector<std::string_view> keys_;
  std::vector<const JsonValue*> members_;
  bool array_form_ = false;
};

// ---- templates ----

template <typename T>
T JsonView::integer(T min, T max) const {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if constexpr (std::is_signed_v<T>) {
    if (auto v = value_->as_int64(); v && *v >= static_cast<std::int64_t>(min) && *v <= static_cast<std::int64_t>(max)) {
      return static_cast<T>(*v);
    }
  } else {
    if (auto v = value_->as_uint64(); v && *v >= static_cast<std::uint64_t>(min) && *v <= static_cast<std::uint64_t>(max)) {
      return static_cast<T>(*v);
    }
  }
  integer_failed(value_->kind() == JsonValue::Kind::integer, std::to_string(min) + " to " + std::to_string(max));
}

template <typename F>
auto JsonView::list(F&& read) const -> std::vector<decltype(read(std::declval<const JsonView&>()))> {
  if (value_->kind() != JsonValue::Kind::array) fail_type("an array");
  std::vector<decltype(read(std::declval<const JsonView&>()))> out;
  const auto& items = value_->as_array();
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) out.push_back(read(element(i, items[i])));
  return out;
}

template <typename Key, typename Value, typename ParseKey, typename ReadValue>
std::map<Key, Value> JsonView::map(ParseKey&& parse_key, ReadValue&& read_value) const {
  if (value_->kind() != JsonValue::Kind::object) fail_type("a map");
  std::map<Key, Value> out;
  const auto& members = value_->as_object();
  for (std::size_t i = 0; i < members.size(); ++i) {
    const JsonView entry = element(i, members[i].value);
    std::optional<Key> key;
    try {
      key.emplace(parse_key(std::string_view(members[i].key)));
    } catch (const Error& e) {
      throw_json_error(JsonErrorKind::invalid_value, e.message(), entry.path(), members[i].key_offset);
    }
    out.insert_or_assign(std::move(*key), read_value(entry));
  }
  return out;
}

}  // namespace loomview

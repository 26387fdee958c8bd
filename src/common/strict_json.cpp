/*
 * Turns JSON text into a tree of JsonValue nodes and gives checked access to it. parse_json runs
 * nlohmann's event parser over a byte-counting iterator, and TreeBuilder uses the shared count to
 * find where values start and hangs them in the innermost open container. A failure during parsing
 * is recorded in the builder, stops the parser and is thrown after it returns. JsonView then pairs
 * a node with its path, and JsonRecord matches members to declared names once, in its constructor.
 * Views and records point into the tree, so it must stay alive and unchanged while they are in
 * use.
 */
#include "common/strict_json.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <iterator>

namespace loomview {

// These are defined here because the variant holds a vector of JsonMember, which is still an
// incomplete type inside the class body in the header.
JsonValue::JsonValue() = default;
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
JsonValue::JsonValue(const JsonValue&) = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue::~JsonValue() = default;

// A fresh variant holds std::monostate, which stands for null; the other factories start from this
// value and replace the alternative.
JsonValue JsonValue::make_null(std::size_t offset) {
  JsonValue v;
  v.offset_ = offset;
  return v;
}
JsonValue JsonValue::make_boolean(bool b, std::size_t offset) {
  JsonValue v = make_null(offset);
  v.v_ = b;
  return v;
}
JsonValue JsonValue::make_signed(std::int64_t i, std::size_t offset) {
  JsonValue v = make_null(offset);
  v.v_ = i;
  return v;
}
JsonValue JsonValue::make_unsigned(std::uint64_t u, std::size_t offset) {
  JsonValue v = make_null(offset);
  v.v_ = u;
  return v;
}
JsonValue JsonValue::make_number(double d, std::size_t offset) {
  JsonValue v = make_null(offset);
  v.v_ = d;
  return v;
}
JsonValue JsonValue::make_string(std::string s, std::size_t offset) {
  JsonValue v = make_null(offset);
  v.v_ = std::move(s);
  return v;
}
JsonValue JsonValue::make_array(std::size_t offset) {
  JsonValue v = make_null(offset);
  v.v_ = Array{};
  return v;
}
JsonValue JsonValue::make_object(std::size_t offset) {
  JsonValue v = make_null(offset);
  v.v_ = Object{};
  return v;
}

// The case numbers are the positions of the variant's alternatives, so reordering v_ in the header
// means changing them here. Signed and unsigned integers are stored apart but count as one kind.
JsonValue::Kind JsonValue::kind() const noexcept {
  switch (v_.index()) {
    case 0: return Kind::null;
    case 1: return Kind::boolean;
    case 2:
    case 3: return Kind::integer;
    case 4: return Kind::number;
    case 5: return Kind::string;
    case 6: return Kind::array;
    default: return Kind::object;
  }
}

std::optional<std::int64_t> JsonValue::as_int64() const noexcept {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (auto* u = std::get_if<std::uint64_t>(&v_)) {
    // The comparison is made in the unsigned type, before the cast: 9223372036854775807 passes,
    // while 9223372036854775808 gives nullopt and can be read through as_uint64 alone.
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> JsonValue::as_uint64() const noexcept {
  if (auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  if (auto* i = std::get_if<std::int64_t>(&v_)) {
    if (*i >= 0) return static_cast<std::uint64_t>(*i);
  }
  return std::nullopt;
}

// Integers beyond 2^53 may be rounded, since a double cannot hold all of them exactly.
std::optional<double> JsonValue::as_double() const noexcept {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  return std::nullopt;
}

std::string_view JsonValue::kind_name() const noexcept {
  switch (kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return "a boolean";
    // as_int64 is empty for integers above the signed range, so the first test both guards the
    // dereference and lets those values read as "an integer".
    case Kind::integer: return as_int64() && *as_int64() < 0 ? "a negative integer" : "an integer";
    case Kind::number: return "a floating-point number";
    case Kind::string: return "a string";
    case Kind::array: return "an array";
    case Kind::object: return "an object";
  }
  return "a value";
}

// The offset is separate from the path because callers may point at a key while the path names the
// object around it.
void throw_json_error(JsonErrorKind kind, std::string_view what, const std::string& path, std::size_t offset) {
  throw Error(kind, std::string(what) + " at " + path + " (byte " + std::to_string(offset) + ")");
}

namespace {

// Just the four characters that JSON allows; std::isspace would also take vertical tab and form
// feed and depends on the locale.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Hands the parser one byte at a time and counts what it took, so that every value can be given
// the offset where it starts.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  // Copies share the counter through the pointer, so the count stays right when the parser copies
  // or moves the iterator.
  CountingIterator(const char* p, std::size_t* consumed) : p_(p), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    // The end iterator carries no counter.
    if (consumed_ != nullptr) ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // Compares positions alone, so the counting iterator equals the counterless end iterator once
  // the text is used up.
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }
  bool operator!=(const CountingIterator& other) const { return p_ != other.p_; }

 private:
  const char* p_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

// The parser's own text after "parse error at line L, column C: ", cut before any "last read"
// part, which would quote the input.
std::string describe_parse_error(const std::string& what) {
  std::string_view text = what;
  // Searching for the colon from "column " onward skips any earlier one in the library's prefix;
  // without that prefix the text stays whole.
  if (auto col = text.find("column "); col != std::string_view::npos) {
    if (auto colon = text.find(": ", col); colon != std::string_view::npos) text.remove_prefix(colon + 2);
  }
  if (auto last = text.find("; last read"); last != std::string_view::npos) text = text.substr(0, last);
  return std::string(text);
}

// Receives one call per parser event. Returning true lets the parser go on, false stops it, and
// the reason then waits in error_. The text and the counter are borrowed and must outlive the
// builder.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  TreeBuilder(std::string_view text, const std::size_t* consumed, std::size_t max_depth)
      : text_(text), consumed_(consumed), max_depth_(max_depth) {}

  bool null() override { return add(JsonValue::make_null(start())); }
  bool boolean(bool val) override { return add(JsonValue::make_boolean(val, start())); }
  bool number_integer(number_integer_t val) override { return add(JsonValue::make_signed(val, start())); }
  bool number_unsigned(number_unsigned_t val) override { return add(JsonValue::make_unsigned(val, start())); }
  bool number_float(number_float_t val, const string_t&) override {
    // start() moves last_end_ forward, so it is called once per event and its result kept for both
    // outcomes.
    const std::size_t at = start();
    if (!std::isfinite(val)) return refuse(JsonErrorKind::syntax, "number out of range", at);
    return add(JsonValue::make_number(val, at));
  }
  bool string(string_t& val) override { return add(JsonValue::make_string(std::move(val), start())); }
  bool binary(binary_t&) override { return refuse(JsonErrorKind::syntax, "binary value", start()); }

  bool start_object(std::size_t) override { return open(JsonValue::make_object(start())); }
  // Held until the value arrives. In {"a":{"b":1}} the inner object takes "a" when it is opened,
  // before the key "b" overwrites it, so one pending key is enough at any depth.
  bool key(string_t& val) override {
    key_offset_ = start();
    key_ = std::move(val);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonValue::make_array(start())); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    // position counts the byte that failed (or the end of the input).
    std::size_t at = position > 0 ? position - 1 : 0;
    // At the end of the input there is no byte to look at, so the offset may equal the text's size
    // but not pass it.
    if (at > text_.size()) at = text_.size();
    // A closing bracket with a comma before it gets its own message, placed at the comma. For
    // "[1,]" position is 4, so at is 3 and the error names byte 2.
    if (at < text_.size() && (text_[at] == ']' || text_[at] == '}')) {
      std::size_t before = at;
      while (before > 0 && is_json_space(text_[before - 1])) --before;
      if (before > 0 && text_[before - 1] == ',') {
        return refuse(JsonErrorKind::syntax, "trailing comma", before - 1);
      }
    }
    // 406 is nlohmann's id for a number too large for a double, and 101 its id for a syntax error.
    // This test has to come before the one that turns other ids into a plain "invalid JSON".
    if (ex.id == 406) return refuse(JsonErrorKind::syntax, "number out of range", at);
    if (at >= text_.size()) return refuse(JsonErrorKind::syntax, "unexpected end of JSON input", at);
    if (ex.id != 101) return refuse(JsonErrorKind::syntax, "invalid JSON", at);
    return refuse(JsonErrorKind::syntax, "invalid JSON: " + describe_parse_error(ex.what()), at);
  }

  // Moves the tree out, so it is meant for one call after a successful parse.
  JsonValue take_root() { return std::move(root_); }
  const std::optional<Error>& error() const { return error_; }

 private:
  // Offset of the value whose event arrives now: the first byte after the previous event that is
  // not white space or a separator (a number's look-ahead byte is already counted, and it is always
  // one of those, or a closing bracket that has had its own event).
  std::size_t start() {
    // For {"a": 1} the key event leaves last_end_ at 4, just behind the closing quote; the scan
    // then skips the colon and the space and gives the number offset 6.
    std::size_t i = last_end_;
    while (i < text_.size() && (is_json_space(text_[i]) || text_[i] == ',' || text_[i] == ':')) ++i;
    // The current token is already counted here, so the next scan begins behind it.
    last_end_ = *consumed_;
    return i;
  }

  bool refuse(JsonErrorKind kind, std::string what, std::size_t at) {
    // The first refusal wins. There is no member path in this message, unlike those of
    // throw_json_error.
    if (!error_) error_.emplace(kind, what + " at byte " + std::to_string(at));
    return false;
  }

  // Places a finished value in its container (or as the root); returns where it now lives.
  JsonValue* place(JsonValue v) {
    // No open container means that this value is the root.
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    JsonValue* parent = stack_.back();
    if (parent->kind() == JsonValue::Kind::array) {
      auto& items = parent->as_array();
      items.push_back(std::move(v));
      return &items.back();
    }
    auto& members = parent->as_object();
    // Appended without looking for an equal key, which is how repeated keys survive for the
    // readers to judge.
    members.push_back(JsonMember{std::move(key_), key_offset_, std::move(v)});
    key_.clear();
    return &members.back().value;
  }

  bool add(JsonValue v) {
    place(std::move(v));
    return true;
  }

  bool open(JsonValue v) {
    // Tested before the container is placed: with a limit of 64, the 64th nested level opens and
    // the 65th is refused. A limit of 0 still admits a scalar root.
    if (stack_.size() >= max_depth_) {
      return refuse(JsonErrorKind::too_deep, "JSON nested deeper than " + std::to_string(max_depth_) + " levels",
                    v.offset());
    }
    // The container is placed while still empty and filled through this pointer, so its children
    // need no later move into the parent.
    stack_.push_back(place(std::move(v)));
    return true;
  }

  bool close() {
    // Closing brackets are not among the bytes start() skips. In "[[],7]" this sets last_end_ to
    // 3, and the 7 gets offset 4; without it the scan would stop at the inner bracket, at 2.
    last_end_ = *consumed_;
    stack_.pop_back();
    return true;
  }

  std::string_view text_;
  const std::size_t* consumed_;
  std::size_t max_depth_;
  std::size_t last_end_ = 0;
  JsonValue root_;
  // Open containers, innermost last. A container's address stays valid while it is open: only
  // the innermost one grows.
  std::vector<JsonValue*> stack_;
  std::string key_;
  std::size_t key_offset_ = 0;
  std::optional<Error> error_;
};

}  // namespace

JsonValue parse_json(std::string_view text, JsonParseOptions options) {
  // Written by the iterator and read by the builder while the parser runs, so both must see this
  // same variable.
  std::size_t consumed = 0;
  TreeBuilder builder(text, &consumed, options.max_depth);
  const bool ok = nlohmann::json::sax_parse(CountingIterator(text.data(), &consumed),
                                            CountingIterator(text.data() + text.size(), nullptr), &builder,
                                            nlohmann::json::input_format_t::json, /*strict=*/true,
                                            /*ignore_comments=*/false);
  // The builder's error goes first because it carries the exact kind and place; the general one
  // below covers a parser that failed without recording any.
  if (builder.error()) throw *builder.error();
  if (!ok) throw Error(JsonErrorKind::syntax, "invalid JSON");
  return builder.take_root();
}

// ---- JsonView ----

void JsonView::fail(JsonErrorKind kind, std::string_view what) const { throw_json_error(kind, what, path_, offset()); }

// The cause's message is kept but its kind is not: the new error is always invalid_value.
void JsonView::fail_with(const Error& cause) const { fail(JsonErrorKind::invalid_value, cause.message()); }

void JsonView::fail_type(std::string_view expected) const {
  fail(JsonErrorKind::invalid_type,
       "invalid type: " + std::string(value_->kind_name()) + ", expected " + std::string(expected));
}

// Reading 300 as 0 to 255 gives "integer out of range, expected 0 to 255", while 1.5 gives
// "invalid type: a floating-point number, expected an integer from 0 to 255". fail does not
// return, so the second call is reached for non-integers alone.
void JsonView::integer_failed(bool is_integer, std::string_view range) const {
  if (is_integer) fail(JsonErrorKind::invalid_value, "integer out of range, expected " + std::string(range));
  fail_type("an integer from " + std::string(range));
}

// The reference points into the tree and lives no longer than the value there.
const std::string& JsonView::string() const {
  if (value_->kind() != JsonValue::Kind::string) fail_type("a string");
  return value_->as_string();
}

bool JsonView::boolean() const {
  if (value_->kind() != JsonValue::Kind::boolean) fail_type("a boolean");
  return value_->as_boolean();
}

// Integers are accepted too, converted by as_double.
double JsonView::number() const {
  auto d = value_->as_double();
  if (!d) fail_type("a number");
  return *d;
}

std::vector<JsonView> JsonView::elements() const {
  if (value_->kind() != JsonValue::Kind::array) fail_type("an array");
  std::vector<JsonView> out;
  const auto& items = value_->as_array();
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) out.push_back(element(i, items[i]));
  return out;
}

namespace {

// Joins the names for an error text: three give "`a`, `b` or `c`", one gives just "`a`".
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

}  // namespace

// Both forms end in the same search by name. The one-key test counts repeated keys as well, so an
// object giving the same name twice is refused as a wrong type.
std::size_t JsonView::variant(std::span<const std::string_view> names) const {
  const std::string* text = nullptr;
  std::size_t at = offset();
  if (value_->kind() == JsonValue::Kind::string) {
    text = &value_->as_string();
  } else if (value_->kind() == JsonValue::Kind::object && value_->as_object().size() == 1) {
    const JsonMember& m = value_->as_object().front();
    text = &m.key;
    // An unknown name in the object form is reported at the key, not at the object's opening
    // brace.
    at = m.key_offset;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == *text) {
        // The name is known but carries a payload; the error points at that payload under the
        // enumeration's own path. An unknown key leaves this loop unmatched and fails at the end
        // of the method.
        if (!m.value.is_null()) JsonView(m.value, path_).fail_type("unit variant");
        return i;
      }
    }
  } else {
    fail_type("an enumeration text");
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *text) return i;
  }
  throw_json_error(JsonErrorKind::unknown_variant, "unknown variant, expected one of " + one_of(names), path_, at);
}

// ---- JsonRecord ----

JsonRecord::JsonRecord(const JsonView& view, std::string_view expected, std::span<const std::string_view> keys,
                       UnknownKeys unknown, RecordForms forms)
    : view_(view), expected_(expected), keys_(keys.begin(), keys.end()), members_(keys.size(), nullptr) {
  // members_ runs parallel to keys_: a slot holds the address of the member's value, or nullptr
  // when the input did not give it.
  const JsonValue& v = view.value();
  if (v.kind() == JsonValue::Kind::array && forms == RecordForms::object_or_array) {
    array_form_ = true;
    const auto& items = v.as_array();
    if (items.size() > keys.size()) {
      // Points at the first surplus element: with 3 keys and 5 elements that is index 3.
      view.element(keys.size(), items[keys.size()]).fail(JsonErrorKind::trailing_characters, "trailing characters");
    }
    // A shorter array is accepted here and leaves its last slots null; whether that is an error
    // depends on the accessor used for them.
    for (std::size_t i = 0; i < items.size(); ++i) members_[i] = &items[i];
    return;
  }
  if (v.kind() != JsonValue::Kind::object) view.fail_type(expected_);
  for (const JsonMember& m : v.as_object()) {
    // keys.size() serves as "not declared", since no valid index reaches it.
    std::size_t index = keys.size();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == m.key) {
        index = i;
        break;
      }
    }
    if (index == keys.size()) {
      if (unknown == UnknownKeys::refuse) {
        throw_json_error(JsonErrorKind::unknown_field, "unknown field, expected " + one_of(keys), view.path(),
                         m.key_offset);
      }
      continue;
    }
    // Tests the slot, not the value, so a key given first as null still counts as given.
    if (members_[index] != nullptr) {
      throw_json_error(JsonErrorKind::duplicate_field, "duplicate field `" + std::string(keys[index]) + "`",
                       view.path(), m.key_offset);
    }
    members_[index] = &m.value;
  }
}

std::size_t JsonRecord::index_of(std::string_view key) const {
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) return i;
  }
  // Asking for a name that was not declared is a mistake in the reader, not in the input, hence no
  // JsonErrorKind.
  throw std::logic_error("JsonRecord: undeclared member " + std::string(key));
}

const JsonValue* JsonRecord::find(std::size_t index) const { return members_[index]; }

// In the array form the number is the position of the member asked for: a two-element array asked
// for its third member reports "invalid length 2".
void JsonRecord::missing(std::size_t index) const {
  if (array_form_) {
    view_.fail(JsonErrorKind::invalid_length, "invalid length " + std::to_string(index) + ", expected " + expected_ +
                                                  " with " + std::to_string(keys_.size()) + " elements");
  }
  view_.fail(JsonErrorKind::missing_field, "missing field `" + std::string(keys_[index]) + "`");
}

JsonView JsonRecord::required(std::string_view key) const {
  const std::size_t i = index_of(key);
  const JsonValue* v = find(i);
  if (v == nullptr) missing(i);
  // The path follows the form that was read: "$[1]" for an array, "$.name" for an object.
  return array_form_ ? view_.element(i, *v) : view_.child(keys_[i], *v);
}

std::optional<JsonView> JsonRecord::optional(std::string_view key) const {
  const std::size_t i = index_of(key);
  const JsonValue* v = find(i);
  if (v == nullptr) {
    // missing throws, so a short array never yields nullopt here; an explicit null element does,
    // just below.
    if (array_form_) missing(i);
    return std::nullopt;
  }
  if (v->is_null()) return std::nullopt;
  return array_form_ ? view_.element(i, *v) : view_.child(keys_[i], *v);
}

// Unlike optional, this accepts an array that ends early and returns a view for an explicit null,
// which the caller then has to handle.
std::optional<JsonView> JsonRecord::defaulted(std::string_view key) const {
  const std::size_t i = index_of(key);
  const JsonValue* v = find(i);
  if (v == nullptr) return std::nullopt;
  return array_form_ ? view_.element(i, *v) : view_.child(keys_[i], *v);
}

}  // namespace loomview

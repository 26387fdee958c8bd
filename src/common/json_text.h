#pragma once

// The one compact JSON text writer of the program. Keys come out in the order the caller writes
// them (records write their declared order), there is no white space anywhere, and an absent
// optional value is written as null, never left out.
//
// Strings hold their UTF-8 bytes as they are: only the quotation mark, the reverse solidus and the
// control characters below U+0020 are escaped (\b \f \n \r \t, the others as \u00xx with lower-case
// hex digits); DEL and every non-ASCII character are written raw. Ill-formed UTF-8 is written as
// U+FFFD, one per maximal ill-formed subsequence.
//
//   std::string out;
//   JsonText w(out);
//   w.begin_object().key("id").string(id).key("count").integer(n).key("end").optional(end, write_time)
//    .end_object();

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace loomview {

// Appends s as a JSON string (with its quotes) to out.
void append_json_string(std::string& out, std::string_view s);

class JsonText {
 public:
  // Appends to out, which the caller owns and which must outlive the writer.
  explicit JsonText(std::string& out) : out_(&out) {}

  JsonText& begin_object();
  JsonText& end_object();
  JsonText& begin_array();
  JsonText& end_array();
  // The key of the next value of the open object.
  JsonText& key(std::string_view k);

  JsonText& null();
  JsonText& boolean(bool b);
  JsonText& string(std::string_view s);
  template <typename T>
  JsonText& integer(T v) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    if constexpr (std::is_signed_v<T>) {
      return signed_integer(static_cast<std::int64_t>(v));
    } else {
      return unsigned_integer(static_cast<std::uint64_t>(v));
    }
  }
  // The shortest text that reads back as the same double; a value JSON cannot hold (NaN,
  // infinity) is written as null.
  JsonText& number(double d);
  // A value that is already JSON text (for example from another record's writer).
  JsonText& raw(std::string_view json);
  // Writes what separates the next value from the one before it, for a value that another writer
  // then appends to out() itself (saves building it apart and copying it in).
  JsonText& next_value() {
    separate();
    return *this;
  }

  // The value through write(JsonText&, const T&) when present, else null.
  template <typename T, typename F>
  JsonText& optional(const std::optional<T>& v, F&& write) {
    if (!v) return null();
    write(*this, *v);
    return *this;
  }

  std::string& out() noexcept { return *out_; }

 private:
  JsonText& signed_integer(std::int64_t v);
  JsonText& unsigned_integer(std::uint64_t v);
  // Writes the comma that separates this value (or key) from the one before it.
  void separate();

  std::string* out_;
  // One entry per open container: whether nothing has been written in it yet.
  std::vector<bool> first_;
  bool after_key_ = false;
};

}  // namespace loomview

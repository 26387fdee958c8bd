#pragma once

// Structured logging on spdlog. Every event has a target (the module, e.g. "loomview_cli"), a level,
// a message and optional key=value fields. Which targets log at which level comes from a filter in
// the directive form "target=level[,target=level...]" (a bare level sets the default), read from
// SPDLOG_LEVEL; a directive applies to every target that starts with its name, the longest wins.

#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace loomview::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

struct Field {
  std::string key;
  std::string value;

  template <typename V>
  Field(std::string_view k, const V& v) : key(k), value(fmt::format("{}", v)) {}
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v) {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
};

using Fields = std::vector<Field>;

inline constexpr std::string_view kDefaultFilter = "loomview=info";

// Parses a filter; unknown levels and empty entries are skipped.
class Filter {
 public:
  explicit Filter(std::string_view directives = kDefaultFilter);
  bool enabled(std::string_view target, Level level) const;

 private:
  struct Directive {
    std::string target;  // empty: the default
    Level level;
  };
  std::vector<Directive> directives_;
};

// Installs the standard-output sink (coloured unless NO_COLOR is set or colour is false) and the
// filter from SPDLOG_LEVEL (default loomview=info). Safe to call more than once.
void init_stdout(bool colour = true);
// The same on standard error, for the launcher, whose standard output carries its page address.
void init_stderr(bool colour = true);
void set_filter(std::string_view directives);
bool enabled(std::string_view target, Level level);

// "message key=value key=value"; values holding spaces, quotes or '=' are quoted.
std::string render(std::string_view message, const Fields& fields);

void write(std::string_view target, Level level, std::string_view message, const Fields& fields = {});

template <typename... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(target, Level::trace)) write(target, Level::trace, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(target, Level::debug)) write(target, Level::debug, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(target, Level::info)) write(target, Level::info, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(target, Level::warn)) write(target, Level::warn, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(target, Level::error)) write(target, Level::error, fmt::format(f, std::forward<A>(a)...));
}

// One logged event, as a test sees it.
struct Record {
  std::string target;
  Level level;
  std::string message;
  Fields fields;
  std::string field(std::string_view key) const;  // empty when absent
};

// While alive, every event (whatever the filter) is also kept in memory. For tests.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Events whose message equals text exactly / contains text.
  std::size_t count(std::string_view message) const;
  std::size_t count_containing(std::string_view text) const;
  bool contains(std::string_view text) const { return count_containing(text) > 0; }

 private:
  friend void write(std::string_view, Level, std::string_view, const Fields&);
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace loomview::log

/*
 * Routes log events through one process-wide state that holds the filter, the spdlog logger and an
 * optional capture. write() gives an event to the capture whatever the filter says, then to the
 * logger if the filter passes it. Logging takes the state's mutex shared; installing a sink,
 * changing the filter and attaching or detaching a capture take it exclusively. Until a sink is
 * installed, events can reach only a capture.
 */
#include "common/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <shared_mutex>

namespace loomview::log {
namespace {

// Compares in lower case, so "WARN" and "Warning" both give warn. An empty result lets the filter
// tell a bare level from a bare target.
std::optional<Level> parse_level(std::string_view s) {
  std::string l(s);
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (l == "trace") return Level::trace;
  if (l == "debug") return Level::debug;
  if (l == "info") return Level::info;
  if (l == "warn" || l == "warning") return Level::warn;
  if (l == "error") return Level::error;
  if (l == "off") return Level::off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: return spdlog::level::off;
  }
  return spdlog::level::info;
}

struct State {
  std::shared_mutex mutex;
  Filter filter{kDefaultFilter};
  std::shared_ptr<spdlog::logger> logger;
  Capture* capture = nullptr;  // guarded by mutex
};

// Never destroyed: detached worker threads (clipboard, file transfer) may still log while the
// process runs its exit handlers.
State& state() {
  static State* s = new State;
  return *s;
}

}  // namespace

Filter::Filter(std::string_view directives) {
  while (!directives.empty()) {
    auto comma = directives.find(',');
    auto item = trim(directives.substr(0, comma));
    // Moves on before any continue below, so a skipped item cannot stall the loop.
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(item)) {
        // The empty target matches every event and, being the shortest, yields to any named match.
        directives_.push_back({"", *lvl});
      } else {
        directives_.push_back({std::string(item), Level::trace});  // a bare target enables all levels
      }
      continue;
    }
    auto lvl = parse_level(trim(item.substr(eq + 1)));
    if (!lvl) continue;
    directives_.push_back({std::string(trim(item.substr(0, eq))), *lvl});
  }
}

// Picks one directive and tests only its level. Under "warn,app=debug" the target "app_ui" matches
// both, the longer "app" wins and debug events pass. The match is a plain text prefix, not bounded
// at a separator. With no match the event is dropped.
bool Filter::enabled(std::string_view target, Level level) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!d.target.empty() && target.substr(0, d.target.size()) != d.target) continue;
    // With >=, the later of two equally long matches wins: "a=info,a=debug" gives debug.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  if (best == nullptr) return false;
  // A directive set to off outranks the real levels, so they fail the comparison. An event at
  // level off needs its own test, since off >= off would pass.
  return level != Level::off && level >= best->level;
}

namespace {

template <typename ColourSink, typename PlainSink>
void install_sink(bool colour) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  const char* no_color_env = std::getenv("NO_COLOR");
  const bool no_color = no_color_env != nullptr && *no_color_env != '\0';
  spdlog::sink_ptr sink;
  if (colour && !no_color) {
    sink = std::make_shared<ColourSink>();
  } else {
    sink = std::make_shared<PlainSink>();
  }
  auto logger = std::make_shared<spdlog::logger>("loomview", sink);
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v", spdlog::pattern_time_type::utc);
  // The filter has already decided by the time the logger is called; a higher level here would
  // drop events it allows.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::warn);
  s.logger = logger;
  const char* env = std::getenv("SPDLOG_LEVEL");
  // Replaces any filter set earlier, so set_filter() has to come after the init call to last.
  s.filter = Filter(env != nullptr && *env != '\0' ? std::string_view(env) : kDefaultFilter);
}

}  // namespace

void init_stdout(bool colour) {
  install_sink<spdlog::sinks::stdout_color_sink_mt, spdlog::sinks::stdout_sink_mt>(colour);
}

void init_stderr(bool colour) {
  install_sink<spdlog::sinks::stderr_color_sink_mt, spdlog::sinks::stderr_sink_mt>(colour);
}

void set_filter(std::string_view directives) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.filter = Filter(directives);
}

bool enabled(std::string_view target, Level level) {
  auto& s = state();
  std::shared_lock lock(s.mutex);
  // While a capture exists everything counts as enabled; otherwise the level templates would skip
  // write() and the capture would miss filtered events.
  return s.capture != nullptr || s.filter.enabled(target, level);
}

std::string render(std::string_view message, const Fields& fields) {
  std::string out(message);
  for (const auto& f : fields) {
    out += ' ';
    out += f.key;
    out += '=';
    const bool quote = f.value.empty() || f.value.find_first_of(" \"=\t\n") != std::string::npos;
    if (!quote) {
      out += f.value;
      continue;
    }
    out += '"';
    for (char c : f.value) {
      // Backslashes are doubled only inside quotes: a value of a\b without other special
      // characters was already written as it is.
      if (c == '"' || c == '\\') out += '\\';
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out += c;
    }
    out += '"';
  }
  return out;
}

void write(std::string_view target, Level level, std::string_view message, const Fields& fields) {
  auto& s = state();
  std::shared_lock lock(s.mutex);
  if (s.capture != nullptr) {
    // Several threads may hold the shared lock at once, so the record list needs the capture's own
    // mutex.
    std::lock_guard cap(s.capture->mutex_);
    s.capture->records_.push_back(Record{std::string(target), level, std::string(message), fields});
  }
  if (s.logger && s.filter.enabled(target, level)) {
    // The rendered text goes in as an argument, not as the format, so braces in it are printed
    // literally.
    s.logger->log(to_spd(level), "{}: {}", target, render(message, fields));
  }
}

std::string Record::field(std::string_view key) const {
  for (const auto& f : fields) {
    if (f.key == key) return f.value;
  }
  return {};
}

Capture::Capture() {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.capture = this;
}

// The exclusive lock waits for write() calls in progress, so none still uses this capture once it
// is detached. The comparison leaves a capture attached later in place.
Capture::~Capture() {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  if (s.capture == this) s.capture = nullptr;
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::size_t Capture::count(std::string_view message) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(records_.begin(), records_.end(), [&](const Record& r) { return r.message == message; }));
}

std::size_t Capture::count_containing(std::string_view text) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), [&](const Record& r) {
    return r.message.find(text) != std::string::npos;
  }));
}

}  // namespace loomview::log

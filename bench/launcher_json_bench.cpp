// The launcher state document with 5,000 saved devices and 5,000 history rows: our writer beside
// nlohmann's dump() of the same document, and our reading of its two lists (the strict reader and
// the record readers) beside nlohmann's DOM parse() of the same text.

#include "bench/bench_support.h"
#include "launcher/records_json.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

namespace {

using namespace loomview;
using namespace loomview::launcher;

// One launcher state and its JSON text are built once and shared by four benchmarks, two that
// write and two that read. Both are function-local statics made on first use, and the text comes
// from our own writer, so dump() and the two readers all start from what that writer produced.
// main then looks the figures up by benchmark name and sets write against dump and read against
// parse. The limits are only printed; a missed one does not change the exit code.
constexpr int kDevices = 5000;
constexpr int kHistory = 5000;

store::DeviceId remote_id(int i) { return store::parse_device_id(std::to_string(100'000'000 + i * 7919)); }

const LauncherState& state() {
  static const LauncherState s = [] {
    LauncherState st;
    const store::Timestamp t = store::parse_timestamp("2026-03-04T05:06:07.25Z");
    for (int i = 0; i < kDevices; ++i) {
      store::SavedDevice d{.device_id = remote_id(i)};
      // The two escaped bytes are one accented letter in UTF-8, so the writers and readers also
      // meet text outside ASCII.
      d.display_name = "Workstation " + std::to_string(i) + " caf\xc3\xa9";
      // Every third device has notes with a newline, quotes and a tab, which JSON has to escape;
      // the others have empty notes.
      d.notes = i % 3 == 0 ? "line one\nline \"two\"\ttab" : "";
      d.created_at = t;
      d.updated_at = t;
      // Odd devices leave these optional fields unset, so the document covers both the present and
      // the absent case.
      if (i % 2 == 0) {
        d.last_connected_at = t;
        d.last_disconnected_at = t;
        d.last_session_duration_seconds = 3600 + i;
      }
      d.latest_comment = "fixed the printer";
      d.total_connection_count = static_cast<std::uint64_t>(i);
      st.devices.push_back(std::move(d));
    }
    for (int i = 0; i < kHistory; ++i) {
      // With equal counts each device gets exactly one row. The modulo keeps the ids within the
      // saved devices if kHistory is raised above kDevices.
      store::History h{.device_id = remote_id(i % kDevices)};
      h.comment_pending = i % 5 == 0;
      h.history_id = store::generate_device_id().text();
      h.account_name = "Ann Example";
      h.account_email = "ann@example.org";
      h.connected_at = t;
      h.disconnected_at = t;
      h.duration_seconds = 60 + i;
      h.comment = i % 4 == 0 ? "updated drivers; rebooted twice" : "";
      h.direction = i % 2 == 0 ? store::Direction::outgoing : store::Direction::incoming;
      h.status = store::Status::completed;
      h.disconnect_reason = "session_closed";
      st.history.push_back(std::move(h));
    }
    st.status = "Ready";
    st.identity = "123-456-789";
    return st;
  }();
  return s;
}

const std::string& document() {
  static const std::string text = [] {
    std::string out;
    serialize_launcher_state(state(), out);
    return out;
  }();
  return text;
}

void BM_Write(benchmark::State& s) {
  for (auto _ : s) {
    // A new string for each pass makes the writer pay for growing its buffer, as dump() does when
    // it returns a new string.
    std::string out;
    serialize_launcher_state(state(), out);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_Dump(benchmark::State& s) {
  // ordered_json keeps the members in the order of the text, so dump() writes them in the same
  // order as our writer. This parse stays outside the timed loop.
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(document());
  for (auto _ : s) {
    std::string out = doc.dump();
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_Read(benchmark::State& s) {
  for (auto _ : s) {
    const JsonValue value = parse_json(document());
    const JsonView doc(value);
    std::vector<store::SavedDevice> devices;
    std::vector<store::History> history;
    // parse_json has already read the whole text by now; just the two lists are turned into
    // records, and other members are passed over.
    for (const auto& m : value.as_object()) {
      if (m.key == "devices") {
        devices = doc.child("devices", m.value).list([](const JsonView& v) { return store::deserialize_saved_device(v); });
      } else if (m.key == "history") {
        history = store::deserialize_history_list(doc.child("history", m.value));
      }
    }
    // A wrong count marks the benchmark as failed, so a reader that drops records cannot report a
    // good time.
    if (devices.size() != kDevices || history.size() != kHistory) s.SkipWithError("lists lost");
    benchmark::DoNotOptimize(devices.data());
    benchmark::DoNotOptimize(history.data());
  }
}

void BM_Parse(benchmark::State& s) {
  for (auto _ : s) {
    // The document is declared inside the loop, so each pass also pays for destroying it, as
    // BM_Read does for its value and lists.
    nlohmann::json doc = nlohmann::json::parse(document());
    benchmark::DoNotOptimize(&doc);
  }
}

// Repetitions(5) appends "/repeats:5" to the reported name. main looks the results up under that
// spelling, so a change of the count here must be made there too.
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_Dump)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond)->Repetitions(5);

// A value equal to the limit passes. With a dump of 10 ms the write limit is 12 ms: 11.5 prints ok
// and 12.5 prints OVER.
const char* verdict(double value, double limit) { return value <= limit ? "ok" : "OVER"; }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  loomview::bench::Collector c;
  benchmark::RunSpecifiedBenchmarks(&c);
  benchmark::Shutdown();
  const double write = c.get("BM_Write/repeats:5");
  const double dump = c.get("BM_Dump/repeats:5");
  const double read = c.get("BM_Read/repeats:5");
  const double parse = c.get("BM_Parse/repeats:5");
  std::printf("\nlauncher_json devices=%d history=%d write_ms=%.3f dump_ms=%.3f read_ms=%.3f parse_ms=%.3f bytes=%zu\n",
              kDevices, kHistory, write, dump, read, parse, document().size());
  std::printf("launcher_json limits write<=%.3f(%s) read<=%.3f(%s)\n", 1.2 * dump, verdict(write, 1.2 * dump),
              1.5 * parse, verdict(read, 1.5 * parse));
  return 0;
}

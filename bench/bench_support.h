#pragma once

// Pieces the benchmark programs share: a screen-packet message of a given size, and a reporter that
// keeps each case's time for the summary lines printed after the table.

#include "proto/session_message.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace loomview::bench {

// A full-screen packet whose data field holds `bytes` bytes of a repeating pattern.
inline proto::SessionMessage packet_of(std::size_t bytes) {
  proto::VideoPacket p;
  p.set_codec(4);
  p.set_frame_id(1);
  p.set_screen_width(1920);
  p.set_screen_height(1080);
  auto* r = p.add_dirty_rects();
  r->set_width(1920);
  r->set_height(1080);
  std::string data(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>(i * 31);
  p.set_data(std::move(data));
  return proto::wrap_video_packet(std::move(p));
}

// Keeps each case's real time per iteration in milliseconds, by name, for the summary.
class Collector : public benchmark::ConsoleReporter {
 public:
  Collector() : ConsoleReporter(OO_None) {}  // plain text: the output usually goes to a log
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // With repetitions, the median stands for the case; it comes after the single runs.
      if (run.error_occurred || (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")) continue;
      ms[run.run_name.str()] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e3;
    }
  }
  double get(const std::string& name) const {
    const auto it = ms.find(name);
    return it == ms.end() ? NAN : it->second;
  }
  std::map<std::string, double> ms;
};

}  // namespace loomview::bench

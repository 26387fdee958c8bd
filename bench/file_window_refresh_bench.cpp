// The File Transfer window's refresh with 100,000 entries in each pane (offscreen): a tick that
// finds nothing new beside a deep copy of both panes' entries, and a rebuild of both lists beside
// filling a QTreeWidget with the same rows.

#include "file_window/qt/file_window_qt.h"
#include "file_window/file_manager_client.h"
#include "file_window/file_window_model.h"
#include "tests/support/fake_file_service/fake_file_service.h"

#include <QApplication>
#include <QTreeWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

using namespace loomview;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kEntries = 100000;

// Returns the shortest round in microseconds. Other load on the machine can only lengthen a round,
// so the minimum is the steadiest figure. The huge start value makes the first round always
// replace it.
double best_of(int rounds, const std::function<void()>& work) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return best;
}

// Makes entries with distinct names, sizes and times; the flag is set on every fiftieth, 2,000 of
// the 100,000. The list is shared and const, so handing it to a pane copies a pointer, not the
// entries.
file_window::EntryList big_list(const char* prefix) {
  std::vector<file_window::Entry> entries;
  entries.reserve(kEntries);
  for (std::size_t i = 0; i < kEntries; ++i) {
    entries.push_back({std::string(prefix) + std::to_string(i) + ".txt", i * 37, i % 50 == 0, 1700000000 + i});
  }
  return std::make_shared<const std::vector<file_window::Entry>>(std::move(entries));
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the QApplication, which picks its platform plugin when it is constructed.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  file_window::init_file_manager_client();
  QApplication app(argc, argv);
  testing::FakeFileService fake;
  auto engine = file_window::start_transfer_worker(file_window::parse_file_session_url(fake.session_url()));
  file_window::qt::FileWindow window(engine);
  window.resize(1240, 800);
  window.show();
  // Lets the window reach its ready state first, so that start-up work stays out of the timings.
  // The loop gives up after 2,000 rounds.
  for (int i = 0; i < 2000 && !window.ready_reported(); ++i) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    window.refresh();
  }

  const file_window::EntryList lists[2] = {big_list("local-"), big_list("remote-")};
  // Puts the prepared lists into both panes and raises their generations, which marks the contents
  // as new. The lock is needed because the engine's state is shared with its worker.
  auto bump = [&] {
    std::lock_guard lock(engine.state->mutex);
    for (std::size_t p = 0; p < 2; ++p) {
      engine.state->state.panes[p].entries = lists[p];
      engine.state->state.panes[p].generation += 1;
    }
  };

  // Each round bumps first; otherwise only the first refresh would have new lists to show.
  const double rebuild_us = best_of(3, [&] {
    bump();
    window.refresh();
  });
  // Runs after the rebuild rounds with no bump between, so the window has already taken in these
  // generations.
  const double tick_us = best_of(20, [&] { window.refresh(); });
  // Collects sizes so the copies and the filled tree have a visible use; main returns 1 if it
  // stays 0.
  std::size_t sink = 0;
  const double copy_us = best_of(20, [&] {
    for (const auto& list : lists) {
      std::vector<file_window::Entry> copy(*list);
      sink += copy.size();
    }
  });
  // Building and destroying the tree both fall inside the single timed round. The tree owns the
  // items once they are added and deletes them with itself.
  const double fill_us = best_of(1, [&] {
    QTreeWidget tree;
    tree.setColumnCount(5);
    tree.setUniformRowHeights(true);
    QList<QTreeWidgetItem*> items;
    items.reserve(static_cast<qsizetype>(2 * kEntries));
    for (const auto& list : lists) {
      for (const auto& e : *list) {
        items.append(new QTreeWidgetItem(QStringList{
            QString(), QString::fromStdString(e.name), QString::fromStdString(file_window::format_modified_time(e.modified)),
            QString::fromStdString(file_window::entry_type_text(e)), QString::fromStdString(file_window::entry_size_text(e))}));
      }
    }
    tree.addTopLevelItems(items);
    sink += static_cast<std::size_t>(tree.topLevelItemCount());
  });

  std::printf("file_window entries=%zu tick_unchanged_us=%.1f deep_copy_us=%.1f rebuild_ms=%.2f widget_fill_ms=%.2f\n",
              kEntries, tick_us, copy_us, rebuild_us / 1000.0, fill_us / 1000.0);
  // Everything is measured in microseconds, so dividing by 10,000 gives a tenth of the time in
  // milliseconds: a fill of 500,000 us sets a rebuild limit of 50.00 ms. A missed limit is only
  // printed and doesn't change the exit code.
  std::printf("limits: tick_unchanged_us <= 0.1 x deep_copy_us (%.1f) %s; rebuild_ms <= 0.1 x widget_fill_ms (%.2f) %s\n",
              copy_us * 0.1, tick_us <= copy_us * 0.1 ? "met" : "NOT met", fill_us / 10000.0,
              rebuild_us / 1000.0 <= fill_us / 10000.0 ? "met" : "NOT met");
  return sink == 0 ? 1 : 0;
}

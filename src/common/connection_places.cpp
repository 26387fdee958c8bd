/*
 * Keeps a bounded map of numbered entries in a Core that every Place shares, so a Place may
 * outlive the object that gave it out. A Place knows its entry only by id and looks it up on each
 * call, doing nothing when take() has already given it away.
 */
#include "common/connection_places.h"

namespace loomview {

ConnectionPlaces::ConnectionPlaces(std::size_t limit) : core_(std::make_shared<Core>()) { core_->limit = limit; }

ConnectionPlaces::Place::~Place() {
  std::function<void()> released;  // destroyed after the lock: it may hold the connection
  std::lock_guard lock(core_->mutex);
  if (auto it = core_->entries.find(id_); it != core_->entries.end()) {
    released = std::move(it->second.shed);
    core_->entries.erase(it);
  }
}

void ConnectionPlaces::Place::awaiting_head(bool waiting) {
  std::lock_guard lock(core_->mutex);
  if (auto it = core_->entries.find(id_); it != core_->entries.end()) it->second.awaiting_head = waiting;
}

void ConnectionPlaces::Place::trusted() {
  std::lock_guard lock(core_->mutex);
  if (auto it = core_->entries.find(id_); it != core_->entries.end()) it->second.trusted = true;
}

std::unique_ptr<ConnectionPlaces::Place> ConnectionPlaces::take(std::function<void()> shed) {
  // Declared before the lock so that it is destroyed after it: if the callback's captures drop a
  // Place, ~Place locks this same mutex.
  std::function<void()> released;
  std::lock_guard lock(core_->mutex);
  auto& entries = core_->entries;
  if (entries.size() >= core_->limit) {
    auto victim = entries.begin();
    while (victim != entries.end() && (!victim->second.awaiting_head || victim->second.trusted)) ++victim;
    // Also the outcome for a limit of 0, where there is no entry to shed.
    if (victim == entries.end()) return nullptr;
    released = std::move(victim->second.shed);
    entries.erase(victim);
    if (released) released();
  }
  // Ids are not reused, so a Place that was shed cannot touch its successor's entry.
  const std::uint64_t id = core_->next_id++;
  entries.emplace(id, Entry{std::move(shed)});
  return std::unique_ptr<Place>(new Place(core_, id));
}

std::size_t ConnectionPlaces::held() const {
  std::lock_guard lock(core_->mutex);
  return core_->entries.size();
}

}  // namespace loomview

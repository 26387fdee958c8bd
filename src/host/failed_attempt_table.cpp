/*
 * Decides whether a peer's next password attempt may run, has to wait or is locked out. An
 * admitted attempt takes a place in flight, and its Reservation gives that place back through
 * end_reservation, which also wakes those waiting and updates the failures. A map holds the
 * entries, while two lists of map iterators keep the addresses with failures in order of age, so
 * eviction only looks at the front. The private helpers expect the mutex to be held by their
 * caller.
 */
#include "host/failed_attempt_table.h"

#include <utility>

namespace loomview::host {

// Emptying the source leaves one owner, so an attempt is ended once.
FailedAttemptTable::Reservation::Reservation(Reservation&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), peer_(std::move(other.peer_)) {}

FailedAttemptTable::Reservation& FailedAttemptTable::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    // The attempt being overwritten ends undecided first; otherwise its place in flight would
    // never be given back.
    if (table_) table_->end_reservation(peer_, std::nullopt);
    table_ = std::exchange(other.table_, nullptr);
    peer_ = std::move(other.peer_);
  }
  return *this;
}

FailedAttemptTable::Reservation::~Reservation() {
  if (table_) table_->end_reservation(peer_, std::nullopt);
}

void FailedAttemptTable::Reservation::failed() {
  // Clearing the pointer first turns a later call or the destructor into a no-op.
  if (auto* table = std::exchange(table_, nullptr)) table->end_reservation(peer_, false);
}

void FailedAttemptTable::Reservation::succeeded() {
  if (auto* table = std::exchange(table_, nullptr)) table->end_reservation(peer_, true);
}

FailedAttemptTable::Admission FailedAttemptTable::admit(const std::string& peer) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(peer);
  if (it != entries_.end()) {
    if (auto left = locked_seconds(it)) return {left, {}};
    // locked_seconds may have forgotten an expired lockout, and with it the entry.
    it = entries_.find(peer);
  }
  if (it != entries_.end()) {
    auto& slot = it->second;
    // One failure and two attempts in flight make 3, so the next attempt waits. Failures alone are
    // below the threshold here, since a lockout was either returned or cleared above, so at least
    // one attempt is in flight to fire the one-shot.
    if (slot.entry.count + slot.entry.in_flight >= kThreshold) {
      if (!slot.waiting) slot.waiting.emplace();
      return {std::nullopt, {}, slot.waiting};
    }
  } else {
    it = find_or_insert(peer);
  }
  ++it->second.entry.in_flight;
  return {std::nullopt, Reservation(this, peer)};
}

std::optional<std::uint64_t> FailedAttemptTable::check_lockout(const std::string& peer) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(peer);
  if (it == entries_.end()) return std::nullopt;
  return locked_seconds(it);
}

void FailedAttemptTable::record_failed_attempt(const std::string& peer) {
  std::lock_guard lock(mutex_);
  fail(find_or_insert(peer));
}

void FailedAttemptTable::clear_failed_attempts(const std::string& peer) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(peer);
  if (it != entries_.end()) forget_failures(it);
}

std::size_t FailedAttemptTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::optional<std::uint64_t> FailedAttemptTable::locked_seconds(Entries::iterator it) {
  const auto& e = it->second.entry;
  if (e.count < kThreshold) return std::nullopt;
  const auto elapsed = clock_.steady_now() - e.last_failure;
  if (elapsed < kLockoutDuration) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(kLockoutDuration - elapsed).count();
    // The cast drops fractions: 29.9 s left gives 29, and 0.4 s gives 0, which is raised to 1
    // because the address is still locked.
    return left > 0 ? static_cast<std::uint64_t>(left) : 1u;
  }
  forget_failures(it);
  return std::nullopt;
}

FailedAttemptTable::Entries::iterator FailedAttemptTable::find_or_insert(const std::string& peer) {
  auto it = entries_.find(peer);
  if (it != entries_.end()) return it;
  if (entries_.size() >= kMaxEntries) make_room();
  return entries_.emplace(peer, Slot{}).first;
}

void FailedAttemptTable::fail(Entries::iterator it) {
  auto& e = it->second.entry;
  // Stops at the maximum, since wrapping to 0 would lift the lockout.
  if (e.count < UINT32_MAX) ++e.count;
  e.last_failure = clock_.steady_now();
  requeue(it);
}

void FailedAttemptTable::forget_failures(Entries::iterator it) {
  // Must come before the erase, which would leave a dangling map iterator in the queue.
  unqueue(it);
  if (it->second.entry.in_flight == 0) {
    entries_.erase(it);
  } else {
    // The entry stays because open reservations still have to find it to lower in_flight.
    it->second.entry.count = 0;
  }
}

// The steady clock never goes back, so appending keeps each queue ordered by last failure.
void FailedAttemptTable::requeue(Entries::iterator it) {
  unqueue(it);
  auto& slot = it->second;
  if (slot.entry.count == 0) return;
  Queue& queue = slot.entry.count < kThreshold ? counting_ : locked_;
  slot.order = slot.entry.count < kThreshold ? Order::Counting : Order::Locked;
  // List iterators survive changes to other elements, so the stored position allows removal
  // without a search.
  slot.position = queue.insert(queue.end(), it);
}

void FailedAttemptTable::unqueue(Entries::iterator it) {
  auto& slot = it->second;
  if (slot.order == Order::Counting) counting_.erase(slot.position);
  if (slot.order == Order::Locked) locked_.erase(slot.position);
  slot.order = Order::None;
}

// Addresses with only attempts in flight are never dropped (their number is bounded by the
// connections waiting to authenticate); with nothing else left the table grows past its bound.
void FailedAttemptTable::make_room() {
  // The front has the oldest last failure, so if it has not expired, no other lockout has.
  const bool expired_first =
      !locked_.empty() && clock_.steady_now() - locked_.front()->second.entry.last_failure >= kLockoutDuration;
  if (expired_first) {
    forget_failures(locked_.front());
  } else if (!counting_.empty()) {
    forget_failures(counting_.front());
  } else if (!locked_.empty()) {
    forget_failures(locked_.front());
  }
}

void FailedAttemptTable::end_reservation(const std::string& peer, std::optional<bool> succeeded) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(peer);
  if (it == entries_.end()) return;  // cannot happen: an entry in flight is never erased
  auto& e = it->second.entry;
  if (e.in_flight > 0) --e.in_flight;
  // Whoever waits asks again: the attempt's place is free, or the address is now locked.
  if (auto waiting = std::exchange(it->second.waiting, std::nullopt)) waiting->fire();
  // An empty optional equals neither true nor false. An attempt dropped undecided therefore leaves
  // a count of 2 as it is, while with a count of 0 the entry goes once nothing else is in flight.
  if (succeeded == false) {
    fail(it);
  } else if (succeeded == true || e.count == 0) {
    forget_failures(it);
  }
}

}  // namespace loomview::host

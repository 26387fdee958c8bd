#pragma once

// Failed authentications per peer address. Three failures lock the address out until 30 s have
// passed since the last one; below three, failures never expire. One table per listener, shared by
// its connections; every operation takes the table's own short lock, never held across a wait.
//
// Attempts admitted to the password check but not yet decided ("in flight") bound how many guesses
// an address may have running at once: failures plus attempts in flight never pass the threshold,
// so that connections side by side cannot all reach the password hash before the first of them has
// failed. An attempt beyond that waits for one in flight to end; only recorded failures lock an
// address out. The table holds at most kMaxEntries addresses with failures.

#include "common/clock.h"
#include "common/one_shot.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace loomview::host {

struct FailedAttemptEntry {
  std::uint32_t count = 0;
  std::chrono::steady_clock::time_point last_failure;
  std::uint32_t in_flight = 0;  // attempts admitted and not yet decided
};

class FailedAttemptTable {
 public:
  static constexpr std::chrono::seconds kLockoutDuration{30};
  static constexpr std::uint32_t kThreshold = 3;
  // Beyond this many addresses, expired lockouts go first, then the address whose last failure
  // is oldest among those not locked, and a live lockout only when nothing else is left.
  static constexpr std::size_t kMaxEntries = 10'000;

  // One admitted attempt. Ends as a failure, a success, or, when dropped undecided (time-out,
  // closed connection), without counting. The table must outlive it.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation();

    explicit operator bool() const { return table_ != nullptr; }
    // Counts a failure for the address (moving the start of its lockout period).
    void failed();
    // Clears the address's failures.
    void succeeded();

   private:
    friend class FailedAttemptTable;
    Reservation(FailedAttemptTable* table, std::string peer) : table_(table), peer_(std::move(peer)) {}
    FailedAttemptTable* table_ = nullptr;
    std::string peer_;
  };

  struct Admission {
    // Whole seconds of the lockout the peer gets instead of a password check; none when admitted.
    std::optional<std::uint64_t> locked_out;
    Reservation reservation;  // held when admitted
    // Neither: attempts in flight take up the allowance; fires when one of them ends, after which
    // the attempt asks again.
    std::optional<OneShot> busy;
  };

  explicit FailedAttemptTable(const Clock& clock = system_clock()) : clock_(clock) {}
  FailedAttemptTable(const FailedAttemptTable&) = delete;
  FailedAttemptTable& operator=(const FailedAttemptTable&) = delete;

  // An attempt that is about to check a password. A locked address gets its seconds left as
  // check_lockout gives them; an address whose failures plus attempts in flight reach the threshold
  // is told to wait (busy). Otherwise the attempt is admitted and held in flight until its
  // reservation ends.
  Admission admit(const std::string& peer);

  // Whole seconds left of the peer's lockout (at least 1), or none. An expired lockout is removed,
  // so the next failure counts from one again.
  std::optional<std::uint64_t> check_lockout(const std::string& peer);
  void record_failed_attempt(const std::string& peer);
  void clear_failed_attempts(const std::string& peer);

  // Addresses held (with failures or attempts in flight).
  std::size_t size() const;

 private:
  enum class Order { None, Counting, Locked };
  struct Slot;
  using Entries = std::map<std::string, Slot>;
  using Queue = std::list<Entries::iterator>;
  struct Slot {
    FailedAttemptEntry entry;
    Order order = Order::None;
    Queue::iterator position;
    std::optional<OneShot> waiting;  // handed to attempts told to wait; fired when one in flight ends
  };

  std::optional<std::uint64_t> locked_seconds(Entries::iterator it);
  Entries::iterator find_or_insert(const std::string& peer);
  void fail(Entries::iterator it);
  void forget_failures(Entries::iterator it);  // erases the entry unless attempts are in flight
  void requeue(Entries::iterator it);
  void unqueue(Entries::iterator it);
  void make_room();
  void end_reservation(const std::string& peer, std::optional<bool> succeeded);

  const Clock& clock_;
  mutable std::mutex mutex_;  // guards everything below
  Entries entries_;
  // Addresses with failures, oldest last failure first: below the threshold, and at or above it.
  Queue counting_;
  Queue locked_;
};

}  // namespace loomview::host

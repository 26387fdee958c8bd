#pragma once

// The connection places of a local HTTP server, which every local user can reach. When all are
// taken, a new connection takes the place of the oldest one that is waiting for a whole request
// head and has never presented the right token; a connection that has, or whose request is being
// answered, is never shed. With none to shed, the new connection is refused. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace loomview {

class ConnectionPlaces {
  struct Core;

 public:
  explicit ConnectionPlaces(std::size_t limit);

  // One connection's place; dropping it gives the place back (unless it was taken over).
  class Place {
   public:
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();
    // While true (from the start), the connection waits for a whole request head.
    void awaiting_head(bool waiting);
    // The connection presented the right token: it is never shed from now on.
    void trusted();

   private:
    friend class ConnectionPlaces;
    Place(std::shared_ptr<Core> core, std::uint64_t id) : core_(std::move(core)), id_(id) {}
    std::shared_ptr<Core> core_;
    std::uint64_t id_;
  };

  // A place, or none. `shed` is called for the connection whose place the new one takes, under
  // the places' lock: it must only hand the closing on (post it to the connection's executor).
  std::unique_ptr<Place> take(std::function<void()> shed);
  std::size_t held() const;

 private:
  struct Entry {
    std::function<void()> shed;
    bool awaiting_head = true;
    bool trusted = false;
  };
  struct Core {
    std::size_t limit;
    mutable std::mutex mutex;  // guards the entries
    std::map<std::uint64_t, Entry> entries;  // by arrival: the oldest first
    std::uint64_t next_id = 0;
  };
  std::shared_ptr<Core> core_;
};

}  // namespace loomview

/*
 * Tests the tracking of outgoing sessions against a real store in a temporary directory and a
 * signaling double that records requests. The first tests take the pieces alone: outcome mapping,
 * the lease slot, closing a row and the elapsed time. The TrackedSession tests then run the start
 * hook and finish together, in order, in reverse order and overlapping. Whether a lease is held is
 * judged by whether its file exists, and whether an event was sent by the requests the double has
 * seen.
 */
#include "routes/connection_tracking.h"

#include "store/library.h"
#include "tests/support/error_of.h"
#include "tests/support/signaling_double/signaling_double.h"
#include "tests/support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace loomview::routes {
namespace {

using testing::error_message_of;
using testing::TempDir;

namespace fs = std::filesystem;

const store::DeviceId& peer() {
  static const store::DeviceId id = store::parse_device_id(std::string_view("123456789"));
  return id;
}

TEST(ConnectionTracking, Outcomes) {
  EXPECT_EQ(decide_outcome(false, false), SessionOutcome::closed);
  EXPECT_EQ(decide_outcome(false, true), SessionOutcome::error);
  // The stop signal wins over the error text it brings along.
  EXPECT_EQ(decide_outcome(true, true), SessionOutcome::interrupted);
  EXPECT_EQ(outcome_text(SessionOutcome::closed), "session_closed");
  EXPECT_EQ(outcome_text(SessionOutcome::interrupted), "session_interrupted");
  EXPECT_EQ(outcome_text(SessionOutcome::error), "session_error");
  EXPECT_EQ(outcome_status(SessionOutcome::closed), store::Status::completed);
  EXPECT_EQ(outcome_status(SessionOutcome::interrupted), store::Status::interrupted);
  EXPECT_EQ(outcome_status(SessionOutcome::error), store::Status::failed);
  EXPECT_EQ(static_cast<int>(SessionOutcome::error), 3);
}

TEST(ConnectionTracking, TheSlotCarriesOneLeaseAndTheLastHolderDropsAnyLeft) {
  TempDir dir;
  const auto local = store::new_local_store(dir.path());
  auto slot = std::make_shared<LeaseSlot>();
  SessionLeaseJob job{local, peer(), "", "", slot};
  // Runs on a thread of its own because the slot is filled on one thread and emptied on another.
  // The job has no established event, so no signaling server is needed. The thread's copy of the
  // job is gone after the join, which matters for the holder count further down.
  std::thread([job] { write_session_lease(job); }).join();
  const auto first = store::list_history(local, peer()).at(0);
  const auto first_lease = store::lease_path(local, store::parse_device_id(first.history_id));
  EXPECT_TRUE(fs::exists(first_lease));

  write_session_lease(job);  // a second fill drops the older lease
  EXPECT_FALSE(fs::exists(first_lease));
  auto held = slot->take();
  ASSERT_TRUE(held.has_value());
  EXPECT_NE(held->lease.history().history_id, first.history_id);
  EXPECT_FALSE(slot->take().has_value());

  // The path is read first because the next line moves the lease back into the slot.
  const auto second_lease = held->lease.path();
  slot->store(std::move(held->lease));
  slot.reset();  // the job still holds the slot
  // With slot reset, job is the last holder. Moving it into a local of the next block destroys the
  // slot at the closing brace, and the lease file must disappear with it.
  EXPECT_TRUE(fs::exists(second_lease));
  { const SessionLeaseJob gone = std::move(job); }
  EXPECT_FALSE(fs::exists(second_lease));

  // A failing start leaves the slot as it was.
  auto empty = std::make_shared<LeaseSlot>();
  // A name of 257 characters makes begin_session_record throw, so write_session_lease never gets
  // as far as storing a lease.
  const SessionLeaseJob bad{local, peer(), std::string(257, 'n'), "", empty};
  EXPECT_EQ(error_message_of([&] { write_session_lease(bad); }), store::kAccountNameTooLong);
  EXPECT_FALSE(empty->take().has_value());
}

TEST(ConnectionTracking, FinishClosesTheRowThenDropsTheLease) {
  TempDir dir;
  const auto local = store::new_local_store(dir.path());
  auto lease = store::begin_session_record(local, peer(), store::Direction::outgoing, "", "");
  const auto path = lease.path();
  const auto row = finish_tracked_session(local, std::move(lease), 42, store::Status::completed, "session_closed");
  EXPECT_EQ(row.status, store::Status::completed);
  EXPECT_EQ(row.disconnect_reason, "session_closed");
  EXPECT_EQ(row.duration_seconds, 42u);
  EXPECT_TRUE(row.disconnected_at.has_value());
  EXPECT_FALSE(fs::exists(path));

  // A failed finalize still drops the lease, and the row stays active for the next recovery.
  auto second = store::begin_session_record(local, peer(), store::Direction::outgoing, "", "");
  // The id and path are saved now because the lease is moved into the call that is expected to
  // fail.
  const auto second_id = second.history().history_id;
  const auto second_path = second.path();
  EXPECT_EQ(error_message_of([&] {
              // A reason of 4097 characters makes the finalize step throw before the explicit
              // drop. The lease is released all the same, because finish_tracked_session owns it
              // as a by-value parameter that is destroyed during unwinding.
              finish_tracked_session(local, std::move(second), 1, store::Status::failed, std::string(4097, 'r'));
            }),
            store::kReasonTooLong);
  EXPECT_FALSE(fs::exists(second_path));
  // With its lease gone, the row left active counts as a dead session, so recovery marks it
  // interrupted.
  store::recover_interrupted_sessions(local);
  for (const auto& listed : store::list_history(local, peer())) {
    if (listed.history_id == second_id) EXPECT_EQ(listed.status, store::Status::interrupted);
  }

  // A lease whose row is not in the database.
  auto third = store::begin_session_record(local, peer(), store::Direction::outgoing, "", "");
  {
    // The inner scope ends this database handle before finish_tracked_session works on the same
    // store.
    auto db = store::open_local_database(local);
    db.exec("DELETE FROM history");
  }
  EXPECT_EQ(error_message_of([&] {
              finish_tracked_session(local, std::move(third), 1, store::Status::completed, "session_closed");
            }),
            "Session history not found");
}

TEST(ConnectionTracking, ElapsedSecondsNeverGoBelowZero) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(elapsed_seconds(now + std::chrono::hours(1)), 0u);
  // 2500 ms is cut to 2 whole seconds. The check is a lower bound because a slow run may add more
  // time between the two clock reads.
  EXPECT_GE(elapsed_seconds(now - std::chrono::milliseconds(2500)), 2u);
}

// Counts requests by path and by the quoted word in the body, so an event of another kind sent to
// the same path is not counted.
std::size_t established_posts(const testing::SignalingDouble& server) {
  std::size_t n = 0;
  for (const auto& r : server.requests()) {
    if (r.target == "/api/connections/event" && r.body.find("\"established\"") != std::string::npos) ++n;
  }
  return n;
}

// Runs finish to its end on a private io_context. run returns once the coroutine is done, so get
// has its result ready, and would rethrow an exception that escaped finish.
std::optional<store::History> finish_on_io(TrackedSession& tracked, bool stopped, bool failed) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, tracked.finish(stopped, failed), boost::asio::use_future);
  io.run();
  return f.get();
}

// The order of members matters: local is built from dir, and dir, declared first, is destroyed
// last, after the store and server that were set up beside it.
struct TrackingRig {
  TempDir dir;
  store::LocalStore local = store::new_local_store(dir.path());
  testing::SignalingDouble server;

  TrackedSession tracked(std::string session_id, std::string account = "Ann") {
    SessionLeaseJob job{local, peer(), std::move(account), "ann@example.test", std::make_shared<LeaseSlot>(),
                        std::nullopt};
    // An empty session id leaves established unset, which is how a test asks for a session with a
    // row and lease but no event.
    if (!session_id.empty()) {
      signaling::SignalingClient client;
      client.address = server.origin();
      client.token = std::string(64, 'a');
      job.established = ConnectionEventJob{client, std::move(session_id)};
    }
    return TrackedSession(std::move(job));
  }
};

TEST(TrackedSession, EachOutcomeClosesTheRowAfterOneEstablishedEvent) {
  struct Case {
    bool stopped, failed;
    store::Status status;
    std::string reason;
  };
  // The interrupted case sets failed as well, since a stopped session also brings an error;
  // stopped must win.
  for (const Case& c : {Case{false, false, store::Status::completed, "session_closed"},
                        Case{true, true, store::Status::interrupted, "session_interrupted"},
                        Case{false, true, store::Status::failed, "session_error"}}) {
    TrackingRig rig;
    auto tracked = rig.tracked("sess-1");
    // Joining the hook first means the row is written and the event sent before anything is
    // checked, so the row must be active here and closed only by finish.
    std::thread(tracked.start_hook()).join();
    EXPECT_EQ(store::list_history(rig.local, peer()).at(0).status, store::Status::active);
    const auto row = finish_on_io(tracked, c.stopped, c.failed);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->status, c.status);
    EXPECT_EQ(row->disconnect_reason, c.reason);
    EXPECT_EQ(established_posts(rig.server), 1u);
    EXPECT_FALSE(finish_on_io(tracked, false, false).has_value());  // taken once
  }
}

TEST(TrackedSession, NothingIsRecordedWithoutAuthenticationOrARow) {
  {
    // Refused at authentication: the hook never ran.
    TrackingRig rig;
    auto tracked = rig.tracked("sess-1");
    // This finish finds no hook started, so it returns without waiting, but it marks the session
    // closed. That mark is what makes the late hook below return before writing a row.
    EXPECT_FALSE(finish_on_io(tracked, false, true).has_value());
    EXPECT_TRUE(store::list_history(rig.local, peer()).empty());
    EXPECT_EQ(established_posts(rig.server), 0u);
    tracked.start_hook()();  // too late: begins nothing
    EXPECT_TRUE(store::list_history(rig.local, peer()).empty());
  }
  {
    // The row cannot be written: the hook does not throw, no event goes out.
    TrackingRig rig;
    auto tracked = rig.tracked("sess-1", std::string(257, 'n'));
    // The hook logs the error from the overlong name and still signals its end. Without that
    // signal the finish on the next line would never return.
    EXPECT_NO_THROW(tracked.start_hook()());
    EXPECT_FALSE(finish_on_io(tracked, false, false).has_value());
    EXPECT_EQ(established_posts(rig.server), 0u);
  }
  {
    // No session ID: row and lease, no event.
    TrackingRig rig;
    auto tracked = rig.tracked("");
    tracked.start_hook()();
    EXPECT_TRUE(finish_on_io(tracked, false, false).has_value());
    EXPECT_TRUE(rig.server.requests().empty());
  }
}

TEST(TrackedSession, TheEndWaitsForAHookStillRunning) {
  TrackingRig rig;
  // The delay holds the hook inside its event post for 1.5 seconds, after the row is written,
  // which leaves a wide window in which to call finish.
  testing::DoubleFault slow;
  slow.path = "/api/connections/event";
  slow.fault = "delay";
  slow.ms = 1500;
  rig.server.add_fault(slow);
  auto tracked = rig.tracked("sess-1");
  std::thread hook(tracked.start_hook());
  // The row exists, the event is still on its way.
  while (store::list_history(rig.local, peer()).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above ensures the hook has started; a finish that came earlier would close the
  // session and yield no row. A visible row does not yet prove that the lease is in the slot, so
  // finish has to wait for the hook before taking it.
  const auto row = finish_on_io(tracked, false, false);
  hook.join();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->status, store::Status::completed);
}

}  // namespace
}  // namespace loomview::routes

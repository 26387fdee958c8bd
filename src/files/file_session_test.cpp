// Two real file sessions, a host and a controller, whose workers are stepped pass by pass on a fake
// clock; what one side sends is handed to the other as the peer's message.

#include "files/file_session.h"
#include "files/file_transfer_worker.h"
#include "files/remote_browsing.h"

#include "common/log.h"
#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace loomview::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using loomview::testing::error_message_of;
using loomview::testing::read_file;
using loomview::testing::TempDir;
using loomview::testing::write_file;

// Both workers are stepped on the test's own thread, so a pass that waited for a command would
// hold up the side that has to send it.
constexpr std::chrono::milliseconds kNoWait{0};

// Byte i is the low byte of (i * 131 + seed) XOR (i >> 9). With seed 7, byte 0 is 7, byte 1 is
// 138, byte 512 is 6 and byte 65,536 is 135. The shift flips the top bit from one 65,536-byte
// chunk to the next, so neighbouring chunks differ at every position and a chunk written in its
// neighbour's place shows up when the files are compared. The same seed gives the same bytes, so a
// test can rebuild the expected content instead of keeping it.
std::string pattern(std::size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) ^ (i >> 9));
  return s;
}

// A folder that does not exist counts as having no part file, because some tests end before the
// receive folder is created. Only the folder itself is searched, not its subfolders.
bool has_part_file(const fs::path& dir) {
  if (!fs::exists(dir)) return false;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(kPartFilePrefix)) return true;
  }
  return false;
}

// One end of the exchange: a session and its unstarted worker, their own temporary folder, and the
// channel the worker sends into. The test plays the network by reading that channel. The clock is
// shared with the other side, so advancing it moves time for both.
struct Side {
  TempDir dir;
  std::shared_ptr<FakeClock> clock;
  Channel<proto::SessionMessage> out;
  FileSessionParts parts;

  // The capacity bounds how many sent messages can wait undelivered. The stall test sets it to 1.
  // Both kinds of side get a "shared" folder on disk, but only a host has it in its options.
  Side(bool is_host, std::shared_ptr<FakeClock> c, bool enabled = true, std::size_t capacity = 128)
      : clock(std::move(c)), out(make_channel<proto::SessionMessage>(capacity)) {
    FileTransferOptions o;
    o.receive_dir = dir / "received";
    if (is_host) o.share_dir = dir / "shared";
    o.transfer_enabled = enabled;
    fs::create_directories(dir / "shared");
    parts = make_file_session(out.sender, std::move(o), is_host, clock);
    // Drops the test's own sending end, so that what keeps the channel open is the session's end
    // and not this fixture.
    out.sender.reset();
  }
  WorkerFileSession& session() { return *parts.session; }
  FileTransferWorker& worker() { return *parts.worker; }
  // Returns a copy taken under the record's lock. It does not follow later passes, so a test calls
  // this again after each step it wants to check.
  FileSessionStatus record() {
    std::lock_guard lock(session().shared().mutex);
    return session().shared().record;
  }
  void queue(FileCommand c) { queue_file_command(session(), std::move(c)); }
  // Messages sent during the pass stay in this side's channel until deliver() moves them.
  void pass() { worker().pass(kNoWait); }
};

// One message as it was sent, kept in sending order so that tests can check both how many crossed
// and in what sequence.
struct Crossed {
  bool from_host;
  proto::FileTransferMessage message;
};

// Both sides, and every message that crossed between them.
struct Pair {
  // Must stay declared before the two sides: members are initialised in declaration order, and
  // both sides copy this pointer while they are built.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Side host;
  Side controller;
  std::vector<Crossed> crossed;

  explicit Pair(bool host_enabled = true, bool controller_enabled = true)
      : host(true, clock, host_enabled), controller(false, clock, controller_enabled) {}

  // Hands what from sent to to; the number of messages moved.
  std::size_t deliver(Side& from, Side& to) {
    // Drains the whole channel and hands each message over as the peer's message. The receiver
    // acts on it in its next pass, not here.
    std::size_t n = 0;
    while (auto m = from.out.receiver.try_receive()) {
      // Recorded before the check for a stopped receiver, so the counts cover what was sent even
      // when nobody is left to take it.
      crossed.push_back({&from == &host, m->file_transfer()});
      if (!to.worker().stopped()) to.session().queue_peer_message(m->file_transfer());
      ++n;
    }
    return n;
  }
  // One pass of each side, each followed by the delivery of what it sent.
  std::size_t round() {
    // The controller goes first, so a request it sends can reach the host and be worked on within
    // the same round. What the host sends is delivered at the end and handled in the controller's
    // next pass. A stopped side makes no more passes, but what it had already sent is still
    // delivered.
    std::size_t moved = 0;
    if (!controller.worker().stopped()) controller.pass();
    moved += deliver(controller, host);
    if (!host.worker().stopped()) host.pass();
    moved += deliver(host, controller);
    return moved;
  }
  // Both counts are needed: one covers commands not yet taken, the other messages the worker holds
  // because they could not leave yet. A stopped side counts as idle, since its counts no longer
  // matter and settle() would otherwise run to its limit.
  static bool idle(Side& side) {
    return side.worker().stopped() ||
           (side.worker().pending_commands() == 0 && side.worker().waiting_messages() == 0);
  }
  // Rounds until nothing moves and nothing waits.
  void settle(int limit = 20'000) {
    // A round that moves nothing is not enough to stop, because a reply made in one pass may leave
    // only in the next. A paused side that holds back an ack is not idle, so the pause test runs a
    // fixed number of rounds instead of calling this.
    for (int i = 0; i < limit; ++i) {
      const std::size_t moved = round();
      if (moved == 0 && idle(host) && idle(controller)) return;
    }
    // Not fatal: the test goes on, and its later checks show the state in which the exchange got
    // stuck.
    ADD_FAILURE() << "no rest after " << limit << " rounds";
  }
  // Counts what deliver() has moved so far. A message still in a channel or held by a worker is
  // not included.
  std::size_t count(bool from_host, proto::FileTransferMessage::MessageCase kind) const {
    return static_cast<std::size_t>(std::count_if(crossed.begin(), crossed.end(), [&](const Crossed& c) {
      return c.from_host == from_host && c.message.message_case() == kind;
    }));
  }
};

using M = proto::FileTransferMessage;

// The worker is never put on a thread, so the queue fills exactly as far as the test fills it.
TEST(FileSession, FreshStatusAndTheQueueOfThirtyTwo) {
  TempDir dir;
  auto out = make_channel<proto::SessionMessage>(8);
  FileTransferOptions o;
  o.receive_dir = dir / "in";
  FileSessionParts parts = make_file_session(out.sender, o, false);
  WorkerFileSession& s = *parts.session;
  const auto fresh = file_session_status(s);
  EXPECT_EQ(fresh["status"], "Receive folder: " + (dir / "in").string());
  EXPECT_EQ(fresh["outcome"], "");
  EXPECT_TRUE(fresh["remote"].is_null());
  EXPECT_EQ(fresh["revision"], 0);
  EXPECT_EQ(fresh["bytes"], 0);
  // The record has a queued flag, but it is not passed on in the JSON snapshot.
  EXPECT_FALSE(fresh.contains("queued"));

  // The worker takes nothing: 32 commands fit, the 33rd does not.
  for (int i = 0; i < 32; ++i) queue_file_command(s, command::ListSharedFiles{});
  EXPECT_EQ(file_session_status(s)["status"], fresh["status"]);
  queue_file_command(s, command::ListSharedFiles{});
  EXPECT_EQ(file_session_status(s)["status"], std::string(kFileQueueBusy));
  EXPECT_EQ(error_message_of([&] { start_file_transfer(s, command::SendFileTo{dir / "x", "", false}); }),
            kTransferQueueBusy);
  // A start refused for a full queue leaves busy off. If it stayed on, the next try would be
  // turned away as a second transfer although none is running.
  EXPECT_FALSE(file_session_status(s)["busy"]);
  EXPECT_EQ(file_session_status(s)["outcome"], "active");
  // The call fails at once when its command does not fit, rather than sitting out the 65 seconds
  // it may wait for an answer.
  EXPECT_EQ(error_message_of([&] { run_remote_file_operation(s, {}); }), kFileServiceBusy);
  // A cancel queues nothing, so it always succeeds.
  queue_file_command(s, command::Cancel{});
  // The 32 commands in the queue still carry generation 0, so moving on to 1 makes all of them
  // stale without touching the queue.
  EXPECT_EQ(s.shared().generation.load(), 1u);
  cancel_file_session(s);
  // The queue is still full here, yet these three calls report the closed session: the cancelled
  // state is checked before any command is offered.
  EXPECT_EQ(error_message_of([&] { start_file_transfer(s, command::SendFile{}); }), kFileSessionClosed);
  EXPECT_EQ(error_message_of([&] { set_file_session_paused(s, true); }), kFileSessionClosed);
  EXPECT_EQ(error_message_of([&] { run_remote_file_operation(s, {}); }), kFileSessionClosed);
  // The worker drops the commands of the earlier generation and stops on the cancel.
  EXPECT_FALSE(parts.worker->pass(kNoWait));
  EXPECT_TRUE(file_session_status(s)["closed"]);
  EXPECT_EQ(file_session_status(s)["status"], std::string(kConnectionLostStatus));
}

TEST(FileSession, StartTransferResetsTheRecordAndRefusesASecond) {
  Pair p;
  write_file(p.controller.dir / "a.bin", pattern(10));
  {
    // Plants leftovers of an earlier transfer, so the checks below can tell a real reset from
    // fields that were never set.
    std::lock_guard lock(p.controller.session().shared().mutex);
    p.controller.session().shared().record.conflict = true;
    p.controller.session().shared().record.bytes = 5;
  }
  const std::uint64_t before = start_file_transfer(p.controller.session(), command::SendFileTo{p.controller.dir / "a.bin", "", false});
  // The returned revision is the one from before the command. A caller can wait for a larger one
  // to know that the worker has reported something; after the pass below it is 1.
  EXPECT_EQ(before, 0u);
  auto r = p.controller.record();
  EXPECT_TRUE(r.busy && r.queued);
  EXPECT_FALSE(r.conflict);
  EXPECT_EQ(r.bytes, 0u);
  // The worker has not run yet, so it is the busy flag set while queueing that refuses the second
  // start, not an active transfer.
  EXPECT_EQ(error_message_of([&] { start_file_transfer(p.controller.session(), command::SendFile{}); }),
            kTransferAlreadyActive);
  p.controller.pass();
  r = p.controller.record();
  // queued ends when the worker takes the command, while busy lasts as long as the transfer does.
  EXPECT_FALSE(r.queued);
  EXPECT_TRUE(r.busy);  // the offer is out
  EXPECT_EQ(r.revision, 1u);
}

// size is in bytes. upload sends from the controller to the host; otherwise the controller
// requests the file from the host's shared folder.
struct TransferCase {
  const char* name;
  std::size_t size;
  bool upload;
};

// The sizes sit on the edges of the 65,536-byte chunk: nothing, exactly one chunk, and one byte
// more, which needs a second chunk.
TEST(FileExchange, FilesCrossBothWaysWithVerifiedDigests) {
  for (const TransferCase c : {TransferCase{"empty up", 0, true}, TransferCase{"empty down", 0, false},
                               TransferCase{"65,537 up", 65'537, true}, TransferCase{"65,537 down", 65'537, false},
                               TransferCase{"one chunk down", 65'536, false}}) {
    SCOPED_TRACE(c.name);
    Pair p;
    const std::string data = pattern(c.size);
    if (c.upload) {
      write_file(p.controller.dir / "r.bin", data);
      p.controller.queue(command::SendFile{p.controller.dir / "r.bin"});
    } else {
      write_file(p.host.dir / "shared" / "r.bin", data);
      // The controller starts the transfer in both directions. Here it asks by name, and the host
      // answers with the offer.
      p.controller.queue(command::RequestSharedFile{"r.bin"});
    }
    p.settle();
    Side& sender = c.upload ? p.controller : p.host;
    Side& receiver = c.upload ? p.host : p.controller;
    EXPECT_EQ(read_file(receiver.dir / "received" / "r.bin"), data);
    EXPECT_FALSE(has_part_file(receiver.dir / "received"));
    EXPECT_EQ(sender.record().status, "Sent r.bin \u2014 SHA-256 verified");
    // The saved path is reported in canonical form, so the expected text is built the same way.
    // Otherwise the comparison would fail where the temporary folder is reached through a symbolic
    // link.
    EXPECT_EQ(receiver.record().status,
              "Saved " + (fs::canonical(receiver.dir / "received") / "r.bin").string() + " \u2014 SHA-256 verified");
    EXPECT_EQ(sender.record().outcome, "completed");
    EXPECT_EQ(receiver.record().outcome, "completed");
    EXPECT_EQ(sender.record().bytes, c.size);
    EXPECT_FALSE(sender.record().busy || receiver.record().busy);
    // One chunk in flight: an ack for every chunk but the last.
    const std::size_t chunks = c.size <= 65'536 ? 1 : (c.size + 65'535) / 65'536;
    // An empty file still takes one chunk. For 65,537 bytes it is (65,537 + 65,535) / 65,536 = 2
    // chunks and one ack. The last chunk is answered by the completion message instead, which is
    // why the ack count is one lower.
    EXPECT_EQ(p.count(!c.upload, M::kFileChunk), chunks);
    EXPECT_EQ(p.count(c.upload, M::kFileAck), chunks - 1);
    EXPECT_EQ(p.count(c.upload, M::kFileComplete), 1u);
    EXPECT_EQ(p.count(true, M::kFileCancel) + p.count(false, M::kFileCancel), 0u);
  }
}

TEST(FileExchange, ListingOfTheSharedFolder) {
  Pair p;
  write_file(p.host.dir / "shared" / "b.txt", "bb");
  write_file(p.host.dir / "shared" / "a.txt", "a");
  p.controller.queue(command::ListSharedFiles{});
  p.settle();
  EXPECT_EQ(p.controller.record().status, "2 remote shared files");
  auto files = take_file_session_update(p.controller.session());
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  // b.txt was written first, so this checks that the listing is ordered by name and not by
  // creation.
  EXPECT_EQ((*files)[0].name(), "a.txt");
  EXPECT_EQ((*files)[1].size(), 2u);
  // Taking the list empties it in the record, so one listing is handed out once.
  EXPECT_FALSE(take_file_session_update(p.controller.session()));

  // A response nobody asked for is ignored; 101 files are refused.
  auto response = file_message("unasked");
  response.mutable_file_list_response()->add_files()->set_name("x");
  p.controller.session().queue_peer_message(response);
  p.controller.pass();
  EXPECT_FALSE(take_file_session_update(p.controller.session()));
  p.controller.queue(command::ListSharedFiles{});
  // The pass gives the request its ID, which a forged answer must carry to be looked at. The
  // request is not delivered to the host, so no real answer can get in first.
  p.controller.pass();
  const std::string id = p.controller.worker().state().pending_list_id.value();
  auto big = file_message(id);
  for (int i = 0; i < 101; ++i) big.mutable_file_list_response()->add_files()->set_name("f" + std::to_string(i));
  p.controller.session().queue_peer_message(big);
  p.controller.pass();
  EXPECT_EQ(p.controller.record().status, "File transfer failed: Too many listed files");
}

TEST(FileExchange, PauseAndResumeAreAnnouncedOnceAndHoldTheAcks) {
  Pair p;
  // Six chunks leave enough of the file after the second ack for the pause to fall in the middle
  // of the transfer.
  write_file(p.host.dir / "shared" / "big.bin", pattern(6 * 65'536));
  p.controller.queue(command::RequestSharedFile{"big.bin"});
  // Until the second chunk has been acknowledged.
  for (int i = 0; i < 100 && p.count(false, M::kFileAck) < 2; ++i) p.round();
  set_file_session_paused(p.controller.session(), true);
  for (int i = 0; i < 20; ++i) p.round();
  // The pause is announced when it begins, not again in each of the twenty rounds.
  EXPECT_EQ(p.count(false, M::kFilePause), 1u);
  EXPECT_TRUE(p.controller.record().paused);
  // The chunk in flight was written; its ack waits.
  EXPECT_EQ(p.count(false, M::kFileAck), 2u);
  // The ack for chunk 1 released chunk 2, the third. With one chunk in flight, the host cannot
  // send chunk 3 until the held ack leaves.
  EXPECT_EQ(p.count(true, M::kFileChunk), 3u);
  EXPECT_EQ(p.controller.worker().waiting_messages(), 1u);
  set_file_session_paused(p.controller.session(), false);
  p.settle();
  // A resume travels as the same kind of message as a pause, hence two in all.
  EXPECT_EQ(p.count(false, M::kFilePause), 2u);
  EXPECT_EQ(p.controller.record().outcome, "completed");
  EXPECT_EQ(read_file(p.controller.dir / "received" / "big.bin"), pattern(6 * 65'536));
  // The acks left in order, one per chunk but the last.
  std::vector<std::uint32_t> acks;
  for (const auto& c : p.crossed) {
    if (!c.from_host && c.message.has_file_ack()) acks.push_back(c.message.file_ack().chunk_index());
  }
  // The ack for chunk 2, held during the pause, goes out before the later ones. Chunk 5 is the
  // last and gets a completion instead.
  EXPECT_EQ(acks, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
}

TEST(FileExchange, APauseStopsTheTimeOutAndItRunsAgainAfterResume) {
  Pair p;
  write_file(p.host.dir / "shared" / "big.bin", pattern(4 * 65'536));
  p.controller.queue(command::RequestSharedFile{"big.bin"});
  for (int i = 0; i < 100 && p.count(false, M::kFileAck) < 1; ++i) p.round();
  ASSERT_TRUE(p.controller.worker().state().transfer_active());
  set_file_session_paused(p.controller.session(), true);
  // This pass lets the worker see the pause before time moves. Without it, the 120 seconds would
  // look like plain silence, twice the allowed time.
  p.controller.pass();
  p.clock->advance(120s);
  p.controller.pass();
  EXPECT_TRUE(p.controller.worker().state().transfer_active());
  set_file_session_paused(p.controller.session(), false);
  // The waiting time counts from the pass that sees the resume, so this pass has to come before
  // the clock moves again.
  p.controller.pass();
  p.clock->advance(60s);
  p.controller.pass();
  // Exactly 60 seconds of silence is still within the limit. One millisecond more ends the
  // transfer.
  EXPECT_TRUE(p.controller.worker().state().transfer_active());
  p.clock->advance(1ms);
  p.controller.pass();
  EXPECT_FALSE(p.controller.worker().state().transfer_active());
  EXPECT_EQ(p.controller.record().status, kTransferTimedOut);
  EXPECT_EQ(p.controller.record().outcome, "cancelled");
  EXPECT_FALSE(has_part_file(p.controller.dir / "received"));
  // A time-out is not just a local matter: the peer gets a cancel with the same text, so it can
  // end its side too.
  p.deliver(p.controller, p.host);
  ASSERT_TRUE(p.crossed.back().message.has_file_cancel());
  EXPECT_EQ(p.crossed.back().message.file_cancel().reason(), kTransferTimedOut);
}

TEST(FileExchange, AHostThatHashesLongerThanTheTimeOutStillDelivers) {
  Pair p;
  write_file(p.host.dir / "shared" / "f.bin", pattern(70'000));
  p.controller.queue(command::RequestSharedFile{"f.bin"});
  p.controller.pass();
  // The host is still hashing: the request alone never times out.
  p.clock->advance(61s);
  // 61 seconds would end a running transfer, but before the offer arrives there is only a pending
  // request, which has no such limit.
  for (int i = 0; i < 5; ++i) p.controller.pass();
  EXPECT_TRUE(p.controller.worker().state().pending_request);
  p.settle();
  EXPECT_EQ(p.controller.record().outcome, "completed");
  EXPECT_EQ(read_file(p.controller.dir / "received" / "f.bin"), pattern(70'000));
}

TEST(FileExchange, CancelWhileTheHostHashes) {
  Pair p;
  write_file(p.host.dir / "shared" / "f.bin", pattern(200'000));
  p.controller.queue(command::RequestSharedFile{"f.bin"});
  p.controller.pass();
  p.controller.pass();              // a reply leaves at the start of the next pass
  p.deliver(p.controller, p.host);  // the host has the request but has not answered
  p.controller.queue(command::Cancel{});
  p.controller.pass();
  EXPECT_EQ(p.controller.record().status, kCancelledLocally);
  EXPECT_EQ(p.controller.record().outcome, "cancelled");
  p.settle();
  // The host's offer finds no request; both ends are idle and nothing was saved.
  EXPECT_FALSE(p.host.worker().state().current_id());
  EXPECT_FALSE(p.controller.worker().state().current_id());
  // The reason in a cancel message is the sender's own text, so the host shows the controller's
  // "Cancelled locally" behind its prefix.
  EXPECT_EQ(p.host.record().status, "Peer cancelled: Cancelled locally");
  EXPECT_EQ(p.count(true, M::kFileChunk), 0u);
  EXPECT_FALSE(fs::exists(p.controller.dir / "received" / "f.bin"));
  EXPECT_FALSE(has_part_file(p.controller.dir / "received"));
}

TEST(FileExchange, ALocalCancelStopsHashing) {
  // The sending side hashes on its worker thread; a cancel from another thread ends the hash.
  TempDir dir;
  const fs::path big = dir / "sparse.bin";
  { std::ofstream(big).close(); }
  // 8 GiB without writing the data: hashing it takes long enough for the cancel to arrive while
  // the hash is still running.
  fs::resize_file(big, std::uint64_t{8} << 30);
  auto out = make_channel<proto::SessionMessage>(8);
  FileTransferOptions o;
  o.receive_dir = dir / "in";
  WorkerFileSessionPtr s = start_file_session(out.sender, o, false);
  queue_file_command(*s, command::SendFile{big});
  // Waits for the hash to begin. A cancel sent earlier would make the queued command stale, and
  // the test would pass without having interrupted a hash.
  for (int i = 0; i < 5000 && file_session_status(*s)["status"] != "Hashing " + big.string(); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  queue_file_command(*s, command::Cancel{});
  for (int i = 0; i < 20'000 && file_session_status(*s)["status"] != std::string(kCancelledLocally); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(file_session_status(*s)["outcome"], "cancelled");
  EXPECT_EQ(out.receiver.size(), 0u);  // no offer went out
  cancel_file_session(*s);
  // The thread is detached, so the test waits for it to stop before the temporary folder and the
  // file in it are removed.
  EXPECT_TRUE(s->shared().wait_worker_stopped(10s));
}

// Messages the peer may send that do not fit the transfer.
TEST(FileExchange, RefusedPeerMessages) {
  {
    SCOPED_TRACE("an offer that was not requested, or for another name");
    Pair p;
    auto offer = file_message("t1");
    auto* o = offer.mutable_file_offer();
    o->set_file_name("x.bin");
    // The offer is consistent in itself, one byte in one chunk with a 64-digit digest, so the
    // refusal comes from the missing request and not from a malformed field.
    o->set_file_size(1);
    o->set_sha256_hash(std::string(64, 'a'));
    o->set_chunk_size(65'536);
    o->set_total_chunks(1);
    p.controller.session().queue_peer_message(offer);
    p.controller.pass();
    EXPECT_EQ(p.controller.record().status, "File transfer failed: Unrequested incoming file");
    write_file(p.host.dir / "shared" / "f.bin", "f");
    p.controller.queue(command::RequestSharedFile{"f.bin"});
    p.controller.pass();
    // Now the ID matches the pending request, but the offered name is still x.bin and not f.bin.
    // Both have to match.
    offer.set_transfer_id(p.controller.worker().state().pending_request->id);
    p.controller.session().queue_peer_message(offer);
    p.controller.pass();
    EXPECT_EQ(p.controller.record().status, "File transfer failed: Unrequested incoming file");
    EXPECT_FALSE(p.controller.worker().state().pending_request);  // the request of that id ended
    // The refusal made in the pass before leaves at the start of this one. The two cancels counted
    // below answer the two offers.
    p.controller.pass();
    p.deliver(p.controller, p.host);
    EXPECT_EQ(p.count(false, M::kFileCancel), 2u);
    EXPECT_FALSE(has_part_file(p.controller.dir / "received"));
  }
  // One false answer from the host during an upload. make fills the message from the real offer,
  // and reason is the error the sender must report. The size picks the moment: with three chunks
  // the sender is waiting for ack 0, while a 3-byte file is a single chunk, so the sender is
  // waiting for the completion.
  struct Forged {
    const char* name;
    std::size_t size;
    std::function<void(proto::FileTransferMessage&, const proto::FileOffer&)> make;
    std::string_view reason;
  };
  const std::vector<Forged> forged = {
      {"an ack for another chunk", 3 * 65'536, [](auto& m, const auto&) { m.mutable_file_ack()->set_chunk_index(1); },
       kUnexpectedAck},
      {"a failed ack", 3 * 65'536,
       [](auto& m, const auto&) {
         // The index is the right one, so the failure flag alone must cause the refusal.
         m.mutable_file_ack()->set_chunk_index(0);
         m.mutable_file_ack()->set_success(false);
       },
       kUnexpectedAck},
      {"a completion before the last chunk", 3 * 65'536,
       [](auto& m, const auto& offer) {
         // Digest and flag are both correct here; what is wrong is that chunks are still to come.
         m.mutable_file_complete()->set_sha256_hash(offer.sha256_hash());
         m.mutable_file_complete()->set_verified(true);
       },
       kUnexpectedPhase},
      {"an unverified completion", 3,
       [](auto& m, const auto& offer) {
         m.mutable_file_complete()->set_sha256_hash(offer.sha256_hash());
         m.mutable_file_complete()->set_verified(false);
       },
       kPeerDidNotVerify},
      {"a completion with another digest", 3,
       [](auto& m, const auto&) {
         // The flag claims success, but the digest is not that of the file. The sender compares it
         // and does not rely on the flag.
         m.mutable_file_complete()->set_sha256_hash(std::string(64, '0'));
         m.mutable_file_complete()->set_verified(true);
       },
       kPeerDidNotVerify},
      {"a chunk to the sender", 3 * 65'536, [](auto& m, const auto&) { m.mutable_file_chunk()->set_chunk_index(0); },
       kUnexpectedPhase},
  };
  for (const auto& f : forged) {
    SCOPED_TRACE(f.name);
    Pair p;
    write_file(p.controller.dir / "up.bin", pattern(f.size));
    p.controller.queue(command::SendFile{p.controller.dir / "up.bin"});
    // Offered and accepted; chunk 0 waits in the worker; nothing of the host's waits.
    for (int i = 0; i < 10; ++i) {
      p.round();
      // get_if gives null while another kind of transfer, or none, is held. The loop goes on until
      // the offer has been accepted, since in the offered phase the answers would be judged
      // differently.
      const auto* t = std::get_if<OutgoingTransfer>(&p.controller.worker().state().active_transfer);
      if (t != nullptr && t->phase != OutgoingTransfer::kOffered) break;
    }
    // A reference into the worker's state. It must not be used after the pass below, which ends
    // the transfer.
    const auto& transfer = std::get<OutgoingTransfer>(p.controller.worker().state().active_transfer);
    auto m = file_message(transfer.id);
    f.make(m, transfer.file.offer);
    p.controller.session().queue_peer_message(m);
    p.controller.pass();
    EXPECT_EQ(p.controller.record().status, "File transfer failed: " + std::string(f.reason));
    EXPECT_EQ(p.controller.record().outcome, "failed");
    EXPECT_FALSE(p.controller.worker().state().current_id());
    // Carries the sender's cancel across, so that the host drops its half of the transfer as well.
    p.settle();
    EXPECT_FALSE(p.host.worker().state().current_id());
    EXPECT_FALSE(has_part_file(p.host.dir / "received"));
    // A one-chunk file was whole at the host before the forged answer; a longer one is not kept.
    if (f.size > 65'536) {
      EXPECT_EQ(p.host.record().status, "Peer cancelled: " + std::string(f.reason));
      EXPECT_FALSE(fs::exists(p.host.dir / "received" / "up.bin"));
    }
  }
}

TEST(FileExchange, ASourceThatShrinksFailsAtTheNextAcknowledgement) {
  Pair p;
  const fs::path source = p.controller.dir / "up.bin";
  write_file(source, pattern(3 * 65'536));
  p.controller.queue(command::SendFile{source});
  for (int i = 0; i < 10; ++i) {
    p.round();
    const auto* t = std::get_if<OutgoingTransfer>(&p.controller.worker().state().active_transfer);
    if (t != nullptr && t->phase != OutgoingTransfer::kOffered) break;
  }
  // Chunk 0 is about to leave and the next one to be read while its acknowledgement travels.
  fs::resize_file(source, 65'536);
  p.settle();
  EXPECT_EQ(p.controller.record().status, "File transfer failed: Source changed or could not be read");
  EXPECT_EQ(p.host.record().status, "Peer cancelled: Source changed or could not be read");
  // Chunk 0 did cross before the failure, so the host had begun a part file, which the cancel must
  // remove.
  EXPECT_EQ(p.count(false, M::kFileChunk), 1u);
  EXPECT_FALSE(has_part_file(p.host.dir / "received"));
  EXPECT_FALSE(fs::exists(p.host.dir / "received" / "up.bin"));
}

TEST(FileExchange, ARefusedMessageLeavesTheRunningTransferAlone) {
  Pair p;
  write_file(p.host.dir / "shared" / "f.bin", pattern(5 * 65'536));
  p.controller.queue(command::RequestSharedFile{"f.bin"});
  for (int i = 0; i < 100 && p.count(true, M::kFileChunk) < 2; ++i) p.round();
  // A second offer is refused by an answer, not an error; a stray chunk, a cancel and a pause for
  // other ids, and a message with a bad id change nothing.
  auto offer = file_message("other");
  offer.mutable_file_offer()->set_file_name("y");
  p.controller.session().queue_peer_message(offer);
  auto stray = file_message("other");
  stray.mutable_file_chunk();
  p.controller.session().queue_peer_message(stray);
  p.controller.session().queue_peer_message(file_cancel("other", "x", false));
  auto pause = file_message("other");
  pause.mutable_file_pause()->set_paused(true);
  p.controller.session().queue_peer_message(pause);
  // A well-formed message whose ID is too long, at 101 characters. It is refused for the ID before
  // its chunk matters.
  auto bad_id = file_message(std::string(101, 'i'));
  bad_id.mutable_file_chunk();
  p.controller.session().queue_peer_message(bad_id);
  p.controller.session().queue_peer_message(file_cancel("", "x", false));
  p.settle();
  EXPECT_EQ(p.controller.record().outcome, "completed");
  EXPECT_EQ(read_file(p.controller.dir / "received" / "f.bin"), pattern(5 * 65'536));
  std::vector<std::string> answers;
  for (const auto& c : p.crossed) {
    // The first message that crossed is the controller's request, and it carries the running
    // transfer's ID. Whatever has another ID is an answer to one of the stray messages.
    if (!c.from_host && c.message.transfer_id() != p.crossed.front().message.transfer_id()) {
      answers.push_back(c.message.has_file_accept() ? "refused: " + c.message.file_accept().reason()
                                                    : "cancel: " + c.message.file_cancel().reason());
    }
  }
  // Six stray messages draw three answers: the offer a refusal, the stray chunk and the overlong
  // ID a cancel each. The two cancels and the pause get none. Answering a cancel with a cancel
  // could go on without end between two peers.
  EXPECT_EQ(answers, (std::vector<std::string>{"refused: A transfer is already active",
                                               "cancel: No matching active transfer", "cancel: Invalid transfer ID"}));
}

TEST(FileExchange, APeerCancelEndsTheRequestAndItsReasonStaysOnOneLogLine) {
  log::Capture logs;
  Pair p;
  p.controller.queue(command::RequestSharedFile{"f.bin"});
  p.controller.pass();
  const std::string id = p.controller.worker().state().pending_request->id;
  // The line break would let the peer's text begin a line of its own in the log. The last argument
  // marks the cancel as a name conflict, which the record takes over.
  p.controller.session().queue_peer_message(file_cancel(id, "gone\n2026 info forged", true));
  p.controller.pass();
  const auto r = p.controller.record();
  EXPECT_EQ(r.status, "Peer cancelled: gone\n2026 info forged");
  EXPECT_TRUE(r.conflict);
  // A cancel from the peer counts as failed, while one made by the local user counts as cancelled.
  EXPECT_EQ(r.outcome, "failed");
  EXPECT_FALSE(r.busy);
  EXPECT_FALSE(p.controller.worker().state().current_id());
  // The log gets a space in place of the line break, while the status text above keeps the peer's
  // reason unchanged.
  EXPECT_EQ(logs.count("Peer cancelled: gone 2026 info forged"), 1u);
}

TEST(FileExchange, ACancelDropsQueuedMessagesAndALateChunkIsRefused) {
  Pair p;
  write_file(p.host.dir / "shared" / "f.bin", pattern(5 * 65'536));
  p.controller.queue(command::RequestSharedFile{"f.bin"});
  for (int i = 0; i < 100 && p.count(true, M::kFileChunk) < 2; ++i) p.round();
  // A chunk is on its way to the controller when its user cancels: it is queued before the cancel
  // and dropped unprocessed.
  p.host.pass();
  // The chunk enters the queue with the old generation, so the cancel that follows makes it stale.
  p.deliver(p.host, p.controller);
  const std::uint64_t revision = p.controller.record().revision;
  p.controller.queue(command::Cancel{});
  p.controller.pass();
  // Had the chunk been processed as well, its progress report would have raised the revision a
  // second time.
  EXPECT_EQ(p.controller.record().revision, revision + 1);  // the local end, not the dropped chunk
  EXPECT_FALSE(has_part_file(p.controller.dir / "received"));
  // A chunk that arrives after the cancel has no transfer.
  const std::string id = p.crossed.front().message.transfer_id();
  auto late = file_message(id);
  // The ID is that of the cancelled transfer, so this shows that a known ID alone does not bring
  // it back.
  late.mutable_file_chunk()->set_chunk_index(9);
  p.controller.session().queue_peer_message(late);
  p.controller.pass();
  EXPECT_EQ(p.controller.record().status, "File transfer failed: No matching active transfer");
  p.settle();
  // The first cancel ended the host's transfer. The one sent for the late chunk has the same ID
  // but finds nothing to end, so it does not replace this text.
  EXPECT_EQ(p.host.record().status, "Peer cancelled: Cancelled locally");
  EXPECT_FALSE(p.host.worker().state().current_id());
}

TEST(FileExchange, TransferSwitchOff) {
  {
    SCOPED_TRACE("two disabled peers exchange no cancels");
    Pair p(false, false);
    auto offer = file_message("t1");
    offer.mutable_file_offer()->set_file_name("x");
    p.controller.session().queue_peer_message(offer);
    p.settle();
    // The controller's refusal is itself a file message to a host that refuses file messages. If
    // the host answered it, the two would exchange cancels until settle() gave up.
    ASSERT_EQ(p.crossed.size(), 1u);
    EXPECT_EQ(p.crossed[0].message.file_cancel().reason(), kTransferDisabled);
    EXPECT_EQ(p.host.record().status, "Receive folder: " + (p.host.dir / "received").string());
  }
  {
    SCOPED_TRACE("a host whose grant is off refuses every kind, whatever the controller does");
    Pair p(false, true);
    // Both files exist, so a refusal can only come from the switch and not from a missing file.
    write_file(p.host.dir / "shared" / "f.bin", "f");
    write_file(p.controller.dir / "up.bin", "u");
    const std::vector<FileCommand> commands = {command::RequestSharedFile{"f.bin"},
                                               command::SendFile{p.controller.dir / "up.bin"},
                                               command::ListSharedFiles{}, command::Browse{"Shared", {}}};
    for (const auto& c : commands) {
      p.controller.queue(c);
      // Each command runs to its end before the next, so none is refused because another is still
      // active.
      p.settle();
    }
    auto operation = make_channel<OperationResult>(1);
    p.controller.queue(command::RemoteOperation{operation.sender, {}});
    // With the test's copy gone, the worker's copy is what keeps the reply channel open.
    operation.sender.reset();
    p.settle();
    EXPECT_EQ(std::get<std::string>(*operation.receiver.try_receive()),
              "Host file service: File transfer is disabled. Rebuild both peers if this operation is unsupported.");
    // Four commands and the remote operation, each refused with one cancel.
    EXPECT_EQ(p.count(true, M::kFileCancel), 5u);
    for (const auto& c : p.crossed) {
      if (c.from_host) EXPECT_EQ(c.message.file_cancel().reason(), kTransferDisabled);
    }
    EXPECT_FALSE(fs::exists(p.host.dir / "received"));
  }
}

TEST(FileExchange, AClosedOutgoingChannelStopsTheWorkerAndDeletesThePartFile) {
  Pair p;
  write_file(p.host.dir / "shared" / "f.bin", pattern(4 * 65'536));
  p.controller.queue(command::RequestSharedFile{"f.bin"});
  for (int i = 0; i < 100 && p.count(true, M::kFileChunk) < 2; ++i) p.round();
  ASSERT_TRUE(has_part_file(p.controller.dir / "received"));
  p.controller.out.receiver.reset();  // the session's writer has gone
  p.controller.pass();  // writes the chunk, and its ack finds the channel closed
  p.controller.pass();
  EXPECT_TRUE(p.controller.worker().stopped());
  const auto r = p.controller.record();
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.outcome, "disconnected");
  EXPECT_EQ(r.status, kConnectionLostStatus);
  EXPECT_FALSE(has_part_file(p.controller.dir / "received"));
  // A zero limit works because the passes run on this thread: the stop has been signalled by the
  // time the pass returns.
  EXPECT_TRUE(p.controller.session().shared().wait_worker_stopped(0s));
  // Afterwards every command is refused.
  queue_file_command(p.controller.session(), command::ListSharedFiles{});
  // A worker that has gone and a full queue look the same to the caller, so the text is the same.
  EXPECT_EQ(p.controller.record().status, kFileQueueBusy);
}

TEST(FileExchange, APeerThatStopsReadingStallsTheWorker) {
  log::Capture logs;
  auto clock = std::make_shared<FakeClock>();
  // With room for a single message, the second request already has to wait inside the worker.
  Side side(false, clock, true, 1);
  // Nobody drains the outgoing channel: after the first message everything waits in the worker.
  for (int i = 0; i < 40 && !side.worker().stopped(); ++i) {
    // Each turn adds one more request that cannot leave. The worker must give up within 40 turns
    // instead of holding an ever longer backlog.
    side.queue(command::ListSharedFiles{});
    side.pass();
  }
  EXPECT_TRUE(side.worker().stopped());
  // The log names the stall, once, while the user sees the general text for a lost connection.
  EXPECT_EQ(logs.count(kTransportStalled), 1u);
  EXPECT_EQ(side.record().status, kConnectionLostStatus);
}

TEST(FileSession, RemoteOperations) {
  Pair p;
  // The host answers every operation until its folders are exposed; the waiter gets the answer's
  // error, through the blocking call on a thread of its own.
  std::string error;
  // The call blocks until the answer comes, and the answer comes only through the rounds run
  // below, so it cannot be made on this thread.
  std::thread caller([&] {
    error = error_message_of([&] { run_remote_file_operation(p.controller.session(), {}, 10s); });
  });
  for (int i = 0; i < 5000 && p.crossed.empty(); ++i) {
    p.round();
    // The fake clock does not govern the caller thread, so real time has to pass for it to queue
    // its operation.
    std::this_thread::sleep_for(1ms);
  }
  p.settle();
  // Joining first makes it safe to read error, which the other thread writes.
  caller.join();
  EXPECT_EQ(error, kChooseRoot);
  // The 33rd waiting operation is refused at once; the others are still waiting.
  std::vector<Receiver<OperationResult>> waiting;
  for (int i = 0; i < 33; ++i) {
    auto reply = make_channel<OperationResult>(1);
    // The sending end is moved, not copied, so the worker holds the last one and the receiver can
    // tell when the worker lets go of it.
    p.controller.queue(command::RemoteOperation{std::move(reply.sender), {}});
    waiting.push_back(std::move(reply.receiver));
    // Nothing is delivered to the host, so no operation is answered and all of them add up on the
    // controller.
    p.controller.pass();
  }
  EXPECT_EQ(p.controller.record().status, "File transfer failed: Too many file operations");
  bool closed = false;
  // The refused waiter gets no text, just a closed channel. The first waiter's channel is empty
  // too but still open, and that is the difference between given up and still waiting.
  EXPECT_FALSE(waiting.back().try_receive(&closed));
  EXPECT_TRUE(closed);
  EXPECT_FALSE(waiting.front().try_receive(&closed));
  EXPECT_FALSE(closed);
  // Older than 64 whole seconds, they are given up and make room.
  p.clock->advance(65s);
  auto reply = make_channel<OperationResult>(1);
  p.controller.queue(command::RemoteOperation{std::move(reply.sender), {}});
  p.controller.pass();
  // The 32 old operations are removed before the new one is counted against the limit, so it is
  // the one that remains.
  EXPECT_EQ(p.controller.worker().state().pending_operations.size(), 1u);
  EXPECT_FALSE(waiting.front().try_receive(&closed));
  EXPECT_TRUE(closed);
}

TEST(FileTransferWorker, ProgressTextsAndTransferIds) {
  // No worker is attached, so the record can be read here without its lock.
  FileSessionShared shared;
  set_file_progress(shared, "Sending", "a.bin", 0, 0);
  // A total of zero counts as done, which also keeps the percentage from dividing by zero.
  EXPECT_EQ(shared.record.status, "Sending a.bin: 100% (0/0 bytes)");
  set_file_progress(shared, "Receiving", "a.bin", 65'536, 200'000);
  // 65,536 * 100 / 200,000 is 32.768, cut down to 32 and not rounded.
  EXPECT_EQ(shared.record.status, "Receiving a.bin: 32% (65536/200000 bytes)");
  set_file_progress(shared, "Sending", "a.bin", std::uint64_t{1} << 62, std::uint64_t{1} << 63);
  // 2^62 * 100 does not fit in 64 bits. Held at the largest value, 2^64 - 1, and divided by 2^63
  // it gives 1. Wrapped around, the product would be 0 and the text would say 0%.
  EXPECT_EQ(shared.record.status.substr(0, 17), "Sending a.bin: 1%");  // saturated, not wrapped
  const std::string a = new_transfer_id();
  // The five characters of "file-" and 32 lowercase hexadecimal digits, well below the length at
  // which a peer refuses an ID.
  EXPECT_EQ(a.size(), 37u);
  EXPECT_EQ(a.substr(0, 5), "file-");
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  EXPECT_NE(a, new_transfer_id());
}

}  // namespace
}  // namespace loomview::files

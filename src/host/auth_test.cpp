#include "host/auth.h"

#include "common/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <vector>

namespace loomview::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proto::SessionMessage;

TEST(FailedAttemptTable, LockoutRules) {
  FakeClock clock;
  FailedAttemptTable table(clock);
  const std::string peer = "10.0.0.7";

  // Below the threshold nothing expires and nothing locks, however old.
  table.record_failed_attempt(peer);
  clock.advance(1h);
  table.record_failed_attempt(peer);
  clock.advance(1h);
  EXPECT_EQ(table.check_lockout(peer), std::nullopt);
  table.record_failed_attempt(peer);  // the third: locked for 30 s from now

  struct Step {
    std::chrono::milliseconds advance;
    std::optional<std::uint64_t> left;
  } steps[] = {
      {0ms, 30}, {400ms, 29}, {200ms, 29}, {29'000ms, 1}, {300ms, 1} /* 0.1 s left reports 1 */,
  };
  for (const auto& s : steps) {
    clock.advance(s.advance);
    EXPECT_EQ(table.check_lockout(peer), s.left);
  }
  EXPECT_EQ(table.check_lockout("10.0.0.8"), std::nullopt);  // per address

  // Expired: removed at the check, and the next failure counts as the first again.
  clock.advance(100ms);
  EXPECT_EQ(table.check_lockout(peer), std::nullopt);
  table.record_failed_attempt(peer);
  table.record_failed_attempt(peer);
  EXPECT_EQ(table.check_lockout(peer), std::nullopt);
  // Each failure moves the start of the lockout.
  table.record_failed_attempt(peer);
  clock.advance(20s);
  table.record_failed_attempt(peer);
  clock.advance(20s);
  EXPECT_EQ(table.check_lockout(peer), 10u);

  // Success clears (checked before it, as the session does: the peer is not locked).
  FailedAttemptTable other(clock);
  other.record_failed_attempt(peer);
  other.record_failed_attempt(peer);
  other.clear_failed_attempts(peer);
  other.record_failed_attempt(peer);
  EXPECT_EQ(other.check_lockout(peer), std::nullopt);
}

// Eight attempts side by side from one address, again and again for five minutes: the hash is
// reached at most three times in any 30 s; the others wait for their turn, which either comes or
// ends in the lockout the failures before them recorded.
TEST(FailedAttemptTable, AttemptsInFlightBoundTheChecksRunningAtOnce) {
  FakeClock clock;
  FailedAttemptTable table(clock);
  const std::string peer = "10.0.0.7";
  std::vector<std::chrono::steady_clock::time_point> hashed;
  std::set<std::uint64_t> reported;
  for (int round = 0; round < 3000; ++round) {
    std::vector<FailedAttemptTable::Reservation> in_flight;
    std::vector<OneShot> waiting;
    for (int i = 0; i < 8; ++i) {
      auto a = table.admit(peer);
      if (a.locked_out) {
        reported.insert(*a.locked_out);
        EXPECT_FALSE(a.reservation);
      } else if (a.reservation) {
        in_flight.push_back(std::move(a.reservation));
      } else {
        ASSERT_TRUE(a.busy);
        waiting.push_back(*a.busy);
      }
    }
    EXPECT_LE(in_flight.size(), FailedAttemptTable::kThreshold);
    // Each admitted attempt hashes a wrong password, then fails; the first end wakes the waiters.
    for (auto& r : in_flight) {
      hashed.push_back(clock.steady_now());
      r.failed();
    }
    for (auto& w : waiting) EXPECT_TRUE(w.fired());
    clock.advance(100ms);
  }
  for (std::size_t i = FailedAttemptTable::kThreshold; i < hashed.size(); ++i) {
    EXPECT_GE(hashed[i] - hashed[i - FailedAttemptTable::kThreshold], FailedAttemptTable::kLockoutDuration) << i;
  }
  EXPECT_GE(hashed.size(), 3u * 10);  // not locked for good: three again after every 30 s
  EXPECT_EQ(*reported.rbegin(), 29u);  // as check_lockout gives them: 100 ms after the third failure
  EXPECT_EQ(*reported.begin(), 1u);

  // Right passwords side by side are never locked out: the fourth waits, and gets its turn as
  // soon as one of the three ends, however it ends (a success, or dropped undecided).
  FailedAttemptTable quiet(clock);
  for (int i = 0; i < 5; ++i) {
    auto a = quiet.admit(peer), b = quiet.admit(peer), c = quiet.admit(peer);
    EXPECT_TRUE(a.reservation && b.reservation && c.reservation);
    auto d = quiet.admit(peer);
    ASSERT_TRUE(d.busy);
    EXPECT_FALSE(d.locked_out);
    EXPECT_FALSE(d.busy->fired());
    if (i % 2 == 0) {
      a.reservation.succeeded();
    } else {
      a.reservation = {};
    }
    EXPECT_TRUE(d.busy->fired());
    EXPECT_TRUE(quiet.admit(peer).reservation);
  }
  EXPECT_EQ(quiet.size(), 0u);

  // Two failures and one in flight take up the allowance; a success clears the failures but
  // leaves the other attempts in flight counted; only the third recorded failure locks.
  FailedAttemptTable mixed(clock);
  mixed.record_failed_attempt(peer);
  mixed.record_failed_attempt(peer);
  auto one = mixed.admit(peer);
  ASSERT_TRUE(one.reservation);
  EXPECT_TRUE(mixed.admit(peer).busy);
  EXPECT_EQ(mixed.check_lockout(peer), std::nullopt);
  one.reservation.succeeded();
  auto a = mixed.admit(peer), b = mixed.admit(peer), c = mixed.admit(peer);
  EXPECT_TRUE(a.reservation && b.reservation && c.reservation);
  a.reservation.succeeded();
  {
    auto e = mixed.admit(peer);  // b and c are still in flight: one more fits, then no more
    EXPECT_TRUE(e.reservation);
    EXPECT_TRUE(mixed.admit(peer).busy);
  }
  b.reservation.failed();
  c.reservation.failed();
  EXPECT_EQ(mixed.check_lockout(peer), std::nullopt);  // two failures: not locked
  auto d = mixed.admit(peer);
  auto waits = mixed.admit(peer);
  ASSERT_TRUE(waits.busy);
  d.reservation.failed();
  EXPECT_TRUE(waits.busy->fired());
  EXPECT_EQ(mixed.check_lockout(peer), 30u);
  EXPECT_EQ(mixed.admit(peer).locked_out, 30u);
}

// 100,000 addresses fail once each: the table stays at its bound, keeps the lockouts of the
// offenders among them and still locks the newest one; expired lockouts go before counts.
TEST(FailedAttemptTable, StaysBoundedAndKeepsLockouts) {
  FakeClock clock;
  FailedAttemptTable table(clock);
  auto address = [](int i) { return "2001:db8::" + std::to_string(i); };
  auto lock_out = [&](const std::string& peer) {
    for (std::uint32_t i = 0; i < FailedAttemptTable::kThreshold; ++i) table.admit(peer).reservation.failed();
  };
  lock_out("192.0.2.1");
  for (int i = 0; i < 100'000; ++i) {
    table.admit(address(i)).reservation.failed();
    if (i == 50'000) lock_out("192.0.2.2");
    if (i % 1000 == 0) clock.advance(100ms);  // 10 s in all: no lockout expires
  }
  EXPECT_EQ(table.size(), FailedAttemptTable::kMaxEntries);
  lock_out("192.0.2.3");
  EXPECT_EQ(table.size(), FailedAttemptTable::kMaxEntries);
  for (const char* offender : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
    EXPECT_TRUE(table.check_lockout(offender).has_value()) << offender;
  }
  // The oldest counts went first; the newest are still held.
  table.record_failed_attempt(address(99'999));
  table.record_failed_attempt(address(99'999));
  EXPECT_TRUE(table.check_lockout(address(99'999)).has_value());
  table.record_failed_attempt(address(0));
  table.record_failed_attempt(address(0));
  EXPECT_FALSE(table.check_lockout(address(0)).has_value());

  // Once a lockout has expired it is the first to go, before the oldest count.
  FailedAttemptTable aging(clock);
  for (std::size_t i = 0; i + 1 < FailedAttemptTable::kMaxEntries; ++i) aging.record_failed_attempt(address(int(i)));
  for (std::uint32_t k = 0; k < FailedAttemptTable::kThreshold; ++k) aging.record_failed_attempt("192.0.2.4");
  clock.advance(31s);
  aging.record_failed_attempt("192.0.2.5");
  EXPECT_EQ(aging.size(), FailedAttemptTable::kMaxEntries);
  aging.record_failed_attempt(address(0));
  aging.record_failed_attempt(address(0));
  EXPECT_TRUE(aging.check_lockout(address(0)).has_value());  // its first failure was kept

  // With only live lockouts left, the oldest of them goes.
  FailedAttemptTable full(clock);
  for (std::size_t i = 0; i < FailedAttemptTable::kMaxEntries; ++i) {
    for (std::uint32_t k = 0; k < FailedAttemptTable::kThreshold; ++k) full.record_failed_attempt(address(int(i)));
  }
  clock.advance(1s);
  for (std::uint32_t k = 0; k < FailedAttemptTable::kThreshold; ++k) full.record_failed_attempt("192.0.2.9");
  EXPECT_EQ(full.size(), FailedAttemptTable::kMaxEntries);
  EXPECT_TRUE(full.check_lockout("192.0.2.9").has_value());
  EXPECT_FALSE(full.check_lockout(address(0)).has_value());
  EXPECT_TRUE(full.check_lockout(address(1)).has_value());
}

TEST(PasswordHash, PhcStringAndVerification) {
  PasswordHasher hasher;
  const auto phc = hash_password(hasher, "s3cret \xC3\xA9");
  EXPECT_TRUE(std::regex_match(phc, std::regex(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")))
      << phc;
  EXPECT_NE(hash_password(hasher, "s3cret \xC3\xA9"), phc);  // a new salt every time
  EXPECT_TRUE(verify_password(hasher, "s3cret \xC3\xA9", phc));
  EXPECT_FALSE(verify_password(hasher, "s3cret", phc));
  EXPECT_FALSE(verify_password(hasher, "", phc));
  EXPECT_FALSE(verify_password(hasher, "s3cret \xC3\xA9", "not a phc string"));
}

TEST(AuthMessages, Utf8LossyAndPermissions) {
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");              // truncated sequence: one replacement
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");

  struct Case {
    HostPolicy policy;
    bool transfer;
    std::array<bool, 5> want;  // view_only, keyboard, mouse, clipboard, files
  } cases[] = {
      {{}, true, {false, true, true, true, true}},
      {{true, false, false, false, false}, true, {true, false, false, false, false}},
      {{false, true, false, false, false}, true, {false, false, true, true, true}},
      {{false, false, true, false, false}, true, {false, true, false, true, true}},
      {{false, false, false, true, true}, true, {false, true, true, false, false}},
      {{}, false, {false, true, true, true, false}},
  };
  for (const auto& c : cases) {
    auto p = grant_permissions(c.policy, c.transfer);
    EXPECT_EQ((std::array<bool, 5>{p.view_only(), p.allow_keyboard(), p.allow_mouse(), p.allow_clipboard(),
                                   p.allow_file_transfer()}),
              c.want);
  }
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(std::regex_match(new_session_id(), std::regex(R"(sess-(0|[1-9][0-9]{0,9}))")));
}

// A host and a controller joined by a real loopback TCP connection.
class AuthExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(io_);
    client.connect(acceptor.local_endpoint());
    host_stream_ = transport::make_tcp_stream(acceptor.accept());
    controller_stream_ = transport::make_tcp_stream(std::move(client));
    request_.peer_label = "127.0.0.1";
    request_.hasher = std::make_shared<PasswordHasher>();
    request_.password_hash = hash_password(*request_.hasher, "right");
    request_.attempts = std::make_shared<FailedAttemptTable>(clock_);
    services_.start_host_service = [this](bool signin) {
      signin_asked_ = signin;
      host_service::HostServiceClient c;
      c.enrolled = enrolled_;
      c.ctrl_alt_del_allowed = cad_allowed_;
      return c;
    };
    services_.local_secure_attention_available = [] { return false; };
  }

  struct Result {
    std::optional<AuthOutcome> outcome;
    std::string error;
    std::optional<AuthErrorKind> kind;
    std::vector<SessionMessage> seen;  // by the controller
  };

  // The controller reads what the host sends; after the challenge it sends `answer` (or closes
  // the connection when it is none).
  Result run(std::optional<SessionMessage> answer) {
    Result r;
    auto host = [&]() -> asio::awaitable<void> {
      auto writer = transport::new_frame_writer(host_stream_);
      try {
        r.outcome = co_await authenticate_controller(*host_stream_, writer, request_, services_);
      } catch (const Error& e) {
        r.error = e.what();
        r.kind = e.kind<AuthErrorKind>();
      }
      host_stream_.reset();  // closes the connection
    };
    auto controller = [&]() -> asio::awaitable<void> {
      auto writer = transport::new_frame_writer(controller_stream_);
      try {
        for (;;) {
          auto m = co_await transport::read_message(*controller_stream_);
          r.seen.push_back(m);
          if (m.has_auth_challenge()) {
            if (!answer) {
              controller_stream_.reset();
              co_return;
            }
            co_await transport::write_message(writer, *answer);
          }
        }
      } catch (const std::exception&) {
      }
    };
    asio::co_spawn(io_, host(), asio::detached);
    asio::co_spawn(io_, controller(), asio::detached);
    io_.run();
    return r;
  }

  static SessionMessage password(std::string text) {
    SessionMessage m;
    m.set_type(2);
    m.set_sequence(1);
    m.mutable_auth_response()->set_auth_tag(std::move(text));
    return m;
  }

  asio::io_context io_;
  transport::StreamPtr host_stream_, controller_stream_;
  FakeClock clock_;
  AuthRequest request_;
  AuthServices services_;
  std::uint8_t enrolled_ = 0, cad_allowed_ = 0;
  std::optional<bool> signin_asked_;
};

TEST_F(AuthExchange, RightPasswordGetsTheSuccessReply) {
  log::Capture capture;
  request_.attempts->record_failed_attempt("127.0.0.1");
  request_.attempts->record_failed_attempt("127.0.0.1");
  request_.tls = true;
  request_.policy.disable_clipboard = true;
  enrolled_ = 1;
  cad_allowed_ = 1;
  auto r = run(password("right"));
  ASSERT_TRUE(r.outcome) << r.error;
  ASSERT_EQ(r.seen.size(), 2u);

  const auto& challenge = r.seen[0];
  EXPECT_EQ(challenge.type(), 1);
  EXPECT_EQ(challenge.sequence(), 1u);
  EXPECT_EQ(challenge.auth_challenge().salt(), "\x3C\x9A\x5E\x71");
  EXPECT_EQ(challenge.auth_challenge().nonce(), "\xD2\x4B\xF8\x96");
  EXPECT_EQ(challenge.auth_challenge().argon2_iterations(), 3);
  EXPECT_EQ(challenge.auth_challenge().argon2_memory(), 65536);

  const auto& reply = r.seen[1];
  EXPECT_EQ(reply.type(), 3);
  EXPECT_EQ(reply.sequence(), 2u);
  const auto& result = reply.auth_result();
  EXPECT_TRUE(result.authenticated());
  EXPECT_EQ(result.session_id(), r.outcome->session_id);
  EXPECT_TRUE(std::regex_match(result.session_id(), std::regex(R"(sess-\d{1,10})")));
  EXPECT_TRUE(result.granted_permissions().allow_keyboard());
  EXPECT_FALSE(result.granted_permissions().allow_clipboard());
  EXPECT_TRUE(result.supports_hid_keyboard() && result.supports_text_clipboard() && result.supports_file_transfer() &&
              result.supports_precise_scroll() && result.supports_file_browser());
  EXPECT_TRUE(result.supports_secure_attention());
  EXPECT_TRUE(result.supports_windows_signin());
  EXPECT_EQ(signin_asked_, true);
  EXPECT_EQ(capture.count("Client 127.0.0.1 authenticated successfully"), 1u);

  // The earlier failures were cleared: three more are needed for a lockout.
  request_.attempts->record_failed_attempt("127.0.0.1");
  request_.attempts->record_failed_attempt("127.0.0.1");
  EXPECT_EQ(request_.attempts->check_lockout("127.0.0.1"), std::nullopt);
}

TEST_F(AuthExchange, CapabilityFlagsFollowTheServiceAndThePicture) {
  struct Case {
    bool synthetic;
    std::uint8_t enrolled, cad;
    bool local_sas;
    bool want_sas, want_signin;
  } cases[] = {
      {false, 0, 0, false, false, false}, {false, 1, 0, false, false, true}, {false, 1, 1, false, true, true},
      {false, 0, 0, true, true, false},   {true, 1, 1, true, false, true},
  };
  for (const auto& c : cases) {
    TearDown();
    io_.restart();
    SetUp();
    request_.synthetic = c.synthetic;
    enrolled_ = c.enrolled;
    cad_allowed_ = c.cad;
    services_.local_secure_attention_available = [&] { return c.local_sas; };
    auto r = run(password("right"));
    ASSERT_TRUE(r.outcome) << r.error;
    EXPECT_EQ(r.seen.back().auth_result().supports_secure_attention(), c.want_sas);
    EXPECT_EQ(r.seen.back().auth_result().supports_windows_signin(), c.want_signin);
    EXPECT_EQ(signin_asked_, false);  // no TLS: never the sign-in agent
  }
}

TEST_F(AuthExchange, WrongAnswersGetTheFailureReplyAndCount) {
  SessionMessage control = proto::control_message(proto::Ping);
  const SessionMessage answers[] = {password("wrong"), password(""), password("righ\xFF"), control, SessionMessage{}};
  int n = 0;
  for (const auto& answer : answers) {
    TearDown();
    io_.restart();
    auto attempts = request_.attempts;
    SetUp();
    request_.attempts = attempts;
    clock_.advance(31s);  // an earlier lockout has passed
    auto r = run(answer);
    ++n;
    EXPECT_FALSE(r.outcome);
    EXPECT_EQ(r.error, "Client 127.0.0.1 authentication failed");
    EXPECT_EQ(r.kind, AuthErrorKind::AuthenticationFailed);
    ASSERT_EQ(r.seen.size(), 2u);
    const auto& reply = r.seen[1];
    EXPECT_EQ(reply.type(), 3);
    EXPECT_EQ(reply.sequence(), 2u);
    EXPECT_FALSE(reply.auth_result().authenticated());
    EXPECT_EQ(reply.auth_result().error_message(), "Invalid password");
    EXPECT_TRUE(reply.auth_result().session_id().empty());
    EXPECT_FALSE(reply.auth_result().has_granted_permissions());
    EXPECT_FALSE(reply.auth_result().supports_hid_keyboard());
    if (n == 3) {
      // The third failure locks the address: the next connection gets no challenge.
      TearDown();
      io_.restart();
      attempts = request_.attempts;
      SetUp();
      request_.attempts = attempts;
      clock_.advance(500ms);
      auto locked = run(password("right"));
      EXPECT_FALSE(locked.outcome);
      EXPECT_EQ(locked.kind, AuthErrorKind::LockedOut);
      EXPECT_EQ(locked.error, "Account temporarily locked due to too many failed attempts. Try again in 29s");
      ASSERT_EQ(locked.seen.size(), 1u);
      EXPECT_EQ(locked.seen[0].type(), 3);
      EXPECT_EQ(locked.seen[0].sequence(), 1u);
      EXPECT_EQ(locked.seen[0].auth_result().error_message(), locked.error);
      EXPECT_FALSE(locked.seen[0].auth_result().authenticated());
    }
  }
}

TEST_F(AuthExchange, ClosingWithoutAnswerIsNotCounted) {
  for (int i = 0; i < 4; ++i) {
    TearDown();
    io_.restart();
    auto attempts = request_.attempts;
    SetUp();
    request_.attempts = attempts;
    auto r = run(std::nullopt);
    EXPECT_EQ(r.error, "Connection closed");
    EXPECT_EQ(r.kind, std::nullopt);
  }
  EXPECT_EQ(request_.attempts->check_lockout("127.0.0.1"), std::nullopt);
}

// Eight connections from one address, each answering only once all eight have heard from the
// host: all get a challenge, three reach the hash, and the five that wait for their turn meanwhile
// get the lockout reply that those three failures earn, without a hash.
struct SideBySide {
  std::vector<std::string> replies;  // the error text of each result, empty for a success
  std::vector<std::string> errors;
};

// kConnections from one address, each answering `answer` only once all of them have heard from
// the host.
SideBySide side_by_side(AuthRequest& request, const std::string& answer_text) {
  asio::io_context io;
  AuthServices services;
  services.start_host_service = [](bool) { return host_service::HostServiceClient{}; };
  services.local_secure_attention_available = [] { return false; };

  constexpr int kConnections = 8;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  int heard = 0;
  SideBySide out;
  auto host = [&](transport::StreamPtr stream) -> asio::awaitable<void> {
    auto writer = transport::new_frame_writer(stream);
    try {
      co_await authenticate_controller(*stream, writer, request, services);
    } catch (const Error& e) {
      out.errors.push_back(e.what());
    }
  };
  auto controller = [&](transport::StreamPtr stream) -> asio::awaitable<void> {
    auto writer = transport::new_frame_writer(stream);
    auto first = co_await transport::read_message(*stream);
    ++heard;
    asio::steady_timer wait(io);
    while (heard < kConnections) {
      wait.expires_after(1ms);
      co_await wait.async_wait(asio::use_awaitable);
    }
    if (first.has_auth_result()) {
      out.replies.push_back(first.auth_result().error_message());
      co_return;
    }
    SessionMessage answer;
    answer.mutable_auth_response()->set_auth_tag(answer_text);
    co_await transport::write_message(writer, answer);
    out.replies.push_back((co_await transport::read_message(*stream)).auth_result().error_message());
  };
  for (int i = 0; i < kConnections; ++i) {
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    asio::co_spawn(io, host(transport::make_tcp_stream(acceptor.accept())), asio::detached);
    asio::co_spawn(io, controller(transport::make_tcp_stream(std::move(client))), asio::detached);
  }
  io.run();
  return out;
}

// Eight connections from one address side by side: with wrong passwords all get a challenge,
// three reach the hash, and the five that wait for their turn meanwhile get the lockout reply
// those three failures earn, without a hash; with the right one all eight get in, three at a time.
TEST(AuthConcurrency, AttemptsSideBySideReachTheHashAtMostThreeTimes) {
  FakeClock clock;
  AuthRequest request;
  request.peer_label = "127.0.0.1";
  request.hasher = std::make_shared<PasswordHasher>();
  request.password_hash = hash_password(*request.hasher, "right");
  request.attempts = std::make_shared<FailedAttemptTable>(clock);

  const auto right = side_by_side(request, "right");
  EXPECT_EQ(std::count(right.replies.begin(), right.replies.end(), ""), 8) << ::testing::PrintToString(right.replies);
  EXPECT_TRUE(right.errors.empty());
  EXPECT_EQ(request.attempts->size(), 0u);

  const auto wrong = side_by_side(request, "wrong");
  const std::string locked = locked_out_text(30);
  EXPECT_EQ(std::count(wrong.replies.begin(), wrong.replies.end(), "Invalid password"), 3);
  EXPECT_EQ(std::count(wrong.replies.begin(), wrong.replies.end(), locked), 5);
  EXPECT_EQ(std::count(wrong.errors.begin(), wrong.errors.end(), "Client 127.0.0.1 authentication failed"), 3);
  EXPECT_EQ(std::count(wrong.errors.begin(), wrong.errors.end(), locked), 5);
  EXPECT_EQ(request.attempts->check_lockout("127.0.0.1"), 30u);
}

}  // namespace
}  // namespace loomview::host

#include "launcher/session_worker.h"

#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sstream>

namespace loomview::launcher {
namespace {

using testing::error_chain_of;

WorkerRequest request_with(std::optional<signaling::RelayCredentials> relay, bool secure, std::string id,
                           std::string certificate = "") {
  WorkerRequest r;
  r.relay = std::move(relay);
  r.secure = secure;
  r.root = "/data";
  r.id = std::move(id);
  r.certificate = std::move(certificate);
  return r;
}

const signaling::RelayCredentials kRelay{"wss://relay.test/x", "t", "s", "controller"};

TEST(SessionWorker, CertificateDigitsAreCheckedBeforeAnythingIsKept) {
  const std::string full(kMaxCertificateDigits, 'A');
  const auto kept = choose_pinned_certificate(request_with(kRelay, true, "123456789", full));
  ASSERT_TRUE(kept.der);
  EXPECT_EQ(kept.der->size(), kMaxCertificateDigits / 2);
  EXPECT_EQ(kept.der->front(), 0xaa);
  EXPECT_EQ(kept.path, std::nullopt);  // relayed: in memory, never a file
  EXPECT_EQ(decode_host_certificate("30820aFf"), (std::vector<std::uint8_t>{0x30, 0x82, 0x0a, 0xff}));

  struct Case {
    std::string digits;
    std::string_view error;
  };
  // The first text is two digits over the limit, so its count stays even and only the length can
  // refuse it. "abc" has an odd count, and the third holds bytes outside ASCII. The last two are
  // even and ASCII, so they get as far as the digit check and its own error.
  const Case bad[] = {
      {std::string(kMaxCertificateDigits + 2, 'a'), kInvalidHostCertificate},
      {"abc", kInvalidHostCertificate},
      {"ab\xc3\xa9", kInvalidHostCertificate},
      {"zz", kInvalidDigit},
      {"+1", kInvalidDigit},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(error_chain_of([&] { choose_pinned_certificate(request_with(kRelay, false, "123456789", c.digits)); }),
              c.error)
        << c.digits.substr(0, 8);
  }
}

TEST(SessionWorker, TrustedFileOnlyForARemoteId) {
  // "zz" is not hexadecimal, yet nothing is thrown: without relay credentials the digits are not
  // decoded and the file path is the pin.
  const auto pinned = choose_pinned_certificate(request_with(std::nullopt, true, "123456789", "zz"));
  EXPECT_EQ(pinned.path, std::filesystem::path("/data/config/trusted/123456789.der"));
  EXPECT_EQ(pinned.der, std::nullopt);
  // The id is checked only where it would become part of a path, so "x" passes on a request that
  // is not secure.
  EXPECT_EQ(choose_pinned_certificate(request_with(std::nullopt, false, "x")).path, std::nullopt);
  // Two of these have nine characters but not nine digits, so a check of the length alone would
  // let them through.
  for (const char* id : {"../../etc/x", "12345678", "1234567890", "123-456-7", "12345678a", ""}) {
    EXPECT_EQ(error_chain_of([&] { choose_pinned_certificate(request_with(std::nullopt, true, id)); }),
              kInvalidRemoteId)
        << id;
  }
}

std::string report(SessionRunner runner, const std::filesystem::path& root) {
  SessionWorkerRun run{request_with(std::nullopt, false, "123456789"), {}, OneShot{}};
  run.request.root = root;
  std::ostringstream out;
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, report_session_worker(std::move(run), std::move(runner), out),
                                    boost::asio::use_future);
  io.run();
  // Rethrows an exception that got out of the reporting coroutine, so such an escape fails the
  // test.
  done.get();
  return out.str();
}

TEST(SessionWorker, RunnerErrorBecomesAnOutcomeWithItsOwnMessage) {
  testing::TempDir dir;
  const std::string out = report(
      [](SessionWorkerRun) -> boost::asio::awaitable<Outcome> {
        // The co_return below makes this lambda a coroutine, so the throw happens when the runner
        // is awaited, not when it is called. Only the outer message may reach the output.
        throw Error("Launcher closed during route selection", Error("a cause the launcher never sees"));
        co_return Outcome{};
      },
      dir.path());
  EXPECT_EQ(out, R"({"history":null,"error":"Launcher closed during route selection"})");
  // The interrupted rows were recovered: the store exists now.
  EXPECT_TRUE(std::filesystem::exists(dir / "data/loomview.db"));

  const std::string clean = report(
      [](SessionWorkerRun) -> boost::asio::awaitable<Outcome> { co_return Outcome{}; }, dir.path());
  EXPECT_EQ(clean, R"({"history":null,"error":null})");
}

}  // namespace
}  // namespace loomview::launcher

// The host worker on the real X clipboard of the test display, with xclip as the other application.

#include "clipboard/clipboard_worker.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/clipboard.h"
#include "tests/support/private_x_server.h"
#include "tests/support/temp_dir.h"

namespace loomview::clipboard {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 10s;

bool have_display_and_xclip() {
  return std::getenv("DISPLAY") != nullptr && std::system("command -v xclip >/dev/null 2>&1") == 0;
}

// xclip keeps serving in the background until another client owns the clipboard.
void xclip_set(const std::filesystem::path& file, const std::string& text) {
  testing::write_file(file, text);
  const std::string cmd = "xclip -selection clipboard -i '" + file.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

std::string xclip_get() {
  std::string out;
  FILE* p = popen("xclip -selection clipboard -o 2>/dev/null", "r");
  if (p == nullptr) return out;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Counts reads, failed ones too (an empty clipboard has no owner to read from), so a test knows
// when a whole poll has passed.
class CountingClipboard final : public TextClipboard {
 public:
  explicit CountingClipboard(std::shared_ptr<std::atomic<int>> reads) : reads_(std::move(reads)) {}
  std::string read_text() override {
    struct Count {
      std::atomic<int>& n;
      ~Count() { ++n; }
    } count{*reads_};
    return inner_.read_text();
  }
  void write_marked_text(const std::string& text) override { inner_.write_marked_text(text); }
  std::optional<std::string> read_marked_text() override { return inner_.read_marked_text(); }

 private:
  SystemTextClipboard inner_;
  std::shared_ptr<std::atomic<int>> reads_;
};

template <typename Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

std::string next_text(Receiver<proto::SessionMessage>& outgoing) {
  auto [status, m] = outgoing.receive_for(kWait);
  if (status != ReceiveStatus::value || !m->has_clipboard()) return "<no clipboard message>";
  return m->clipboard().content();
}

proto::ClipboardMessage peer_text(const std::string& text) {
  proto::ClipboardMessage m;
  m.set_content(text);
  return m;
}

TEST(X11Clipboard, TextCrossesBothWaysWithoutEchoIncludingLargeTransfers) {
  if (!have_display_and_xclip()) GTEST_SKIP() << "needs DISPLAY and xclip";
  testing::TempDir dir;
  auto channel = make_channel<proto::SessionMessage>(64);
  auto reads = std::make_shared<std::atomic<int>>(0);
  auto worker = spawn_clipboard_worker(std::move(channel.sender), std::make_unique<CountingClipboard>(reads));
  send_clipboard_command(worker, SetSync{true});
  // Turning sync on takes what the clipboard holds as the starting point and only a change after
  // that is sent: copy only once the worker has read that starting point and polled once.
  ASSERT_TRUE(eventually([&] { return reads->load() >= 2; }));

  xclip_set(dir / "a.txt", "copied with xclip \xC3\xA9");
  EXPECT_EQ(next_text(channel.receiver), "copied with xclip \xC3\xA9");

  const std::string applied = "applied by the worker \xE2\x9C\x93";
  send_clipboard_command(worker, Apply{peer_text(applied)});
  ASSERT_TRUE(eventually([&] { return xclip_get() == applied; }));
  // Polls that see our own text send nothing: the next message is the next local copy.
  const int seen = reads->load();
  ASSERT_TRUE(eventually([&] { return reads->load() >= seen + 2; }));
  xclip_set(dir / "b.txt", "second copy");
  EXPECT_EQ(next_text(channel.receiver), "second copy");

  // 1 MiB in both directions: more than one X request, so the transfers go in chunks.
  std::string big;
  while (big.size() + 3 <= kMaxClipboardText) big += "\xE2\x82\xAC";  // the euro sign
  big.resize(kMaxClipboardText, 'x');
  send_clipboard_command(worker, Apply{peer_text(big)});
  ASSERT_TRUE(eventually([&] { return xclip_get() == big; }));
  std::string big_local(kMaxClipboardText, 'q');
  xclip_set(dir / "c.txt", big_local);
  EXPECT_EQ(next_text(channel.receiver), big_local);

  // Larger than any single X request of xclip: read whole, then refused by the size rule.
  xclip_set(dir / "d.txt", std::string(3 * kMaxClipboardText, 'z'));
  ASSERT_TRUE(eventually([&] { return xclip_get().size() == 3 * kMaxClipboardText; }));
  send_clipboard_command(worker, Request{});
  auto [status, m] = channel.receiver.receive_for(kWait);
  ASSERT_EQ(status, ReceiveStatus::value);
  EXPECT_EQ(m->control().message(), "Clipboard read failed: Clipboard text exceeds 1 MiB");

  // Leave the display's clipboard to nobody, so that xclip ends.
  send_clipboard_command(worker, Apply{peer_text("done")});
  ASSERT_TRUE(eventually([&] { return xclip_get() == "done"; }));
}

}  // namespace
}  // namespace loomview::clipboard

namespace loomview::clipboard {
namespace {

TEST(X11Clipboard, AServerThatGoesAwayFailsReadsWithoutEndingTheProcess) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (DISPLAY unset)";
  testing::PrivateXServer server;
  const auto name = server.start();
  if (!name) GTEST_SKIP() << "Xvfb did not start";
  testing::ScopedEnv display("DISPLAY", *name);
  auto clipboard = platform::open_system_clipboard();
  clipboard->write("before the server goes", false);
  EXPECT_EQ(clipboard->read().text, "before the server goes");
  server.stop();
  // The first request after the loss may still be in flight when the connection breaks; either way
  // every request from then on fails with an error instead of ending the process.
  for (int i = 0; i < 3; ++i) {
    try {
      clipboard->read();
    } catch (const Error&) {
    }
  }
  EXPECT_THROW(clipboard->read(), Error);
  EXPECT_THROW(clipboard->write("after", false), Error);
}

}  // namespace
}  // namespace loomview::clipboard

/*
 * Checks the rules for adding outgoing sessions and the Remote ID copy, comparing the exact text
 * of each error. The tables for the limit cases are filled directly, so those cases don't depend
 * on registration, and the clipboard is an in-memory fake passed in through a callback. An unset
 * text in the fake means nothing has been written since the last reset.
 */
#include "launcher/session_limits.h"

#include "tests/support/error_of.h"

#include <gtest/gtest.h>

namespace loomview::launcher {
namespace {

using testing::error_message_of;

class FakeClipboard final : public platform::Clipboard {
 public:
  platform::ClipboardContent read() override { return {text, false}; }
  void write(std::string_view t, bool) override {
    if (fail) throw Error("Clipboard is busy");
    text = std::string(t);
  }
  std::uint64_t change_count() override { return 0; }
  std::optional<std::string> text;
  bool fail = false;
};

// A repeated session ID would be dropped by emplace, leaving the table smaller than the list.
SessionTable table_of(std::initializer_list<std::pair<const char*, const char*>> entries) {
  SessionTable t;
  for (const auto& [sid, id] : entries) t.emplace(sid, SessionEntry{{}, store::parse_device_id(id), "Connecting"});
  return t;
}

TEST(SessionLimits, DuplicateFirstThenTheFourSessionLimit) {
  const auto four = table_of({{"s1", "111111111"}, {"s2", "222222222"}, {"s3", "333333333"}, {"s4", "444444444"}});
  EXPECT_EQ(error_message_of([&] { check_session_limits(four, store::parse_device_id("555555555")); }),
            "The four-session limit has been reached; disconnect one session first");
  // The table is full and also holds 444444444, so both rules refuse; the duplicate message must
  // win.
  EXPECT_EQ(error_message_of([&] { check_session_limits(four, store::parse_device_id("444444444")); }),
            "A session to this Remote ID is already open or pending");
  auto three = table_of({{"s1", "111111111"}, {"s2", "222222222"}, {"s3", "333333333"}});
  three.at("s1").status = "Disconnecting";  // still counts
  EXPECT_NO_THROW(check_session_limits(three, store::parse_device_id("555555555")));
  EXPECT_EQ(error_message_of([&] { check_session_limits(three, store::parse_device_id("111111111")); }),
            "A session to this Remote ID is already open or pending");
}

TEST(SessionLimits, RegisterAddsAWaitingEntryOnce) {
  auto t = table_of({{"s1", "111111111"}});
  register_pending_session(t, "s2", store::parse_device_id("222222222"));
  EXPECT_EQ(t.at("s2").status, "Waiting for approval");
  EXPECT_FALSE(t.at("s2").input);
  // The Remote ID is new and the table holds only two entries, so the repeated session ID s2 alone
  // causes this refusal.
  EXPECT_EQ(error_message_of([&] { register_pending_session(t, "s2", store::parse_device_id("333333333")); }),
            "Duplicate connection request");
}

TEST(CopyRemoteId, DisplayFormOnTheClipboardOrTheReason) {
  FakeClipboard fake;
  const auto cb = [&]() -> platform::Clipboard& { return fake; };
  for (const char* text : {"123-456-789", "123 456 789", "123456789"}) {
    // Cleared on each pass, so a copy that wrote nothing can't succeed on the text left by the
    // pass before.
    fake.text.reset();
    copy_remote_id(true, text, cb);
    EXPECT_EQ(fake.text, "123-456-789") << text;
  }
  fake.text.reset();
  // 12345678A has nine characters but ends in a letter, and gets the Device ID message rather than
  // the Remote ID one.
  struct Case {
    bool signed_in;
    std::string text;
    std::string error;
  } cases[] = {
      {false, "123456789", "Sign in to copy a Remote ID"},
      {true, std::string(33, '1'), "Invalid Remote ID"},
      {true, "0000000000000000000000000000", "Device ID must contain 26 identity characters and a check character"},
      {true, "12345678A", "Device ID must contain 26 identity characters and a check character"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_message_of([&] { copy_remote_id(c.signed_in, c.text, cb); }), c.error) << c.text;
  }
  // A valid 27-character Device ID is not a Remote ID.
  const std::string device = store::generate_device_id().text();
  EXPECT_EQ(error_message_of([&] { copy_remote_id(true, device, cb); }), "Invalid Remote ID");
  // None of the refused copies since the reset may have reached the clipboard.
  EXPECT_FALSE(fake.text);
  fake.fail = true;
  EXPECT_EQ(error_message_of([&] { copy_remote_id(true, "123456789", cb); }), "Clipboard is busy");
}

}  // namespace
}  // namespace loomview::launcher

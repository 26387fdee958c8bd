/*
 * Pins down the two halves of the action queue: how a JSON body becomes an Action, and how the
 * bounded channel behaves when it is full or when one end goes away. The parser tests cover the
 * object form, the array form and refused bodies. The queue tests run on a single thread, so they
 * depend on each call returning without help from another one.
 */
#include "launcher/action_queue.h"

#include "common/error.h"
#include "tests/support/error_of.h"

#include <gtest/gtest.h>

namespace loomview::launcher {
namespace {

using testing::error_message_of;

TEST(ParseActionJson, ReadsMembersAndSkipsUnknownOnes) {
  const Action a = parse_action_json(
      R"( {"action":"connect","id":"123 456 789","extra":[1,{"x":null}],"fps":255,"port":65535,)"
      R"("allow_input":null,"allow_files":false,"policy":{"view_only":true},"automatic":true} )");
  EXPECT_EQ(a.action, "connect");
  EXPECT_EQ(a.id, "123 456 789");
  // 255 and 65535 are the largest values of their types, so both upper bounds must be accepted.
  EXPECT_EQ(a.fps, 255);
  EXPECT_EQ(a.port, 65535);
  EXPECT_FALSE(a.allow_input.has_value());
  // This compares an optional with false; an empty one would not be equal, so it also proves that
  // the member was set.
  EXPECT_EQ(a.allow_files, false);
  EXPECT_TRUE(a.policy.view_only);
  EXPECT_TRUE(a.automatic);
  EXPECT_TRUE(a.comment.empty());
}

// The four elements fill policy, action, id and name in turn; notes and everything after it stay
// at their defaults.
TEST(ParseActionJson, ArrayFormTakesDefaultsAtItsEnd) {
  const Action a = parse_action_json(R"([{"disable_files":true},"save","111222333","Office"])");
  EXPECT_TRUE(a.policy.disable_files);
  EXPECT_EQ(a.action, "save");
  EXPECT_EQ(a.name, "Office");
  EXPECT_TRUE(a.notes.empty());
}

TEST(ParseActionJson, RefusedBodiesNameTheMember) {
  struct Case {
    const char* body;
    const char* contains;
  } cases[] = {
      {R"({"action":"a","action":"b"})", "action"},
      {R"({"fps":256})", "$.fps"},
      {R"({"port":70000})", "$.port"},
      {R"({"enabled":"yes"})", "$.enabled"},
      {R"({"id":null})", "$.id"},
      {R"({"action":"x"} x)", "byte"},
      {R"({"policy":{"view_only":1}})", "$.policy.view_only"},
  };
  for (const auto& c : cases) {
    // Matching a substring leaves the wording free but fixes the location: a nested member needs
    // its full path, and trailing text is reported by byte.
    const std::string msg = error_message_of([&] { parse_action_json(c.body); });
    EXPECT_NE(msg.find(c.contains), std::string::npos) << c.body << " -> " << msg;
  }
}

TEST(ActionQueue, SixtyFifthIsRefusedAndTheLastSenderClosesIt) {
  auto [sender, receiver] = make_action_queue();
  for (int i = 0; i < 64; ++i) {
    Action a = internal_action("refresh");
    ASSERT_EQ(try_send_launcher_event(sender, a), TrySend::sent);
    EXPECT_TRUE(a.action.empty());  // moved into the queue
  }
  Action extra = internal_action("copy_id");
  EXPECT_EQ(try_send_launcher_event(sender, extra), TrySend::full);
  EXPECT_EQ(extra.action, "copy_id");  // handed back
  // The second sender keeps the queue open after the first is reset. One receive then leaves 63 of
  // the 64 actions, which stay readable after the last sender goes.
  ActionSender clone = sender;
  sender.reset();
  EXPECT_TRUE(receiver.try_receive().has_value());
  clone.reset();
  std::size_t drained = 0;
  while (receiver.receive()) ++drained;
  EXPECT_EQ(drained, 63u);  // then closed, not blocked
}

TEST(ActionQueue, WaitingSendIsRefusedOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_action_queue();
  receiver.reset();
  EXPECT_FALSE(send_launcher_event(sender, internal_action("finished")));
}

}  // namespace
}  // namespace loomview::launcher

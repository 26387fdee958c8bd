/*
 * These tests drive SessionLoop one pass at a time on the test's own thread, with a scripted
 * window, real channels and a recording file session. The Harness owns both sides: a test puts key
 * records, menu commands, host events or video packets in, calls pass(), then reads the messages,
 * boxes, menus and file commands that came out. Reading the outgoing channel empties it, so the
 * place of each drain decides which passes a later check covers. Building a Harness already runs
 * the loop's constructor, which by default leaves a resolution request in that channel.
 */
#include "controller/session_loop.h"

#include "files/fake_file_session.h"

#include "common/log.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

namespace loomview::controller {
namespace {

// A window made of plain fields: tests set some of them as the state the loop polls, and the
// overrides record what the loop asked for in the others.
class FakeWindow final : public ViewerWindow {
 public:
  bool open = true;
  bool active = true;
  bool full = false;
  // Handed out from the front, one for each take_command call. Tests that queue several run as
  // many passes as there are commands.
  std::deque<int> commands;
  // The same size as the Harness's first frame, so the picture fills the client area without
  // margins unless a test changes one of them.
  PixelSize client{64, 48};
  std::optional<WindowPoint> pointer;
  MouseButtons buttons;
  bool answer_yes = false;
  int toggles = 0;
  // Counts one of the two ways to present; buffers counts the other. Together they show which path
  // a pass took, or that it presented nothing.
  int fitted = 0;
  int buffers = 0;
  std::vector<std::pair<std::string, std::string>> boxes;
  std::vector<Menu> files_menus;

  bool is_open() const override { return open; }
  bool is_active() const override { return active; }
  std::optional<int> take_command() override {
    if (commands.empty()) return std::nullopt;
    const int c = commands.front();
    commands.pop_front();
    return c;
  }
  PixelSize client_size() const override { return client; }
  std::optional<WindowPoint> pointer_position() const override { return pointer; }
  MouseButtons mouse_buttons() const override { return buttons; }
  bool fullscreen() const override { return full; }
  // Flips the state as well as counting, because the loop's next fullscreen() call must see the
  // result: what Esc does depends on it.
  void toggle_fullscreen() override {
    full = !full;
    ++toggles;
  }
  void present_fitted(const RemotePicture&) override { ++fitted; }
  void present_client_buffer(const std::vector<std::uint32_t>&, PixelSize) override { ++buffers; }
  void refresh() override {}
  void set_files_menu(const Menu& menu) override { files_menus.push_back(menu); }
  void show_information(std::string_view title, std::string_view text) override {
    boxes.emplace_back(std::string(title), std::string(text));
  }
  // The question is recorded whatever the answer, so a test can tell "asked and refused" from
  // "never asked".
  bool ask_yes_no(std::string_view title, std::string_view text) override {
    boxes.emplace_back(std::string(title), std::string(text));
    return answer_yes;
  }
  std::optional<std::filesystem::path> choose_file(std::string_view title) override {
    pickers.emplace_back(title);
    // Runs before the picker returns, which stands for things the user does while the dialog is
    // still open.
    if (on_picker) on_picker();
    return chosen;
  }
  std::optional<std::filesystem::path> choose_folder(std::string_view title) override {
    pickers.emplace_back(title);
    if (on_picker) on_picker();
    return chosen;
  }
  std::vector<std::string> pickers;
  // Empty means the user cancelled the picker.
  std::optional<std::filesystem::path> chosen;
  std::function<void()> on_picker;
};

// Fills every pixel with one colour at four bytes each, writing only the red and alpha bytes.
capture::CapturedFrame picture(std::uint32_t w, std::uint32_t h, std::uint8_t red) {
  capture::CapturedFrame f = capture::rgba_frame(w, h);
  for (std::size_t i = 0; i < f.data.size(); i += 4) {
    f.data[i] = red;
    f.data[i + 3] = 255;
  }
  return f;
}

// Everything is granted, so a test that switches off a single grant can put the difference in
// behaviour down to that grant.
SessionGrants full_control() {
  SessionGrants g;
  g.keyboard = g.mouse = g.clipboard = g.files = g.control = true;
  g.secure_attention = true;
  g.windows_signin = true;
  return g;
}

// The loop keeps a plain pointer to window, and the callbacks capture this, so a Harness must stay
// where it was built and not be moved. Because loop is declared after window and the channels, it
// is destroyed before them.
struct Harness {
  FakeWindow window;
  std::shared_ptr<KeyCaptureState> keys = std::make_shared<KeyCaptureState>();
  // Nothing empties this channel while a pass runs, as test and loop share a thread. A pass that
  // filled all 128 places would wait for space and never return, so long tests need to drain it
  // with sent().
  Channel<proto::SessionMessage> outgoing = make_channel<proto::SessionMessage>(128);
  Channel<proto::VideoPacket> video = make_channel<proto::VideoPacket>(8);
  Channel<transport::SessionEvent> events = make_channel<transport::SessionEvent>(16);
  Channel<clipboard::ClipboardCommand> clipboard_commands = make_channel<clipboard::ClipboardCommand>(16);
  clipboard::ClipboardFocus focus = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<files::RecordingFileSession> files = std::make_shared<files::RecordingFileSession>();
  std::unique_ptr<SessionLoop> loop;
  std::vector<files::FileCommand> file_commands;
  std::deque<std::vector<proto::FileEntry>> updates;
  int update_calls = 0;
  std::string manager_error;  // the start of the file manager fails with it

  // With the default display the constructor sends a resolution request. Tests that count messages
  // call sent() first to drop it, or pass nullopt.
  explicit Harness(SessionGrants grants = full_control(), bool phone = false,
                   std::optional<PixelSize> display = PixelSize{1920, 1080}) {
    SessionLoopParts parts;
    parts.grants = grants;
    parts.phone_layout = phone;
    parts.window = &window;
    parts.keys = keys;
    parts.outgoing = outgoing.sender;
    // The receiving ends move into the loop, so from here on the Harness can only send on these
    // two channels. Dropping the video sender is how a test plays the end of the reader.
    parts.video = std::move(video.receiver);
    parts.events = std::move(events.receiver);
    parts.clipboard = clipboard::ClipboardWorker(clipboard_commands.sender);
    parts.clipboard_focus = focus;
    // Two separate routes: file_session gets the host's file messages, while files.queue below
    // gets the commands chosen in the local menu.
    parts.file_session = files;
    parts.files.queue = [this](files::FileCommand c) { file_commands.push_back(std::move(c)); };
    parts.files.take_update = [this]() -> std::optional<std::vector<proto::FileEntry>> {
      // Counted before the check for an empty queue, so a poll that finds nothing counts too. The
      // test without the files grant relies on this to prove that no poll happened.
      ++update_calls;
      if (updates.empty()) return std::nullopt;
      auto u = std::move(updates.front());
      updates.pop_front();
      return u;
    };
    parts.files.start_file_manager = [this]() -> std::unique_ptr<files::FileWindowHandle> {
      // Throws on every call, even when manager_error is empty, so no test here gets a file
      // window.
      throw Error(manager_error);
    };
    loop = std::make_unique<SessionLoop>(std::move(parts), picture(64, 48, 10), display);
  }

  // Takes what is queued without waiting and stops when the channel is empty. A second call
  // returns only what was sent after the first.
  std::vector<proto::SessionMessage> sent() {
    std::vector<proto::SessionMessage> out;
    while (auto m = outgoing.receiver.try_receive()) out.push_back(std::move(*m));
    return out;
  }

  // The key events sent, as "usage+" / "usage-".
  std::string keys_sent() {
    std::string out;
    // This drains the channel, so control and pointer messages are thrown away here. A test that
    // needs them as well must call sent() once and examine that batch.
    for (const auto& m : sent()) {
      if (m.has_input_event() && m.input_event().has_key()) {
        const auto& k = m.input_event().key();
        out += std::to_string(k.key_code()) + (k.state() == 1 ? "+" : "-") + " ";
      }
    }
    return out;
  }

  // Works on a batch already drained, so the caller can check the same messages in other ways too.
  // The order of sending is kept.
  std::vector<proto::ControlCommand> controls(const std::vector<proto::SessionMessage>& messages) {
    std::vector<proto::ControlCommand> out;
    for (const auto& m : messages) {
      if (m.has_control()) out.push_back(proto::control_command(m.control()));
    }
    return out;
  }
};

TEST(SessionLoop, AsksForTheLocalResolutionFirstAndEnablesFilesByTheGrant) {
  Harness h;
  auto first = h.sent();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].type(), proto::kTypeControl);
  EXPECT_EQ(proto::control_command(first[0].control()), proto::ChangeResolution);
  EXPECT_EQ(first[0].control().target_width(), 1920u);
  EXPECT_EQ(first[0].control().target_height(), 1080u);
  // The menu was set once by the constructor, before any pass, with its items already enabled by
  // the grant.
  ASSERT_EQ(h.window.files_menus.size(), 1u);
  EXPECT_TRUE(h.window.files_menus[0].items[2].enabled);  // "Send file to remote…"

  Harness no_display(full_control(), false, std::nullopt);
  EXPECT_TRUE(no_display.sent().empty());
}

TEST(SessionLoop, HandsTheHostsFileMessagesToTheFileSession) {
  Harness h;
  proto::FileTransferMessage m;
  m.set_transfer_id("t1");
  m.mutable_file_chunk()->set_chunk_index(3);
  ASSERT_TRUE(h.events.sender.send(m));
  // The same chunk is sent twice on purpose: one pass must take both events from the channel and
  // hand both on, without dropping the repeat.
  ASSERT_TRUE(h.events.sender.send(m));
  h.loop->pass();
  const auto received = h.files->messages();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].file_chunk().chunk_index(), 3u);
}

TEST(SessionLoop, ClipboardSyncFollowsTheActiveWindowOnce) {
  Harness h;
  h.sent();
  h.loop->pass();
  // The second pass with an unchanged window must send nothing, since only a change between active
  // and inactive is reported to the host.
  h.loop->pass();
  EXPECT_EQ(h.controls(h.sent()), std::vector<proto::ControlCommand>{proto::EnableClipboardSync});
  EXPECT_TRUE(h.focus->load());
  h.window.active = false;
  h.loop->pass();
  h.loop->pass();
  EXPECT_EQ(h.controls(h.sent()), std::vector<proto::ControlCommand>{proto::DisableClipboardSync});
  EXPECT_FALSE(h.focus->load());
  // std::get throws if a queued command is something other than SetSync, so this also proves that
  // the two switches were the only commands the clipboard worker received.
  std::vector<bool> sync;
  while (auto c = h.clipboard_commands.receiver.try_receive()) sync.push_back(std::get<clipboard::SetSync>(*c).on);
  EXPECT_EQ(sync, (std::vector<bool>{true, false}));

  // Without the clipboard grant, neither becoming active nor becoming inactive tells the host
  // anything.
  auto no_clipboard = full_control();
  no_clipboard.clipboard = false;
  Harness quiet(no_clipboard);
  quiet.sent();
  quiet.loop->pass();
  quiet.window.active = false;
  quiet.loop->pass();
  EXPECT_TRUE(quiet.controls(quiet.sent()).empty());
}

TEST(SessionLoop, ClipboardTextIsAppliedOnlyWhileActive) {
  Harness h;
  proto::ClipboardMessage text;
  text.set_content("hello");
  // Set before the first pass, so the first text arrives while the window is inactive. It must be
  // dropped, not kept until the window becomes active, or the count at the end would be 2.
  h.window.active = false;
  ASSERT_EQ(h.events.sender.try_send(transport::SessionEvent(text)), TrySend::sent);
  h.loop->pass();
  h.window.active = true;
  ASSERT_EQ(h.events.sender.try_send(transport::SessionEvent(text)), TrySend::sent);
  h.loop->pass();
  // Becoming active also queues a sync command here, so only the Apply commands are counted.
  int applied = 0;
  while (auto c = h.clipboard_commands.receiver.try_receive()) applied += std::holds_alternative<clipboard::Apply>(*c);
  EXPECT_EQ(applied, 1);
}

TEST(SessionLoop, F11AndEscAreTheViewersOwnKeys) {
  Harness h;
  h.sent();
  h.keys->record_key(225, true, false);
  h.keys->record_key(4, true, false);
  h.keys->record_key(4, false, false);
  h.keys->record_key(225, false, false);
  h.loop->pass();
  EXPECT_EQ(h.keys_sent(), "225+ 4+ 4- 225- ");

  // Key 68 is F11. Both its press and its release are withheld, so the host never sees half of a
  // keystroke.
  h.keys->record_key(68, true, false);
  h.keys->record_key(68, false, false);
  h.loop->pass();
  EXPECT_TRUE(h.window.full);
  EXPECT_EQ(h.keys_sent(), "");
  // Key 41 is Esc, and its meaning depends on the window: in full screen it leaves full screen and
  // is kept from the host, while in a normal window, as in the next step, it goes to the host as
  // "41+ 41- ".
  h.keys->record_key(41, true, false);
  h.keys->record_key(41, false, false);
  h.loop->pass();
  EXPECT_FALSE(h.window.full);
  EXPECT_EQ(h.keys_sent(), "");
  h.keys->record_key(41, true, false);
  h.keys->record_key(41, false, false);
  h.loop->pass();
  EXPECT_FALSE(h.window.full);
  EXPECT_EQ(h.keys_sent(), "41+ 41- ");
}

TEST(SessionLoop, MenuCommandsReleaseHeldKeysAndSendCombinationsOnlyWithAnActiveKeyboard) {
  Harness h;
  h.keys->record_key(225, true, false);
  h.loop->pass();
  h.sent();
  h.window.commands.push_back(command::kCtrlShiftEsc);
  h.loop->pass();
  // The held 225 is released first, so the combination starts from a clean keyboard. Then the
  // modifiers 224 and 225 go down, 41 is pressed and released, and the modifiers come up in
  // reverse order.
  EXPECT_EQ(h.keys_sent(), "225- 224+ 225+ 41+ 41- 225- 224- ");

  h.keys->record_key(4, true, false);
  h.loop->pass();
  // A command that only changes the local view releases held keys as well: "4+" comes from the
  // pass before it and "4-" from the pass that runs it.
  h.window.commands.push_back(command::kStretch);
  h.loop->pass();
  EXPECT_EQ(h.keys_sent(), "4+ 4- ");
  EXPECT_TRUE(h.loop->stretch_to_fill());

  // Without the keyboard grant, neither typed keys nor key combinations are sent. Ctrl+Alt+Del
  // shows no box either, although the secure_attention grant is still on.
  auto no_keyboard = full_control();
  no_keyboard.keyboard = false;
  Harness watch(no_keyboard);
  watch.keys->record_key(4, true, false);
  watch.window.commands.push_back(command::kCapsLock);
  watch.loop->pass();
  watch.window.commands.push_back(command::kCtrlAltDel);
  watch.loop->pass();
  EXPECT_EQ(watch.keys_sent(), "");
  EXPECT_TRUE(watch.window.boxes.empty());

  // The phone layout ignores the stretch command.
  Harness phone(full_control(), true);
  phone.window.commands.push_back(command::kStretch);
  phone.loop->pass();
  EXPECT_FALSE(phone.loop->stretch_to_fill());
}

TEST(SessionLoop, HostActionsAndTheirReplies) {
  Harness h;
  h.sent();
  h.window.pointer = WindowPoint{10, 10};
  h.loop->pass();
  h.window.buttons = {true, false, false};
  h.loop->pass();
  // Drops the button press already sent. Otherwise the search below, which takes the first button
  // message, would find the press with state 1 instead of the release.
  h.sent();
  h.window.commands.push_back(command::kCtrlAltDel);
  h.loop->pass();
  const auto messages = h.sent();
  // The pressed button is released before the request.
  ASSERT_GE(messages.size(), 2u);
  const auto release = std::find_if(messages.begin(), messages.end(),
                                    [](const auto& m) { return m.has_input_event() && m.input_event().has_mouse_button(); });
  const auto request = std::find_if(messages.begin(), messages.end(), [](const auto& m) {
    return m.has_control() && proto::control_command(m.control()) == proto::SendSecureAttention;
  });
  ASSERT_NE(release, messages.end());
  ASSERT_NE(request, messages.end());
  EXPECT_LT(release - messages.begin(), request - messages.begin());
  EXPECT_EQ(release->input_event().mouse_button().state(), 0);

  proto::ControlMessage reply;
  reply.set_command(proto::SecureAttentionStatus);
  reply.set_message("denied");
  ASSERT_EQ(h.events.sender.try_send(transport::SessionEvent(reply)), TrySend::sent);
  // Two identical replies but a single box: the first reply settles the request that was waiting,
  // and the second has none left to answer.
  ASSERT_EQ(h.events.sender.try_send(transport::SessionEvent(reply)), TrySend::sent);
  h.loop->pass();
  EXPECT_EQ(h.window.boxes, (std::vector<std::pair<std::string, std::string>>{{"Host Ctrl+Alt+Del", "denied"}}));

  h.window.boxes.clear();
  // answer_yes is still false, so the question is shown, which makes the one box, and nothing is
  // sent.
  h.window.commands.push_back(command::kMoveToConsole);
  h.loop->pass();
  EXPECT_EQ(h.window.boxes.size(), 1u);
  EXPECT_TRUE(h.controls(h.sent()).empty());
  h.window.answer_yes = true;
  h.window.commands.push_back(command::kMoveToConsole);
  h.loop->pass();
  EXPECT_EQ(h.controls(h.sent()), std::vector<proto::ControlCommand>{proto::MoveToConsole});
  reply.set_command(proto::MoveToConsoleStatus);
  reply.set_succeeded(true);
  reply.set_message("moved");
  ASSERT_EQ(h.events.sender.try_send(transport::SessionEvent(reply)), TrySend::sent);
  h.loop->pass();
  // Checks the last box because the two questions asked earlier are still in the list.
  EXPECT_EQ(h.window.boxes.back(), (std::pair<std::string, std::string>{"Move host session to console", "moved"}));

  // When the host lacks these abilities, each command gives an explanation box instead of a
  // request.
  auto plain = full_control();
  plain.secure_attention = false;
  plain.windows_signin = false;
  Harness p(plain);
  p.sent();
  p.window.commands.push_back(command::kCtrlAltDel);
  p.loop->pass();
  p.window.commands.push_back(command::kMoveToConsole);
  p.loop->pass();
  ASSERT_EQ(p.window.boxes.size(), 2u);
  EXPECT_EQ(p.window.boxes[0].first, "Host Ctrl+Alt+Del unavailable");
  EXPECT_EQ(p.window.boxes[1].second,
            "This needs the Zelvan Loomview Host Service enabled for the host's Windows account (Setup option: "
            "Windows sign-in helper).");
  // Both passes ran since the last drain, so the clipboard message of the first active pass is
  // expected. Being alone, it shows that neither command reached the host.
  EXPECT_EQ(p.controls(p.sent()), std::vector<proto::ControlCommand>{proto::EnableClipboardSync});
}

TEST(SessionLoop, PointerMapsThroughThePictureAndNeedsTheMouseGrant) {
  Harness h;
  // The picture keeps its shape, so the height of 48 sets the scale to 1 and the spare width is
  // split: (128 - 64) / 2 = 32 on each side. Window x 32 is therefore the picture's left edge,
  // 0.0.
  h.window.client = {128, 48};  // the 64 x 48 picture sits at x 32..95
  h.window.pointer = WindowPoint{32, 0};
  h.loop->pass();
  auto messages = h.sent();
  ASSERT_FALSE(messages.empty());
  // The resolution and clipboard messages come earlier in the batch, so the pointer move is the
  // last one.
  const auto& move = messages.back();
  ASSERT_TRUE(move.has_input_event() && move.input_event().has_mouse_move());
  EXPECT_EQ(move.type(), proto::kTypeInputEvent);
  EXPECT_FLOAT_EQ(move.input_event().mouse_move().x(), 0.0f);
  // A wheel amount of 120 arrives as one scroll step. The pointer has not moved since the last
  // pass, so the scroll must be the only message.
  h.keys->record_wheel(0, 120);
  h.loop->pass();
  messages = h.sent();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].input_event().mouse_scroll().delta_y(), 1);

  auto no_mouse = full_control();
  no_mouse.mouse = false;
  Harness quiet(no_mouse);
  quiet.sent();
  quiet.window.pointer = WindowPoint{10, 10};
  quiet.window.buttons = {true, true, true};
  quiet.loop->pass();
  for (const auto& m : quiet.sent()) EXPECT_FALSE(m.has_input_event());
}

TEST(SessionLoop, EndsOnDisconnectClosedWindowOrReaderEndAndReleasesEverything) {
  {
    Harness h;
    h.window.commands.push_back(command::kDisconnect);
    EXPECT_EQ(h.loop->pass(), PassOutcome::ended);
  }
  {
    Harness h;
    h.window.open = false;
    EXPECT_EQ(h.loop->pass(), PassOutcome::ended);
  }
  {
    Harness h;
    h.sent();
    h.keys->record_key(224, true, false);
    h.keys->record_key(6, true, false);
    h.window.pointer = WindowPoint{5, 5};
    h.window.buttons = {false, false, false};
    EXPECT_EQ(h.loop->pass(), PassOutcome::running);
    h.window.buttons = {true, false, false};
    EXPECT_EQ(h.loop->pass(), PassOutcome::running);
    // Closing the sending side is what the loop sees when the reader has ended, and the next pass
    // must report the end.
    h.video.sender.reset();
    EXPECT_EQ(h.loop->pass(), PassOutcome::ended);
    // Empties the channel, so what follows comes from release_everything alone.
    h.sent();
    h.loop->release_everything();
    std::string out;
    for (const auto& m : h.sent()) {
      const auto& e = m.input_event();
      if (e.has_key()) out += "key " + std::to_string(e.key().key_code()) + (e.key().ctrl() ? " ctrl;" : ";");
      if (e.has_mouse_button()) out += "button " + std::to_string(e.mouse_button().state()) + ";";
    }
    // Key 6 is released while 224 is still held, so its event carries the ctrl flag. Then 224
    // goes, with no flag left, and the mouse button comes last. Releasing the modifier first would
    // change the flag on key 6.
    EXPECT_EQ(out, "key 6 ctrl;key 224;button 0;");
  }
}

TEST(SessionLoop, LaterFramesReplaceThePictureAndBadOnesAreIgnored) {
  Harness h;
  h.loop->pass();
  EXPECT_EQ(h.window.fitted, 1);
  h.loop->pass();
  // The picture, client size and mode are the same as at the last presentation, so the pass skips
  // drawing.
  EXPECT_EQ(h.window.fitted, 1);  // nothing new to show

  codec::ScreenEncoder encoder;
  auto packet = encoder.encode_frame(picture(32, 16, 200), true);
  ASSERT_EQ(h.video.sender.try_send(packet), TrySend::sent);
  // Queued behind a good packet, so the same pass meets both. The unknown codec must not disturb
  // the picture the good one brought.
  proto::VideoPacket garbage;
  garbage.set_codec(99);
  ASSERT_EQ(h.video.sender.try_send(garbage), TrySend::sent);
  // Must exist before the pass, as it is there to catch what that pass logs.
  log::Capture logs;
  h.loop->pass();
  EXPECT_EQ(h.loop->picture().width, 32u);
  // Red 200 is 0xC8 and sits in the third byte from the right, with green and blue zero and no
  // alpha: 0xC80000.
  EXPECT_EQ(h.loop->picture().pixels[0], 0xC80000u);
  EXPECT_EQ(h.window.fitted, 2);
  EXPECT_FALSE(logs.contains("Ignoring invalid remote frame"));

  // No new frame arrives, but the change of mode alone makes the pass present again, now through
  // the client buffer.
  h.window.commands.push_back(command::kStretch);
  h.loop->pass();
  EXPECT_EQ(h.window.buffers, 1);
}

TEST(SessionLoop, FirstFrameRefusalIsTheSessionsError) {
  // The Harness would build the loop with a valid frame, so the parts are put together by hand.
  // Only the window and the outgoing channel are filled in, because the constructor is expected to
  // throw.
  FakeWindow window;
  auto out = make_channel<proto::SessionMessage>(4);
  SessionLoopParts parts;
  parts.window = &window;
  parts.outgoing = out.sender;
  capture::CapturedFrame bad = picture(4, 4, 0);
  // A 4 x 4 frame needs 4 * 4 * 4 = 64 bytes; with one removed, 63 no longer match the stated
  // size.
  bad.data.pop_back();
  try {
    SessionLoop loop(std::move(parts), bad, std::nullopt);
    FAIL() << "accepted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Invalid remote screen frame length");
  }
}

proto::FileEntry entry(const std::string& name, std::uint64_t size) {
  proto::FileEntry e;
  e.set_name(name);
  e.set_size(size);
  return e;
}

TEST(SessionLoop, SharedFileListRebuildsTheFilesMenuAndDownloadsByIndex) {
  Harness h;
  h.updates.push_back({entry("a.txt", 12), entry("b.bin", 3)});
  ASSERT_EQ(h.loop->pass(), PassOutcome::running);
  ASSERT_EQ(h.window.files_menus.size(), 2u);
  // Refers into files_menus, where another set_files_menu call could move the elements, so it is
  // read before any further pass.
  const auto& items = h.window.files_menus[1].items;
  ASSERT_GE(items.size(), 2u);
  // Download commands are numbered from 1000 by position in the shared list: the first entry gets
  // 1000, the second 1001. They follow the fixed items, so they are found from the end of the
  // menu.
  EXPECT_EQ(items[items.size() - 2], (MenuItem{1000, "Download a.txt (12 bytes)", true}));
  EXPECT_EQ(items.back(), (MenuItem{1001, "Download b.bin (3 bytes)", true}));
  // With two entries the valid ids are 1000 and 1001. 1001 asks for "b.bin", while 1002 would be a
  // third entry and is ignored.
  h.window.commands = {1001, 1002, command::kRefreshSharedFiles, command::kCancelTransfer};
  for (int i = 0; i < 4; ++i) h.loop->pass();
  ASSERT_EQ(h.file_commands.size(), 3u);  // 1002 lies outside the list
  EXPECT_EQ(std::get<files::command::RequestSharedFile>(h.file_commands[0]).file_name, "b.bin");
  EXPECT_TRUE(std::holds_alternative<files::command::ListSharedFiles>(h.file_commands[1]));
  EXPECT_TRUE(std::holds_alternative<files::command::Cancel>(h.file_commands[2]));
}

TEST(SessionLoop, PickersQueueTheChoiceAndSwallowTheTypingDoneMeanwhile) {
  Harness h;
  h.window.chosen = "/tmp/report.pdf";
  h.window.on_picker = [&] { h.keys->record_key(4, true, false); };
  h.window.commands = {command::kSendFile};
  h.loop->pass();
  // The key recorded while the picker was open is gone by the end of the pass, so a later pass
  // cannot send to the host what was typed during the dialog.
  EXPECT_TRUE(h.keys->take_key_records().empty());
  // The cancelled picker still appears in the list of pickers opened, but queues no command and so
  // leaves the receive folder alone.
  h.window.chosen.reset();
  h.window.commands = {command::kChooseReceiveFolder};
  h.loop->pass();
  h.window.chosen = "/tmp/in";
  h.window.commands = {command::kChooseReceiveFolder};
  h.loop->pass();
  EXPECT_EQ(h.window.pickers, (std::vector<std::string>{"Send file to remote computer", "Choose folder for received files",
                                                        "Choose folder for received files"}));
  ASSERT_EQ(h.file_commands.size(), 2u);  // the cancelled picker queued nothing
  EXPECT_EQ(std::get<files::command::SendFile>(h.file_commands[0]).path, "/tmp/report.pdf");
  EXPECT_EQ(std::get<files::command::SetReceiveFolder>(h.file_commands[1]).path, "/tmp/in");
}

TEST(SessionLoop, FileManagerThatCannotStartShowsItsErrorAndTheSessionGoesOn) {
  Harness h;
  // The callback throws this text as an Error. The loop must catch it, show it in a box and report
  // the session as still running.
  h.manager_error = "Address in use";
  h.window.commands = {command::kOpenFileManager};
  EXPECT_EQ(h.loop->pass(), PassOutcome::running);
  ASSERT_EQ(h.window.boxes.size(), 1u);
  EXPECT_EQ(h.window.boxes[0], (std::pair<std::string, std::string>{"Cannot open file manager", "Address in use"}));
}

TEST(SessionLoop, WithoutTheFilesGrantEveryFilesItemIsDisabledAndIgnored) {
  SessionGrants g = full_control();
  g.files = false;
  Harness h(g);
  // An update and a chosen path are ready, so a command that slipped past the missing grant would
  // leave a trace: a second menu, a picker, a box or a queued command.
  h.updates.push_back({entry("a.txt", 12)});
  h.window.chosen = "/tmp/x";
  // 1000 would download the first shared file, so the ids made from the list are covered as well
  // as the fixed commands.
  h.window.commands = {command::kSendFile, command::kOpenFileManager, command::kCancelTransfer, 1000};
  for (int i = 0; i < 4; ++i) h.loop->pass();
  ASSERT_EQ(h.window.files_menus.size(), 1u);
  for (const auto& item : h.window.files_menus[0].items) EXPECT_FALSE(item.enabled);
  EXPECT_TRUE(h.file_commands.empty());
  EXPECT_TRUE(h.window.pickers.empty());
  EXPECT_TRUE(h.window.boxes.empty());
  EXPECT_EQ(h.update_calls, 0);
}

}  // namespace
}  // namespace loomview::controller

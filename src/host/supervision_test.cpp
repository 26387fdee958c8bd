/*
 * Runs the host-session supervision loop against scripted captures, a scripted host service and a
 * clock that moves only when a fake advances it, then checks the packets, pauses, log lines and
 * service calls that result. A rig wires these parts together and runs the loop to its end on the
 * test's thread, so queued packets are read only afterwards. The capture side usually ends a run
 * by clearing the shared running flag, which the loop reads at the start of a pass, so the pass
 * under way still completes. The last test instead starts the real thread with the machine's own
 * clock and sleep.
 */
#include "host/supervision.h"

#include "codec/screen_codec.h"
#include "common/log.h"
#include "host/status_card.h"
#include "platform/fake/fake_desktop_system.h"
#include "platform/fake/fake_screen_damage.h"
#include "platform/fake/fake_screen_grabber.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <filesystem>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace loomview::host {
namespace {

using namespace std::chrono_literals;
using host_service::ConsoleMoveOutcome;
using platform::SessionLockState;

// Every fourth byte, the alpha of an RGBA pixel, is set to 255 so the picture is opaque. Tests
// compare this data byte for byte with what the decoder gives back.
capture::CapturedFrame solid(std::uint64_t w, std::uint64_t h, std::uint8_t shade) {
  capture::CapturedFrame f = capture::rgba_frame(w, h, shade);
  for (std::size_t i = 3; i < f.data.size(); i += 4) f.data[i] = 255;
  return f;
}

// A script step at which the capture throws instead of yielding a picture.
struct Fail {};
using Step = std::variant<capture::CapturedFrame, Fail>;

// Plays its script; the last step also clears the running flag, so the loop ends after that pass.
class ScriptedCapturer final : public capture::ScreenCapturer {
 public:
  // The clock is borrowed and may be null, in which case the cost is ignored. The shared state
  // must be the one given to the loop, since clearing its flag is what ends the run.
  ScriptedCapturer(std::deque<Step> script, std::shared_ptr<SessionSharedState> shared, FakeClock* clock = nullptr,
                   std::chrono::nanoseconds cost = 0ns)
      : script_(std::move(script)), shared_(std::move(shared)), clock_(clock), cost_(cost) {}

  capture::CapturedFrame capture() override {
    // The cost is charged before the outcome is known, so a failing capture takes as long as a
    // successful one.
    if (clock_ != nullptr) clock_->advance(cost_);
    // An exhausted script keeps failing, so a further call throws rather than reading an empty
    // queue.
    Step step = Fail{};
    if (!script_.empty()) {
      step = std::move(script_.front());
      script_.pop_front();
    }
    // The flag is cleared before the throw or return below. The loop looks at it only when a pass
    // starts, so the last step is still encoded or answered with a card: a script of one picture
    // gives one packet.
    if (script_.empty()) shared_->set_running(false);
    if (std::holds_alternative<Fail>(step)) throw capture::CaptureError::desktop_unavailable();
    return std::get<capture::CapturedFrame>(std::move(step));
  }
  // The size is fixed and does not follow the script; one test plays card-sized pictures and
  // expects the shared geometry to take the picture's width.
  capture::DisplayInfo display_info() const override { return {"Scripted", 64, 48, 1.0, false}; }

 private:
  std::deque<Step> script_;
  std::shared_ptr<SessionSharedState> shared_;
  FakeClock* clock_;
  std::chrono::nanoseconds cost_;
};

// A host service without waiting: public fields set its answers and count the requests. The agent
// becomes active only through a successful enrollment check and stays so until it is stopped, even
// after its pictures run out, so the loop itself has to stop it.
class FakeService final : public SupervisionHostService {
 public:
  explicit FakeService(FakeClock& clock) : clock_(clock) {}

  bool is_enabled = false;
  SessionLockState state = SessionLockState::Unknown;
  std::deque<std::optional<ConsoleMoveOutcome>> moves;  // nullopt: the request fails
  bool enrollment_fails = false;
  int signin_frames = 0;  // pictures the agent yields before its capture fails

  std::vector<std::chrono::steady_clock::time_point> move_times;
  int enrollments = 0;
  int stops = 0;

  bool enabled() const override { return is_enabled; }
  bool signin_agent_active() override { return agent_; }
  capture::CapturedFrame capture_signin_frame() override {
    // Failing here leaves the agent active. With two frames, the first two calls succeed and the
    // third throws.
    if (signin_frames == 0) throw Error("Sign-in picture unavailable");
    --signin_frames;
    return solid(64, 48, 200);
  }
  void stop_signin_agent() override {
    ++stops;
    agent_ = false;
  }
  SessionLockState query_session_state() override { return state; }
  ConsoleMoveOutcome move_session_to_console() override {
    // The time is noted before the outcome is chosen, so a request that fails also counts in the
    // 15-second spacing check.
    move_times.push_back(clock_.steady_now());
    // Once the script is used up the answer is NotDisconnected, so an unexpected extra request
    // shows up in the recorded times instead of reading an empty queue.
    auto next = moves.empty() ? std::optional(ConsoleMoveOutcome::NotDisconnected) : moves.front();
    if (!moves.empty()) moves.pop_front();
    if (!next) throw Error("Host service unavailable");
    return *next;
  }
  void check_service_enrollment() override {
    // Counted before the possible throw, so failed attempts are included; the agent flag is then
    // left unchanged.
    ++enrollments;
    if (enrollment_fails) throw Error("Not enrolled");
    agent_ = true;
  }

 private:
  FakeClock& clock_;
  bool agent_ = false;
};

// One supervision over scripted parts, run on the test's thread.
struct Rig {
  // Declared first because the service keeps a reference to it; the scripted capturer and the
  // loop's machine also get its address, so captures, pauses and recorded times share one
  // timeline.
  FakeClock clock;
  std::shared_ptr<SessionSharedState> shared = std::make_shared<SessionSharedState>(CaptureGeometry{64, 48}, false);
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>(clock);
  std::vector<std::chrono::nanoseconds> sleeps;
  std::vector<std::string> host_log;
  bool capturable = false;
  bool remote = false;
  std::optional<RecordingConfig> recording;
  std::chrono::nanoseconds capture_cost = 0ns;
  // Called at the end of a pause, after the clock has moved, so a hook sees the time at which the
  // next pass would start.
  std::function<void()> on_sleep;

  // Nothing receives while the loop runs on this same thread, so the queue must hold a whole run's
  // packets; a send waiting for room would never finish.
  Channel<proto::SessionMessage> channel = make_channel<proto::SessionMessage>(10'000);

  void run(std::deque<Step> script) {
    run_with(std::make_unique<ScriptedCapturer>(std::move(script), shared, &clock, capture_cost));
  }

  // Serves for one run per rig, since the sender is moved out of the channel. The callbacks hold
  // the rig's address, so it must stay in place until the loop returns.
  void run_with(std::unique_ptr<capture::ScreenCapturer> capturer) {
    SupervisionInputs in;
    in.host_service = service;
    in.recording = recording;
    in.console_state = std::make_shared<SharedConsoleResolution>(new_console_resolution(false, ConsoleServices{}));
    in.shared = shared;
    in.capturer = std::move(capturer);
    in.outgoing = std::move(channel.sender);
    in.display_width = 64;
    in.display_height = 48;
    in.machine.user_desktop_capturable = [this] { return capturable; };
    in.machine.is_remote_session = [this] { return remote; };
    // Reads the same field as the service's own query, so the two sources of the lock state agree.
    in.machine.current_session_lock_state = [this] { return service->state; };
    in.machine.host_log = [this](std::string_view m) { host_log.emplace_back(m); };
    // Stands in for real waiting: the pause is recorded and added to the clock, so a 40-second run
    // takes no real time.
    in.machine.sleep = [this](std::chrono::nanoseconds d) {
      sleeps.push_back(d);
      clock.advance(d);
      if (on_sleep) on_sleep();
    };
    in.machine.clock = &clock;
    run_host_session_supervision(std::move(in));
  }

  // Empties the queue, so a second call would return nothing; callers keep the result.
  std::vector<proto::VideoPacket> packets() {
    std::vector<proto::VideoPacket> out;
    while (auto m = channel.receiver.try_receive()) out.push_back(m->video_packet());
    return out;
  }
};

std::vector<bool> keyframes(const std::vector<proto::VideoPacket>& packets) {
  std::vector<bool> out;
  for (const auto& p : packets) out.push_back(p.is_keyframe());
  return out;
}

// The pictures have the card's size, so a keyframe after a card cannot be put down to a change of
// size. Only the second of two equal pictures in a row is a delta: packets 1 and 5, counted from
// zero.
TEST(Supervision, CardsReplaceTheDesktopAndEveryCardAndTheFirstPictureAfterItAreKeyframes) {
  log::Capture logs;
  Rig rig;
  const auto a = solid(kCardWidth, kCardHeight, 10);
  const auto b = solid(kCardWidth, kCardHeight, 20);
  rig.run({a, a, Fail{}, Fail{}, b, b, Fail{}, a});

  const auto packets = rig.packets();
  ASSERT_EQ(packets.size(), 8u);
  EXPECT_EQ(keyframes(packets), (std::vector<bool>{true, false, true, true, true, false, true, true}));

  // What the controller sees: the pictures, and the desktop-access card in place of the failures.
  codec::ScreenDecoder decoder;
  const auto card = desktop_access_status_texts(true, false);
  const std::vector<const capture::CapturedFrame*> expected{&a, &a, &card, &card, &b, &b, &card, &a};
  // The decoder builds on the previous picture, so the packets must be applied in order, starting
  // with the keyframe.
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(decoder.apply(packets[i]).data, expected[i]->data) << "packet " << i;
  }

  // The failures form two stretches, steps 3 to 4 and step 7; each is logged once as it begins and
  // once when a picture ends it.
  EXPECT_EQ(logs.count("Windows desktop capture suspended"), 2u);
  EXPECT_EQ(logs.count("Windows desktop capture recovered"), 2u);
  for (const auto& r : logs.records()) {
    if (r.message == "Windows desktop capture suspended") {
      EXPECT_EQ(r.field("component"), "capture");
      EXPECT_EQ(r.field("state"), "desktop_unavailable");
      EXPECT_EQ(r.field("error"), "Windows input desktop is unavailable or protected");
    }
  }
  // The last pass streamed: input is allowed at the picture's size.
  EXPECT_TRUE(rig.shared->input_gate());
  EXPECT_EQ(rig.shared->geometry().width, kCardWidth);
}

TEST(Supervision, PacesPicturesAt33MillisecondsWithoutCatchingUpAndPausesASecondAfterACard) {
  struct Case {
    std::chrono::nanoseconds capture_cost;
    std::vector<std::chrono::nanoseconds> sleeps;
  };
  // The script is two pictures, a failure and a picture. A picture's pause is 33 ms less the time
  // the pass took, so a 10 ms capture leaves 23 ms and a 50 ms one leaves none. The pause after a
  // card stays a full second whatever the capture cost. The final pass pauses too, since the flag
  // is read only at the next start.
  const std::vector<Case> cases{
      {0ns, {33ms, 33ms, 1s, 33ms}},
      {10ms, {23ms, 23ms, 1s, 23ms}},
      {50ms, {1s}},  // slow passes: the next starts at once
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.capture_cost = c.capture_cost;
    const auto f = solid(64, 48, 1);
    rig.run({f, f, Fail{}, f});
    EXPECT_EQ(rig.sleeps, c.sleeps) << "cost " << c.capture_cost.count();
  }
}

// The desktop of a fake display whose picture (a shade) changes at the damage times; it ends the
// session once the clock reaches the end.
struct DamagedDesktop {
  // The times are offsets from the clock's value at construction. The object must outlive the
  // capturer it makes and must not move, because the source and the grabber's callbacks refer back
  // to it.
  explicit DamagedDesktop(Rig& rig, std::vector<std::chrono::milliseconds> changes, std::chrono::milliseconds end)
      : rig(rig), changes(std::move(changes)), end(end) {}

  // Passes calls through to the real capturer, adding only a way to end the run. The check sits in
  // the wait because a source that reports changes is paced by waiting, not by the machine's
  // sleep.
  class Source final : public capture::ScreenCapturer {
   public:
    Source(DamagedDesktop& d, std::unique_ptr<capture::WindowsCapturer> inner) : d_(d), inner_(std::move(inner)) {}
    capture::CapturedFrame capture() override { return inner_->capture(); }
    capture::DisplayInfo display_info() const override { return inner_->display_info(); }
    bool reports_changes() const override { return inner_->reports_changes(); }
    bool wait_for_change(std::chrono::steady_clock::time_point deadline) override {
      // The wait comes first because it moves the clock; checking the time before it would notice
      // the end one wait late.
      const bool changed = inner_->wait_for_change(deadline);
      if (d_.rig.clock.steady_now() >= d_.start + d_.end) d_.rig.shared->set_running(false);
      return changed;
    }

   private:
    DamagedDesktop& d_;
    std::unique_ptr<capture::WindowsCapturer> inner_;
  };

  // The shade at a time: the number of changes up to it.
  std::uint8_t shade_at(std::chrono::steady_clock::time_point t) const {
    return static_cast<std::uint8_t>(
        std::count_if(changes.begin(), changes.end(), [&](auto c) { return start + c <= t; }));
  }

  // With damage reports the fake is told the change times in advance; without them the capturer
  // gets a null damage source, and the loop has to grab on each tick.
  std::unique_ptr<capture::ScreenCapturer> make(bool with_damage) {
    auto grabber = std::make_unique<platform::FakeScreenGrabber>();
    grabber->set_size(64, 48);
    // Ownership of the grabber passes to the capturer below, so this pointer is used only for the
    // setup in between.
    auto* g = grabber.get();
    g->on_grab([this] {
      const auto now = rig.clock.steady_now();
      grabs.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - start));
      // Fixes the shade at the moment of the grab; the picture callback reads this value, not the
      // clock, so a repeated packet that shows a newer shade would be caught.
      shade = shade_at(now);
    });
    g->set_picture([this](std::uint64_t, std::uint64_t) { return std::array<std::uint8_t, 3>{shade, 0, 0}; });
    std::unique_ptr<platform::ScreenDamage> damage;
    if (with_damage) {
      auto fake = std::make_unique<platform::FakeScreenDamage>(rig.clock);
      for (auto c : changes) fake->change_at(start + c);
      damage = std::move(fake);
    }
    // The probes share this desktop, so the input desktop is named before a capture can ask for
    // it.
    desktop->set_input_desktop("Default");
    return std::make_unique<Source>(*this, std::make_unique<capture::WindowsCapturer>(std::move(grabber), probes,
                                                                                        rig.clock, std::move(damage)));
  }

  Rig& rig;
  std::vector<std::chrono::milliseconds> changes;
  std::chrono::milliseconds end;
  // Initialised from the rig member, so it must stay declared after it; likewise the probes after
  // the desktop they are built from.
  std::chrono::steady_clock::time_point start = rig.clock.steady_now();
  std::shared_ptr<platform::FakeDesktopSystem> desktop = std::make_shared<platform::FakeDesktopSystem>();
  platform::DesktopProbes probes{desktop, rig.clock};
  std::vector<std::chrono::milliseconds> grabs;
  std::uint8_t shade = 0;  // of the grab under way
};

TEST(Supervision, WithDamageReportsAChangeIsGrabbedAtOnceOrAtThe33MsMarkAndAQuietTickRepeatsThePicture) {
  Rig rig;
  DamagedDesktop desk(rig, {5ms, 100ms, 110ms, 112ms}, 190ms);
  rig.run_with(desk.make(true));

  // A change 5 ms after the first grab waits for its mark; one 67 ms after the last grab is taken
  // at once; two more within the period share the grab at the next mark.
  EXPECT_EQ(desk.grabs, (std::vector<std::chrono::milliseconds>{0ms, 33ms, 100ms, 133ms}));
  const auto packets = rig.packets();
  std::vector<std::uint64_t> times;
  for (const auto& p : packets) times.push_back(p.capture_timestamp() - packets[0].capture_timestamp());
  // The ticks at 66, 99 and 166 repeat a picture. The change at 100 cuts its tick short, and later
  // ticks count from there: 133, 166, then 199. That last wait passes the end at 190, so the flag
  // is clear before a packet is made.
  EXPECT_EQ(times, (std::vector<std::uint64_t>{0, 33, 66, 99, 100, 133, 166}));

  // Every packet has the bytes an encoder given a grab of the screen at that moment makes.
  codec::ScreenEncoder reference{codec::kHostBlockSize, codec::kHostCompressionLevel};
  // The reference encoder also carries state from frame to frame, so it is fed the same sequence,
  // with a keyframe only at the start. The shades are 0, 1, 1, 1, 2, 4, 4; the jump to 4 is the
  // two changes sharing the grab at 133.
  for (std::size_t i = 0; i < packets.size(); ++i) {
    auto frame = solid(64, 48, 0);
    const std::uint8_t shade = desk.shade_at(desk.start + std::chrono::milliseconds(times[i]));
    for (std::size_t k = 0; k < frame.data.size(); k += 4) {
      frame.data[k] = shade;
      frame.data[k + 1] = frame.data[k + 2] = 0;
    }
    // The timestamp is part of the serialized packet, so it is copied over before the bytes are
    // compared.
    frame.timestamp_ms = packets[i].capture_timestamp();
    EXPECT_EQ(reference.encode_frame(frame, i == 0).SerializeAsString(), packets[i].SerializeAsString())
        << "packet " << i;
  }
}

TEST(Supervision, WithoutDamageReportsEveryTickIsGrabbed) {
  Rig rig;
  DamagedDesktop desk(rig, {5ms}, 100ms);
  // Without reports nothing ends the run from the wait: the sleeps end it.
  auto* shared = rig.shared.get();
  // The pause after the grab at 66 ends at 99, just short of the limit, so a fourth grab follows;
  // the next pause ends at 132 and stops the run.
  rig.on_sleep = [&] {
    if (rig.clock.steady_now() >= desk.start + 100ms) shared->set_running(false);
  };
  rig.run_with(desk.make(false));
  EXPECT_EQ(desk.grabs, (std::vector<std::chrono::milliseconds>{0ms, 33ms, 66ms, 99ms}));
  EXPECT_EQ(rig.packets().size(), 4u);
}

TEST(Supervision, DisconnectedSessionIsMovedAtMostEvery15SecondsAndAMoveSkipsTheCard) {
  log::Capture logs;
  Rig rig;
  rig.service->is_enabled = true;
  rig.service->state = SessionLockState::Disconnected;
  rig.service->moves = {ConsoleMoveOutcome::NotDisconnected, std::nullopt, ConsoleMoveOutcome::Move};
  // Passes take one second each, so the requests fall at 0, 15 and 30 s, in passes 1, 16 and 31.
  // The remaining nine passes end before 45 s, when a fourth would be due.
  rig.run(std::deque<Step>(40, Fail{}));

  const auto& times = rig.service->move_times;
  ASSERT_EQ(times.size(), 3u);
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 15s);

  EXPECT_EQ(logs.count("Console transfer not needed"), 1u);
  EXPECT_EQ(logs.count("Disconnected session could not be moved to the console"), 1u);
  // The first answer, NotDisconnected, goes only to the log records, so the failed second request
  // is the first entry in the host log.
  EXPECT_EQ(rig.host_log.at(0), "Disconnected session could not be moved to the console: Host service unavailable");
  EXPECT_EQ(rig.host_log.at(1), "Disconnected Remote Desktop session moved to the console");
  for (const auto& r : logs.records()) {
    if (r.message == "Console transfer not needed") {
      EXPECT_EQ(r.field("decision"), "NotDisconnected");
    }
  }
  // The pass of the move pauses 500 ms and sends no card: one card per remaining pass.
  EXPECT_EQ(rig.packets().size(), 39u);
  EXPECT_EQ(std::count(rig.sleeps.begin(), rig.sleeps.end(), std::chrono::nanoseconds(500ms)), 1);
  // Suspended once: the stretch of failures is never interrupted by a picture.
  EXPECT_EQ(logs.count("Windows desktop capture suspended"), 1u);
}

TEST(Supervision, WithoutTheHostServiceNoMoveIsAskedAndTheCardAsksForTheService) {
  Rig rig;
  rig.service->state = SessionLockState::Disconnected;
  // The service is disabled by default in the fake, so the disconnected state alone must not lead
  // to a request.
  rig.run({Fail{}, Fail{}});
  EXPECT_TRUE(rig.service->move_times.empty());
  const auto packets = rig.packets();
  ASSERT_EQ(packets.size(), 2u);
  codec::ScreenDecoder decoder;
  EXPECT_EQ(decoder.apply(packets[0]).data, console_session_status_texts(false).data);
  EXPECT_FALSE(rig.shared->input_gate());
}

TEST(Supervision, LockedSessionAsksForSignInOnceThenStreamsTheSignInDesktopUntilItFails) {
  {
    // Pass 1 starts the agent (no card, no suspended event); passes 2-3 stream sign-in pictures;
    // pass 4's sign-in capture fails, the agent is stopped and the desktop fails too: the
    // sign-in pictures count as the request, so a card follows instead of a second request.
    log::Capture logs;
    Rig rig;
    rig.service->is_enabled = true;
    rig.service->state = SessionLockState::Locked;
    rig.service->signin_frames = 2;
    // Two steps cover four passes, because the desktop capturer is not asked while sign-in
    // pictures arrive. The second failure is reached only in pass 4, where it also ends the run.
    rig.run({Fail{}, Fail{}});
    EXPECT_EQ(rig.service->enrollments, 1);
    EXPECT_EQ(rig.service->stops, 1);
    const auto packets = rig.packets();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(keyframes(packets), (std::vector<bool>{true, false, true}));
    codec::ScreenDecoder decoder;
    EXPECT_EQ(decoder.apply(packets[0]).data, solid(64, 48, 200).data);
    EXPECT_EQ(logs.count("Windows desktop capture suspended"), 1u);
  }
  {
    // When the sign-in pictures stop, the desktop picture of the same pass is a keyframe.
    Rig rig;
    rig.service->is_enabled = true;
    rig.service->state = SessionLockState::Locked;
    rig.service->signin_frames = 1;
    const auto desk = solid(64, 48, 90);
    // The first failure starts the agent, the single sign-in picture follows, and the next sign-in
    // capture fails, so the desktop step is used in that same pass. Two packets result from three
    // passes.
    rig.run({Fail{}, desk});
    const auto packets = rig.packets();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(keyframes(packets), (std::vector<bool>{true, true}));
    codec::ScreenDecoder decoder;
    decoder.apply(packets[0]);
    EXPECT_EQ(decoder.apply(packets[1]).data, desk.data);
    EXPECT_TRUE(rig.shared->input_gate());
  }
}

TEST(Supervision, FailedAutomaticSignInIsLoggedAndNotRepeatedBeforeADesktopPicture) {
  log::Capture logs;
  Rig rig;
  rig.service->is_enabled = true;
  rig.service->state = SessionLockState::Locked;
  rig.service->enrollment_fails = true;
  const auto f = solid(64, 48, 5);
  // The first failure asks and is refused, the second does not ask again, and the picture makes a
  // new request possible, which the last failure uses: two requests. A refused request still gets
  // its card, so all four passes send a packet.
  rig.run({Fail{}, Fail{}, f, Fail{}});
  EXPECT_EQ(rig.service->enrollments, 2);
  EXPECT_EQ(logs.count("Automatic Windows sign-in unavailable: Not enrolled"), 2u);
  EXPECT_EQ(rig.packets().size(), 4u);
}

TEST(Supervision, AClosedChannelEndsTheLoopWhileTheFlagIsStillSet) {
  // Covers both ways of queueing a message: a picture, and the card sent when the capture fails.
  for (const bool capture_fails : {false, true}) {
    Rig rig;
    rig.channel.receiver.reset();
    // The script is far longer than the run should be. It clears the flag only at its last step,
    // so a flag still set shows that the failed send ended the loop.
    std::deque<Step> script(1000, capture_fails ? Step(Fail{}) : Step(solid(64, 48, 3)));
    rig.run(std::move(script));  // returns: the first queueing failed
    EXPECT_TRUE(rig.shared->running());
    EXPECT_TRUE(rig.sleeps.empty());
  }
}

TEST(Supervision, RecordsTheDesktopAndReportsARecordingThatCannotStart) {
  loomview::testing::TempDir dir;
  {
    log::Capture logs;
    Rig rig;
    rig.recording = RecordingConfig{dir / "rec" / "s.avi", 15};
    const auto f = solid(64, 48, 7);
    rig.run(std::deque<Step>(10, f));
    EXPECT_EQ(logs.count("Recording automatically accepted session to " + (dir / "rec" / "s.avi").string()), 1u);
    const std::string file = loomview::testing::read_file(dir / "rec" / "s.avi");
    EXPECT_NE(file.find("00dc"), std::string::npos);  // at least one stored frame
    EXPECT_EQ(file.substr(0, 4), "RIFF");
  }
  {
    log::Capture logs;
    Rig rig;
    // A frame rate of zero is rejected when the recording starts; the session goes on without it
    // and still sends its picture.
    rig.recording = RecordingConfig{dir / "bad.avi", 0};
    rig.run({solid(64, 48, 7)});
    EXPECT_EQ(logs.count("Screen recording could not start: Invalid recording frame rate"), 1u);
    EXPECT_EQ(rig.packets().size(), 1u);
  }
}

TEST(Supervision, ThrottleAllowsOneRequestPer15WholeSeconds) {
  FakeClock clock;
  std::optional<std::chrono::steady_clock::time_point> last;
  EXPECT_FALSE(host_action_throttle(last, false, true, clock));
  EXPECT_FALSE(host_action_throttle(last, true, false, clock));
  // Refused requests leave the time empty, so they do not delay the first allowed one.
  EXPECT_FALSE(last.has_value());
  EXPECT_TRUE(host_action_throttle(last, true, true, clock));
  // 14,999 ms counts as 14 whole seconds and is refused; one more millisecond makes 15. The
  // refusal must not store a new time, or the next request would be refused as well.
  clock.advance(14'999ms);
  EXPECT_FALSE(host_action_throttle(last, true, true, clock));
  clock.advance(1ms);
  EXPECT_TRUE(host_action_throttle(last, true, true, clock));
  EXPECT_EQ(*last, clock.steady_now());
}

TEST(Supervision, StartedOnItsOwnThreadItEndsWhenTheFlagIsCleared) {
  auto shared = std::make_shared<SessionSharedState>(CaptureGeometry{64, 48}, false);
  auto channel = make_channel<proto::SessionMessage>(64);
  // Used only by the fake service. The machine keeps its default clock and sleep, so this loop
  // runs in real time.
  FakeClock clock;
  SupervisionInputs in;
  in.host_service = std::make_shared<FakeService>(clock);
  in.console_state = std::make_shared<SharedConsoleResolution>(new_console_resolution(false, ConsoleServices{}));
  in.shared = shared;
  in.capturer = std::make_unique<capture::SyntheticCapturer>(64, 48);
  in.outgoing = channel.sender;
  in.machine.user_desktop_capturable = [] { return true; };
  in.machine.is_remote_session = [] { return false; };
  in.machine.current_session_lock_state = [] { return SessionLockState::Unlocked; };
  in.machine.host_log = [](std::string_view) {};
  auto handle = start_host_session_supervision(std::move(in));
  auto first = channel.receiver.receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->video_packet().is_keyframe());
  // The synthetic source never ends the session itself, so the flag is cleared here, once a first
  // packet has shown that the loop is running.
  shared->set_running(false);
  // Drain so a blocked send can finish, then wait for the thread.
  while (!handle.finished()) channel.receiver.receive_for(10ms);
  handle.join();
}

}  // namespace
}  // namespace loomview::host

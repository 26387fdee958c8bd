#pragma once

// Applies a controller's input events to this desktop and remembers what they hold down, so that
// nothing stays pressed after the controller has gone.

#include "input/input_error.h"
#include "platform/input_sink.h"
#include "proto/session_message.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace loomview::input {

class InputBackend {
 public:
  virtual ~InputBackend() = default;
  // Throws Error of InputErrorKind.
  virtual void inject(const proto::InputEvent& event) = 0;
  virtual void set_geometry(std::uint64_t width, std::uint64_t height) = 0;
};

// Sends each event's records to the desktop through the platform's input sink.
class SendInputBackend final : public InputBackend {
 public:
  explicit SendInputBackend(std::shared_ptr<platform::InputSink> sink, std::uint64_t width = 0,
                            std::uint64_t height = 0);
  void inject(const proto::InputEvent& event) override;
  // Recorded only: positions go out in normalised absolute units.
  void set_geometry(std::uint64_t width, std::uint64_t height) override;
  std::uint64_t width() const { return width_; }
  std::uint64_t height() const { return height_; }

 private:
  std::shared_ptr<platform::InputSink> sink_;
  std::uint64_t width_;
  std::uint64_t height_;
};

// Keeps the events; nothing reaches the desktop. For synthetic sessions.
class RecordingInputBackend final : public InputBackend {
 public:
  explicit RecordingInputBackend(std::uint64_t width = 0, std::uint64_t height = 0);
  void inject(const proto::InputEvent& event) override;
  void set_geometry(std::uint64_t width, std::uint64_t height) override;
  const std::vector<proto::InputEvent>& events() const { return events_; }
  std::uint64_t width() const { return width_; }
  std::uint64_t height() const { return height_; }

 private:
  std::vector<proto::InputEvent> events_;
  std::uint64_t width_;
  std::uint64_t height_;
};

struct HeldButton {
  std::int32_t button = 0;
  std::int32_t state = 1;
  float x = 0;
  float y = 0;
};

// One per host connection, used from one task at a time.
class InputInjector {
 public:
  explicit InputInjector(std::unique_ptr<InputBackend> backend);
  // Releases whatever is still held.
  ~InputInjector();
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

  // Hands the event to the back end; the held lists change only when that succeeded. Throws the
  // back end's Error.
  void inject_input(const proto::InputEvent& event);
  // Updates the held lists only, for input delivered another way.
  void track_pressed_input(const proto::InputEvent& event);
  void set_input_geometry(std::uint64_t width, std::uint64_t height);
  // Releases every held key (others before the modifiers 224..231), then every held button; a
  // failed release is logged and the rest still go. Both lists are empty afterwards.
  void release_all_inputs() noexcept;

  const std::vector<HeldButton>& held_buttons() const { return held_buttons_; }
  const std::vector<proto::KeyEvent>& held_keys() const { return held_keys_; }
  InputBackend& backend() { return *backend_; }

 private:
  std::vector<HeldButton> held_buttons_;
  std::vector<proto::KeyEvent> held_keys_;
  std::unique_ptr<InputBackend> backend_;
};

}  // namespace loomview::input

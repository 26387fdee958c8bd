/*
 * Delivers a controller's input events through a back end and keeps account of the keys and
 * buttons they leave pressed. inject_input passes an event to the back end, which turns it into
 * records for the sink or stores a copy, and then updates the held lists. From those lists
 * release_all_inputs builds matching releases and sends them through the same back end. The
 * destructor calls it as well, while the back end still exists.
 */
#include "input/input_injector.h"

#include "common/log.h"
#include "input/input_records.h"
#include "input/key_map.h"

#include <algorithm>
#include <span>

namespace loomview::input {

SendInputBackend::SendInputBackend(std::shared_ptr<platform::InputSink> sink, std::uint64_t width,
                                   std::uint64_t height)
    : sink_(std::move(sink)), width_(width), height_(height) {}

void SendInputBackend::inject(const proto::InputEvent& event) {
  for (const platform::InputRecord& record : input_records(event)) {
    // One record per send ties a failure to this record. Records already sent stay sent: a scroll
    // in both directions may have moved vertically before the horizontal part throws.
    const platform::InputSendResult result = sink_->send(std::span(&record, 1));
    if (result.sent != 1) {
      throw send_input_failed(result.error_text.empty() ? std::to_string(result.error_code) : result.error_text);
    }
  }
}

void SendInputBackend::set_geometry(std::uint64_t width, std::uint64_t height) {
  width_ = width;
  height_ = height;
}

RecordingInputBackend::RecordingInputBackend(std::uint64_t width, std::uint64_t height)
    : width_(width), height_(height) {}

void RecordingInputBackend::inject(const proto::InputEvent& event) {
  // Nothing reaches a desktop here; the debug line shows what would have.
  if (event.has_key()) {
    log::debug("loomview_input", "Recorded input: key {} {}", event.key().key_code(),
               event.key().state() == 1 ? "pressed" : "released");
  } else if (event.has_mouse_button()) {
    log::debug("loomview_input", "Recorded input: button {} {}", event.mouse_button().button(),
               event.mouse_button().state() == 1 ? "pressed" : "released");
  }
  events_.push_back(event);
}

void RecordingInputBackend::set_geometry(std::uint64_t width, std::uint64_t height) {
  width_ = width;
  height_ = height;
}

InputInjector::InputInjector(std::unique_ptr<InputBackend> backend) : backend_(std::move(backend)) {}

InputInjector::~InputInjector() { release_all_inputs(); }

void InputInjector::inject_input(const proto::InputEvent& event) {
  // A press that throws, such as usage 0x32 on the sending back end, never enters the lists and
  // gets no release later. A release that throws leaves its entry in place for release_all_inputs
  // to try again.
  backend_->inject(event);
  track_pressed_input(event);
}

void InputInjector::track_pressed_input(const proto::InputEvent& event) {
  switch (event.event_case()) {
    case proto::InputEvent::kMouseMove:
      // After a drag the release must land where the pointer is now, not where the press was.
      for (HeldButton& b : held_buttons_) {
        b.x = event.mouse_move().x();
        b.y = event.mouse_move().y();
      }
      break;
    case proto::InputEvent::kMouseButton: {
      const auto& e = event.mouse_button();
      // Erasing before adding keeps one entry per button and moves a repeated press to the end:
      // pressing 0, 1, 0 leaves 1, 0. Any state but 1 only erases.
      std::erase_if(held_buttons_, [&](const HeldButton& b) { return b.button == e.button(); });
      if (e.state() == kStatePressed) held_buttons_.push_back(HeldButton{e.button(), e.state(), e.x(), e.y()});
      break;
    }
    case proto::InputEvent::kKey: {
      const auto& e = event.key();
      std::erase_if(held_keys_, [&](const proto::KeyEvent& k) {
        return k.key_code() == e.key_code() && k.code_type() == e.code_type();
      });
      if (e.state() == kStatePressed) held_keys_.push_back(e);
      break;
    }
    case proto::InputEvent::kMouseScroll:
    case proto::InputEvent::EVENT_NOT_SET: break;
  }
}

void InputInjector::set_input_geometry(std::uint64_t width, std::uint64_t height) {
  backend_->set_geometry(width, height);
}

void InputInjector::release_all_inputs() noexcept {
  // Modifiers last, so that a held Ctrl does not turn the release of C into a shortcut on its own.
  const auto is_modifier = [](const proto::KeyEvent& k) {
    return k.key_code() >= kHidLeftControl && k.key_code() <= kHidRightGui;
  };
  // Taken out before anything is sent, so a second call, such as the destructor's after an
  // explicit one, finds nothing to release.
  std::vector<proto::KeyEvent> keys = std::move(held_keys_);
  held_keys_.clear();
  // Press order survives within both groups: 224, 6, 225, 0x41 goes out as 6, 0x41, 224, 225.
  std::stable_partition(keys.begin(), keys.end(), [&](const proto::KeyEvent& k) { return !is_modifier(k); });
  for (const proto::KeyEvent& held : keys) {
    // The try sits inside the loop because an exception leaving this noexcept method would
    // terminate the process.
    try {
      proto::InputEvent release;
      release.set_timestamp(0);
      proto::KeyEvent* key = release.mutable_key();
      key->set_key_code(held.key_code());
      key->set_code_type(held.code_type());
      key->set_text(held.text());
      key->set_state(0);
      backend_->inject(release);
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "Failed to release key at disconnect: {}", e.what());
    }
  }
  std::vector<HeldButton> buttons = std::move(held_buttons_);
  held_buttons_.clear();
  for (const HeldButton& held : buttons) {
    try {
      proto::InputEvent release;
      release.set_timestamp(0);
      proto::MouseButtonEvent* button = release.mutable_mouse_button();
      button->set_button(held.button);
      button->set_state(0);
      button->set_x(held.x);
      button->set_y(held.y);
      backend_->inject(release);
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "Failed to release mouse button at disconnect: {}", e.what());
    }
  }
}

}  // namespace loomview::input

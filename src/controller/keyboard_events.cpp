/*
 * Keeps the set of keys held remotely in step with the events it produces: a press is sent when
 * its key enters the set, a release when it leaves. Modifier flags are read from that same set, so
 * it has to be updated before an event is built. Local keys are expected to be taken out of a
 * batch before it is translated.
 */
#include "controller/keyboard_events.h"

#include <algorithm>

namespace loomview::controller {

bool is_modifier(std::uint32_t usage) { return usage >= hid::kLeftControl && usage <= hid::kRightGui; }

namespace {

bool held(const PressedKeys& keys, std::uint32_t a, std::uint32_t b) { return keys.contains(a) || keys.contains(b); }

bool repeats_remotely(std::uint32_t usage) {
  return !is_modifier(usage) && usage != hid::kCapsLock && usage != hid::kScrollLock && usage != hid::kPause &&
         usage != hid::kNumLock;
}

}  // namespace

proto::InputEvent make_key_event(const PressedKeys& keys, std::uint32_t usage, std::int32_t state) {
  proto::InputEvent event;
  event.set_timestamp(0);
  auto* key = event.mutable_key();
  key->set_key_code(usage);
  key->set_state(state);
  key->set_shift(held(keys, hid::kLeftShift, hid::kRightShift));
  key->set_ctrl(held(keys, hid::kLeftControl, hid::kRightControl));
  key->set_alt(held(keys, hid::kLeftAlt, hid::kRightAlt));
  key->set_meta(held(keys, hid::kLeftGui, hid::kRightGui));
  key->set_code_type(kCodeTypeHidUsage);
  return event;
}

// The keys are copied into a list first because the loop below erases from the set. Ordinary keys
// go first so their releases still carry the modifiers: with Ctrl and C held, C is released with
// ctrl set, then Ctrl with no flags.
std::vector<proto::InputEvent> release_all_keys(PressedKeys& keys) {
  std::vector<std::uint32_t> order;
  for (auto usage : keys) {
    if (!is_modifier(usage)) order.push_back(usage);
  }
  for (auto usage : keys) {
    if (is_modifier(usage)) order.push_back(usage);
  }
  std::vector<proto::InputEvent> out;
  for (auto usage : order) {
    keys.erase(usage);
    out.push_back(make_key_event(keys, usage, kKeyReleased));
  }
  return out;
}

std::vector<proto::InputEvent> translate_key_records(PressedKeys& keys, bool keyboard_active,
                                                     const std::vector<RawKeyRecord>& records) {
  if (!keyboard_active) return release_all_keys(keys);
  std::vector<proto::InputEvent> out;
  for (const auto& r : records) {
    if (r.release_all) {
      auto released = release_all_keys(keys);
      out.insert(out.end(), released.begin(), released.end());
    } else if (r.down && r.repeat) {
      // A repeat is sent as another press, but only for a key already held; one whose first press
      // was never recorded is dropped.
      if (keys.contains(r.usage) && repeats_remotely(r.usage)) out.push_back(make_key_event(keys, r.usage, kKeyPressed));
    } else if (r.down) {
      // Inserting first makes Shift's own press carry the shift flag, and a second press of a held
      // key is skipped.
      if (!keys.insert(r.usage).second) continue;
      out.push_back(make_key_event(keys, r.usage, kKeyPressed));
      if (r.usage == hid::kPause) {
        // Pause does not stay held, so its later release record finds nothing to erase and sends
        // nothing.
        keys.erase(r.usage);
        out.push_back(make_key_event(keys, r.usage, kKeyReleased));
      }
    } else if (keys.erase(r.usage) > 0) {
      out.push_back(make_key_event(keys, r.usage, kKeyReleased));
    } else if (r.usage == hid::kPrintScreen) {
      // The system may keep Print Screen's press to itself; the release alone stands for both.
      out.push_back(make_key_event(keys, r.usage, kKeyPressed));
      out.push_back(make_key_event(keys, r.usage, kKeyReleased));
    }
  }
  return out;
}

std::vector<proto::InputEvent> send_key_combination(PressedKeys& keys, const std::vector<std::uint32_t>& usages) {
  auto out = release_all_keys(keys);
  for (auto usage : usages) {
    // A usage listed twice is pressed once, and the erase below likewise releases it once.
    if (keys.insert(usage).second) out.push_back(make_key_event(keys, usage, kKeyPressed));
  }
  for (auto it = usages.rbegin(); it != usages.rend(); ++it) {
    if (keys.erase(*it) > 0) out.push_back(make_key_event(keys, *it, kKeyReleased));
  }
  return out;
}

bool take_local_keys(std::vector<RawKeyRecord>& records, bool fullscreen) {
  bool toggle = false;
  for (const auto& r : records) {
    // Only a fresh press asks for the toggle, while the removal below also takes repeats and
    // releases, so no stray half of a local key reaches the remote. Release-all records stay in
    // the batch.
    if (r.release_all || !r.down || r.repeat) continue;
    if (r.usage == hid::kF11 || (fullscreen && r.usage == hid::kEscape)) toggle = true;
  }
  std::erase_if(records, [&](const RawKeyRecord& r) {
    return !r.release_all && (r.usage == hid::kF11 || (fullscreen && r.usage == hid::kEscape));
  });
  return toggle;
}

}  // namespace loomview::controller

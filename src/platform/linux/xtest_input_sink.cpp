// The input sink on X11: XTest fake events on DISPLAY. Scan codes (set 1) go through the kernel's
// evdev key numbers, which X servers with the evdev rules use as key code minus 8; virtual keys go
// through their keysym and the server's keyboard map.

#include "platform/input_sink.h"
#include "platform/linux/x11_error_trap.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>

namespace loomview::platform {
namespace {

// Turns mouse and keyboard records into faked X events, sent one record at a time over a
// connection that is opened on first use. The send method wraps each record in an error trap and a
// sync, so an error reported by the server is tied to the record that caused it, and the batch
// stops there. Keys become X key codes through the tables below, while mouse records become
// motion, button and wheel-click events. A lost connection is only flagged by its callback; send
// closes it afterwards, and the next send opens a new one.
constexpr unsigned kEvdevToXKeycode = 8;
// A wheel record far beyond any real device is cut to this many notches, so one event cannot flood
// the server with millions of clicks.
constexpr std::int64_t kMaxNotchesPerRecord = 100;

// Set-1 scan code (plain) -> evdev key number. Plain codes 0x01..0x58 are the evdev numbers
// themselves, except those listed here.
std::optional<unsigned> evdev_from_plain(std::uint16_t scan) {
  switch (scan) {
    case 0x54: return 99;   // SysRq
    // Inside the range accepted below, but without a key here, so it must be refused before the
    // range check.
    case 0x55: return std::nullopt;
    case 0x64: return 183;  // F13
    case 0x65: return 184;  // F14
    case 0x66: return 185;  // F15
    default: break;
  }
  // Scan code 0x1E passes through as 30 and later becomes X key code 38. Zero and the unlisted
  // codes above 0x58 are refused.
  if (scan >= 0x01 && scan <= 0x58) return scan;
  return std::nullopt;
}

// E0-prefixed set-1 scan code -> evdev key number.
std::optional<unsigned> evdev_from_extended(std::uint16_t scan) {
  switch (scan) {
    case 0x1C: return 96;   // keypad Enter
    case 0x1D: return 97;   // right Control
    case 0x35: return 98;   // keypad /
    case 0x37: return 99;   // Print Screen
    case 0x38: return 100;  // right Alt
    // Plain 0x45 is also 69, so both forms press the same key.
    case 0x45: return 69;   // Num Lock
    case 0x47: return 102;  // Home
    case 0x48: return 103;  // Up
    case 0x49: return 104;  // Page Up
    case 0x4B: return 105;  // Left
    case 0x4D: return 106;  // Right
    case 0x4F: return 107;  // End
    case 0x50: return 108;  // Down
    case 0x51: return 109;  // Page Down
    case 0x52: return 110;  // Insert
    case 0x53: return 111;  // Delete
    case 0x5B: return 125;  // left GUI
    case 0x5C: return 126;  // right GUI
    case 0x5D: return 127;  // Application
    // There is no range to fall back on here: an unlisted code is refused, and send reports it as
    // an error.
    default: return std::nullopt;
  }
}

// Virtual-key code -> keysym.
std::optional<KeySym> keysym_from_virtual_key(std::uint16_t vk) {
  if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
  // The letter keysyms are the lower-case ones, so 0x42 gives XK_b. Case comes from a Shift key
  // sent as its own record.
  if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
  if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);
  // Covers F1 to F24: 0x87 is 23 past 0x70 and gives XK_F24.
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
  switch (vk) {
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    case 0x0C: return XK_Clear;
    case 0x0D: return XK_Return;
    // The codes that name no side, 0x10 to 0x12, press the left key, the same as 0xA0, 0xA2 and
    // 0xA4.
    case 0x10: return XK_Shift_L;
    case 0x11: return XK_Control_L;
    case 0x12: return XK_Alt_L;
    case 0x13: return XK_Pause;
    case 0x14: return XK_Caps_Lock;
    case 0x1B: return XK_Escape;
    case 0x20: return XK_space;
    case 0x21: return XK_Prior;
    case 0x22: return XK_Next;
    case 0x23: return XK_End;
    case 0x24: return XK_Home;
    case 0x25: return XK_Left;
    case 0x26: return XK_Up;
    case 0x27: return XK_Right;
    case 0x28: return XK_Down;
    case 0x2C: return XK_Print;
    case 0x2D: return XK_Insert;
    case 0x2E: return XK_Delete;
    case 0x5B: return XK_Super_L;
    case 0x5C: return XK_Super_R;
    case 0x5D: return XK_Menu;
    case 0x6A: return XK_KP_Multiply;
    case 0x6B: return XK_KP_Add;
    case 0x6C: return XK_KP_Separator;
    case 0x6D: return XK_KP_Subtract;
    case 0x6E: return XK_KP_Decimal;
    case 0x6F: return XK_KP_Divide;
    case 0x90: return XK_Num_Lock;
    case 0x91: return XK_Scroll_Lock;
    case 0xA0: return XK_Shift_L;
    case 0xA1: return XK_Shift_R;
    case 0xA2: return XK_Control_L;
    case 0xA3: return XK_Control_R;
    case 0xA4: return XK_Alt_L;
    case 0xA5: return XK_Alt_R;
    case 0xBA: return XK_semicolon;
    case 0xBB: return XK_equal;
    case 0xBC: return XK_comma;
    case 0xBD: return XK_minus;
    case 0xBE: return XK_period;
    case 0xBF: return XK_slash;
    case 0xC0: return XK_grave;
    case 0xDB: return XK_bracketleft;
    case 0xDC: return XK_backslash;
    case 0xDD: return XK_bracketright;
    case 0xDE: return XK_apostrophe;
    case 0xE2: return XK_less;
    default: return std::nullopt;
  }
}

class XTestInputSink final : public InputSink {
 public:
  XTestInputSink() = default;
  ~XTestInputSink() override { close_display(); }
  // The connection callback holds a pointer to this object, so it must stay at one address;
  // deleting the copies rules out moves too.
  XTestInputSink(const XTestInputSink&) = delete;
  XTestInputSink& operator=(const XTestInputSink&) = delete;

  // Sends the records in order and stops at the first failure, with sent counting those before it.
  // If the second of three fails, sent is 1 and the third is not tried. Events from earlier
  // records are not undone.
  InputSendResult send(std::span<const InputRecord> records) override {
    InputSendResult result;
    if (!ensure_display()) {
      result.error_code = 1;
      result.error_text = open_failure_;
      return result;
    }
    for (const InputRecord& record : records) {
      std::string error;
      {
        // The inner scope ends the trap before close_display may run below.
        x11::ErrorTrap trap(display_);
        error = record.type == InputRecordType::mouse ? send_mouse(record.mouse) : send_keyboard(record.keyboard);
        // Xlib only queues the faked events. The sync sends them and waits until the server has
        // handled them, so its errors arrive while this record's trap is still in place.
        XSync(display_, False);
        if (error.empty() && trap.failed()) error = trap.text();
      }
      if (error.empty() && lost_) error = "connection to the display server lost";
      if (!error.empty()) {
        // Only a broken connection is dropped. After a refused key or a server error the same one
        // serves the next call, with its wheel remainders intact.
        if (lost_) close_display();
        result.error_code = 1;
        result.error_text = std::move(error);
        return result;
      }
      ++result.sent;
    }
    return result;
  }

 private:
  bool ensure_display() {
    if (display_ != nullptr) return true;
    display_ = x11::open_trapped_display(&XTestInputSink::on_connection_lost, this, open_failure_);
    if (display_ == nullptr) return false;
    // Reset before the extension query, because close_display reads this flag to decide whether
    // the connection can still be closed.
    lost_ = false;
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (XTestQueryExtension(display_, &event_base, &error_base, &major, &minor) != True) {
      // Without this, display_ would stay set and the next call would take the connection as
      // usable. Closing it means the extension is asked for again on the next send.
      close_display();
      open_failure_ = "the display server offers no XTest extension";
      return false;
    }
    // Part of a notch gathered on an earlier connection does not count towards a click on the new
    // one.
    wheel_remainder_v_ = 0;
    wheel_remainder_h_ = 0;
    return true;
  }

  // Does no more than set the flag, since Xlib may call it in the middle of a request that
  // send_mouse or send_keyboard is making.
  static void on_connection_lost(Display*, void* self) { static_cast<XTestInputSink*>(self)->lost_ = true; }

  void close_display() {
    if (display_ == nullptr) return;
    x11::ErrorTrap::unregister_display(display_);
    // A connection that broke is left alone: Xlib cannot close it without waiting forever.
    if (!lost_) x11::close_display(display_);
    display_ = nullptr;
  }

  // Maps 0..65,535 onto the pixels of the screen, 0..size-1.
  static int scale(std::int32_t value, unsigned size) {
    // Dividing by one more than the maximum keeps the result below size: on 1,920 pixels, 65,535
    // gives 1,919 and 32,768 gives 960. Values outside the range land on the nearest edge.
    const std::int64_t v = std::clamp<std::int64_t>(value, 0, kAbsoluteMax);
    return static_cast<int>(v * static_cast<std::int64_t>(size) / (kAbsoluteMax + 1));
  }

  // Returns an empty string on success, else the error text. One record may carry several flags;
  // the motion goes first, so that a click in the same record lands at the new position.
  std::string send_mouse(const MouseRecord& m) {
    if (m.flags & kMouseEventMove) {
      if (m.flags & kMouseEventAbsolute) {
        Window root = 0;
        int gx = 0;
        int gy = 0;
        unsigned width = 0;
        unsigned height = 0;
        unsigned border = 0;
        unsigned depth = 0;
        // Asked of the server for each absolute move, because the size Xlib stored when connecting
        // can be out of date after a mode change. The other outputs are required by the call but
        // not used.
        if (XGetGeometry(display_, DefaultRootWindow(display_), &root, &gx, &gy, &width, &height, &border, &depth) ==
            0) {
          return "cannot read the screen size";
        }
        XTestFakeMotionEvent(display_, DefaultScreen(display_), scale(m.dx, width), scale(m.dy, height), CurrentTime);
      } else {
        // Relative distances are passed on as pixels, without scaling.
        XTestFakeRelativeMotionEvent(display_, m.dx, m.dy, CurrentTime);
      }
    }
    struct ButtonFlag {
      std::uint32_t flag;
      unsigned button;
      bool press;
    };
    // X numbers the middle button 2 and the right one 3. Each press stands before its release, so
    // a record with both flags makes a full click.
    static constexpr std::array<ButtonFlag, 6> kButtons{{
        {kMouseEventLeftDown, 1, true},
        {kMouseEventLeftUp, 1, false},
        {kMouseEventRightDown, 3, true},
        {kMouseEventRightUp, 3, false},
        {kMouseEventMiddleDown, 2, true},
        {kMouseEventMiddleUp, 2, false},
    }};
    for (const ButtonFlag& b : kButtons) {
      if (m.flags & b.flag) XTestFakeButtonEvent(display_, b.button, b.press ? True : False, CurrentTime);
    }
    // Wheel: X buttons 4/5 (up/down) and 6/7 (left/right), one click per 120 units; what is left
    // over waits for the next record of the same wheel, so fine-grained scrolling adds up.
    if (m.flags & kMouseEventWheel) wheel(wheel_remainder_v_, m.mouse_data, 4, 5);
    // The buttons are given as 7, 6 because a positive amount means right here, whereas on the
    // vertical wheel a positive amount is the lower-numbered button.
    if (m.flags & kMouseEventHWheel) wheel(wheel_remainder_h_, m.mouse_data, 7, 6);
    return {};
  }

  void wheel(std::int64_t& remainder, std::int32_t data, unsigned positive_button, unsigned negative_button) {
    remainder += data;
    // The division rounds towards zero, so the remainder keeps its sign: -180 makes one click down
    // and leaves -60. A later +60 would cancel that.
    std::int64_t notches = remainder / kWheelDelta;
    remainder -= notches * kWheelDelta;
    if (notches > kMaxNotchesPerRecord || notches < -kMaxNotchesPerRecord) {
      notches = std::clamp(notches, -kMaxNotchesPerRecord, kMaxNotchesPerRecord);
      // The excess is dropped, not saved: 24,000 units are 200 notches, of which 100 are sent and
      // none follow later.
      remainder = 0;
    }
    // With zero notches this picks the negative button, but the loop then sends nothing.
    const unsigned button = notches > 0 ? positive_button : negative_button;
    for (std::int64_t i = 0; i < std::abs(notches); ++i) {
      XTestFakeButtonEvent(display_, button, True, CurrentTime);
      XTestFakeButtonEvent(display_, button, False, CurrentTime);
    }
  }

  // Finds the key code by scan code or by virtual key, then sends one press or release. No
  // modifiers are added, and the extended flag matters only for scan codes.
  std::string send_keyboard(const KeyboardRecord& k) {
    unsigned keycode = 0;
    if (k.flags & kKeyEventScanCode) {
      const bool extended = (k.flags & kKeyEventExtendedKey) != 0;
      const auto evdev = extended ? evdev_from_extended(k.scan_code) : evdev_from_plain(k.scan_code);
      if (!evdev) return "no key for scan code " + std::to_string(k.scan_code) + (extended ? " (extended)" : "");
      keycode = *evdev + kEvdevToXKeycode;
    } else {
      const auto keysym = keysym_from_virtual_key(k.virtual_key);
      if (!keysym) return "no key for virtual key " + std::to_string(k.virtual_key);
      // Depends on the server's current keyboard map, and gives 0 when no key carries the keysym.
      keycode = XKeysymToKeycode(display_, *keysym);
      if (keycode == 0) return "the keyboard map has no key for virtual key " + std::to_string(k.virtual_key);
    }
    const bool press = (k.flags & kKeyEventKeyUp) == 0;
    // Zero here means that the request could not be made; an error from the server shows up only
    // at the sync in send.
    if (XTestFakeKeyEvent(display_, keycode, press ? True : False, CurrentTime) == 0) {
      return "XTestFakeKeyEvent failed";
    }
    return {};
  }

  Display* display_ = nullptr;
  bool lost_ = false;
  // Filled by a failed open or by the missing-extension case, and handed to the caller by send.
  std::string open_failure_;
  // Units short of a full notch, with their sign, kept apart for each wheel.
  std::int64_t wheel_remainder_v_ = 0;
  std::int64_t wheel_remainder_h_ = 0;
};

}  // namespace

// Does not connect yet, so a missing display shows up as an error from the first send.
std::unique_ptr<InputSink> make_input_sink() { return std::make_unique<XTestInputSink>(); }

}  // namespace loomview::platform

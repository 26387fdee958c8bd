// Display modes on X11 through XRandR (1.2 or later): the modes of the primary output (or the
// first connected one). X keeps no stored mode, so the mode before our first switch stands in for
// it and a restore goes back there.

#include "platform/display_modes.h"
#include "platform/linux/x11_error_trap.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace loomview::platform {
namespace {

// One output as read from the server in a single pass. A crtc of 0 means the size came from the
// plain screen without RandR, and both change_mode and restore_stored_mode refuse on it.
struct OutputModes {
  RRCrtc crtc = 0;
  RROutput output = 0;
  std::vector<std::pair<RRMode, DisplayMode>> modes;
  // Stays empty when the crtc's details could not be read; change_mode then has nothing to store
  // for a later restore.
  std::optional<DisplayMode> current;
  RRMode current_id = 0;
};

// Each public method takes mutex_ and then calls the private helpers, which expect it to be held
// already. The connection opens on first use and is replaced on the next call after it is lost.
class X11DisplayModeSystem final : public DisplayModeSystem {
 public:
  ~X11DisplayModeSystem() override {
    if (display_ != nullptr) {
      // The trap's table is keyed by pointer, so the entry goes before the close; a later display
      // at the same address would otherwise be taken for a registered one.
      x11::ErrorTrap::unregister_display(display_);
      x11::close_display(display_);
    }
  }

  std::optional<DisplayMode> current_mode() override {
    std::lock_guard lock(mutex_);
    const auto output = read_output();
    if (!output) return std::nullopt;
    return output->current;
  }

  std::optional<DisplayModeEntry> mode_at(std::uint32_t index, bool raw) override {
    std::lock_guard lock(mutex_);
    // X has no separate raw list: the raw pass repeats the plain one, which adds nothing.
    if (index == 0 || raw != snapshot_raw_) {
      snapshot_.clear();
      snapshot_raw_ = raw;
      if (const auto output = read_output()) {
        for (const auto& [id, mode] : output->modes) snapshot_.push_back(mode);
      }
    }
    if (index >= snapshot_.size()) return std::nullopt;
    return DisplayModeEntry{snapshot_[index].width, snapshot_[index].height, bits_per_pixel_};
  }

  std::int32_t change_mode(DisplayMode mode, bool test_only) override {
    std::lock_guard lock(mutex_);
    const auto output = read_output();
    if (!output || output->crtc == 0) return kDisplayChangeFailed;
    RRMode id = 0;
    for (const auto& [mode_id, m] : output->modes) {
      // Entries are filled with width and height alone, so several ids can share a size; the first
      // in the output's own order wins.
      if (m == mode) {
        id = mode_id;
        break;
      }
    }
    if (id == 0) return kDisplayChangeBadMode;
    // A test only proves that the mode is listed; no switch is asked of the server.
    if (test_only) return kDisplayChangeSuccessful;
    // Kept from the first switch only: going from A to B to C still restores A.
    if (!stored_ && output->current) stored_ = Stored{output->current_id, *output->current};
    return apply(*output, id, mode);
  }

  std::int32_t restore_stored_mode() override {
    std::lock_guard lock(mutex_);
    if (!stored_) return kDisplayChangeSuccessful;  // never switched: the display shows its own mode
    const auto output = read_output();
    if (!output || output->crtc == 0) return kDisplayChangeFailed;
    const std::int32_t result = apply(*output, stored_->id, stored_->mode);
    // Cleared only on success, so a failed restore can be tried again, and the next switch after a
    // good one stores its starting mode afresh.
    if (result == kDisplayChangeSuccessful) stored_.reset();
    return result;
  }

 private:
  struct Stored {
    RRMode id;
    DisplayMode mode;
  };

  bool ensure_display() {
    if (display_ != nullptr && !lost_) return true;
    if (display_ != nullptr) {
      x11::ErrorTrap::unregister_display(display_);
      x11::close_display(display_);
      display_ = nullptr;
    }
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return false;
    lost_ = false;
    XSetIOErrorExitHandler(display_, [](Display*, void* self) { static_cast<X11DisplayModeSystem*>(self)->lost_ = true; },
                           this);
    // Must come before the requests below: for an unregistered display, errors go to the
    // previously installed handlers, and Xlib's defaults end the process.
    x11::ErrorTrap::register_display(display_);
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    // Outputs and crtcs came with RandR 1.2, so 1.1 counts as no RandR while 1.2 and 2.0 pass.
    randr_ = XRRQueryExtension(display_, &event_base, &error_base) &&
             XRRQueryVersion(display_, &major, &minor) && (major > 1 || (major == 1 && minor >= 2));
    const int depth = DefaultDepth(display_, DefaultScreen(display_));
    // Depths 24 and 30 both give 32, while a 16-bit screen gives 16.
    bits_per_pixel_ = depth >= 24 ? 32 : static_cast<std::uint32_t>(depth);
    return true;
  }

  std::optional<OutputModes> read_output() {
    if (!ensure_display()) return std::nullopt;
    const Window root = DefaultRootWindow(display_);
    if (!randr_) {
      // Without RandR the screen has one mode: its size.
      const int screen = DefaultScreen(display_);
      const DisplayMode only{static_cast<std::uint32_t>(DisplayWidth(display_, screen)),
                             static_cast<std::uint32_t>(DisplayHeight(display_, screen))};
      OutputModes result;
      result.modes.push_back({0, only});
      result.current = only;
      return result;
    }
    x11::ErrorTrap trap(display_);
    // The Current variant returns what the server already knows, without the slow probe of the
    // outputs that the plain call may cause.
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display_, root);
    if (resources == nullptr) return std::nullopt;
    struct FreeResources {
      XRRScreenResources* r;
      ~FreeResources() { XRRFreeScreenResources(r); }
    } free_resources{resources};

    std::optional<OutputModes> result;
    // Sets result only for an output that is connected and driven by a crtc; otherwise result
    // stays empty and the search goes on.
    auto consider = [&](RROutput id) {
      XRROutputInfo* info = XRRGetOutputInfo(display_, resources, id);
      if (info == nullptr) return;
      if (info->connection == RR_Connected && info->crtc != 0) {
        OutputModes out;
        out.output = id;
        out.crtc = info->crtc;
        for (int i = 0; i < info->nmode; ++i) {
          // The output lists bare mode ids; the sizes are in the screen's resources, so the two
          // are joined by id.
          for (int j = 0; j < resources->nmode; ++j) {
            if (resources->modes[j].id == info->modes[i]) {
              out.modes.push_back({info->modes[i], {resources->modes[j].width, resources->modes[j].height}});
            }
          }
        }
        if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display_, resources, info->crtc)) {
          out.current_id = crtc->mode;
          for (const auto& [mode_id, m] : out.modes) {
            if (mode_id == crtc->mode) out.current = m;
          }
          // The crtc may show a mode the output does not list; its own size then stands in.
          if (!out.current) out.current = DisplayMode{crtc->width, crtc->height};
          XRRFreeCrtcInfo(crtc);
        }
        result = std::move(out);
      }
      XRRFreeOutputInfo(info);
    };
    const RROutput primary = XRRGetOutputPrimary(display_, root);
    if (primary != 0) consider(primary);
    for (int i = 0; !result && i < resources->noutput; ++i) consider(resources->outputs[i]);
    // The RandR calls above wait for their replies, so their errors are recorded by now; a partly
    // failed read is dropped whole.
    if (trap.failed() || lost_) return std::nullopt;
    return result;
  }

  std::int32_t apply(const OutputModes& output, RRMode id, DisplayMode mode) {
    const Window root = DefaultRootWindow(display_);
    const int screen = DefaultScreen(display_);
    x11::ErrorTrap trap(display_);
    // Fetched anew because XRRSetCrtcConfig sends the configuration time held in the resources,
    // and the server refuses a stale one.
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display_, root);
    if (resources == nullptr) return kDisplayChangeFailed;
    XRRCrtcInfo* crtc = XRRGetCrtcInfo(display_, resources, output.crtc);
    if (crtc == nullptr) {
      XRRFreeScreenResources(resources);
      return kDisplayChangeFailed;
    }
    // The screen must hold the new mode before the crtc takes it; keep the physical size's
    // pixel density.
    // The connection's own screen size is stale after a change; the root window is current.
    XWindowAttributes attrs{};
    XGetWindowAttributes(display_, root, &attrs);
    const int width_px = attrs.width > 0 ? attrs.width : DisplayWidth(display_, screen);
    const int height_px = attrs.height > 0 ? attrs.height : DisplayHeight(display_, screen);
    const int width_mm = DisplayWidthMM(display_, screen);
    const int height_mm = DisplayHeightMM(display_, screen);
    // Scales by integer division, rounding down: 2560 px against 1920 px and 508 mm gives 677 mm.
    // A reference of 0 px returns the pixel count and avoids dividing by zero.
    auto mm = [](int px, int ref_px, int ref_mm) { return ref_px > 0 ? px * ref_mm / ref_px : px; };
    const int new_w = static_cast<int>(mode.width);
    const int new_h = static_cast<int>(mode.height);
    // Grow the screen first when the mode is larger, shrink it only once the crtc shows the mode:
    // the crtc must always fit in the screen, and a refused switch leaves the old mode showing.
    XGrabServer(display_);
    if (new_w > width_px || new_h > height_px) {
      // Each axis takes the larger value: from 1920x1080 to 1280x1440 the screen first becomes
      // 1920x1440, and is cut to 1280x1440 after the switch.
      const int grow_w = std::max(new_w, width_px);
      const int grow_h = std::max(new_h, height_px);
      XRRSetScreenSize(display_, root, grow_w, grow_h, mm(grow_w, width_px, width_mm), mm(grow_h, height_px, height_mm));
    }
    RROutput out_id = output.output;
    const Status status =
        XRRSetCrtcConfig(display_, resources, output.crtc, CurrentTime, crtc->x, crtc->y, id, crtc->rotation, &out_id, 1);
    if (status == RRSetConfigSuccess && (new_w != width_px || new_h != height_px)) {
      XRRSetScreenSize(display_, root, new_w, new_h, mm(new_w, width_px, width_mm), mm(new_h, height_px, height_mm));
    }
    XUngrabServer(display_);
    // XRRSetScreenSize has no reply, so its errors arrive only with this round trip; without it
    // trap.failed() could miss them.
    XSync(display_, False);
    XRRFreeCrtcInfo(crtc);
    XRRFreeScreenResources(resources);
    if (status != RRSetConfigSuccess || trap.failed() || lost_) return kDisplayChangeFailed;
    return kDisplayChangeSuccessful;
  }

  std::mutex mutex_;
  Display* display_ = nullptr;
  // Set by Xlib's exit handler from within a call on this connection, so it is tested after
  // requests as well as before them.
  bool lost_ = false;
  bool randr_ = false;
  std::uint32_t bits_per_pixel_ = 32;
  std::vector<DisplayMode> snapshot_;
  bool snapshot_raw_ = false;
  std::optional<Stored> stored_;
};

}  // namespace

std::shared_ptr<DisplayModeSystem> make_display_mode_system() { return std::make_shared<X11DisplayModeSystem>(); }

}  // namespace loomview::platform

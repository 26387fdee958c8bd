#pragma once

namespace loomview::platform {

// True when a window toolkit can start: a display it can reach, or the offscreen platform.
bool display_reachable();

}  // namespace loomview::platform

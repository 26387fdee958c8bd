#pragma once

namespace loomview::transfer_window {

// True when the toolkit can start: a display it can reach, or the offscreen platform.
bool display_reachable();

}  // namespace loomview::transfer_window

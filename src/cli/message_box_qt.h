#pragma once

#include "platform/message_box.h"

#include <memory>

namespace loomview::cli {

// Message boxes of process entry: a Qt box when a display is reachable (DISPLAY or
// WAYLAND_DISPLAY set and the application starts on it), standard error otherwise.
std::unique_ptr<platform::MessageBoxes> make_desktop_message_boxes();

// Always standard error: "title: text" and a line end.
std::unique_ptr<platform::MessageBoxes> make_stderr_message_boxes();

}  // namespace loomview::cli

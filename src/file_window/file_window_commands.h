#pragma once

// The File Transfer process's standard input after the session URL line: "focus" lines bring the
// window to the front; the end of input (the viewer closed it or went away) closes the window.

#include "file_window/transfer_state.h"

#include <memory>

namespace loomview::file_window {

// Reads lines from fd until end of input or a read failure, then sets closing. A line that is
// exactly "focus" (one trailing "\r" allowed) counts a focus request; every other line is ignored.
void read_window_commands(const std::shared_ptr<SharedTransferState>& shared, int fd = 0);

}  // namespace loomview::file_window

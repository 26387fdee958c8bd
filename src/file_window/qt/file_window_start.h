#pragma once

// The File Transfer window process's entry. No Qt header here, so the program's entry includes it
// freely.

namespace loomview::file_window::qt {

// Reads the session URL from standard input, starts the engine and runs the window until it
// closes. Throws Error with the text for the user.
void build_file_transfer_window();

}  // namespace loomview::file_window::qt

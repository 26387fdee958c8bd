#pragma once

// What file_peer does in place of the File Transfer window ("file_peer file-window"): it appends
// each line of its standard input to $LOOMVIEW_TEST_WINDOW_LOG (created 0600) and ends when that
// input ends.

namespace loomview::testing {

int run_file_window_stand_in();

}  // namespace loomview::testing

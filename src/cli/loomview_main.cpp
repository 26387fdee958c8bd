/*
 * Hands the arguments, program name included, and the desktop message boxes to program_main, whose
 * result becomes the exit status.
 */
#include "cli/message_box_qt.h"
#include "cli/process_entry.h"
#include "transport/frame_codec.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  loomview::transport::keep_frame_buffers_resident();
  std::vector<std::string> args(argv, argv + argc);
  auto boxes = loomview::cli::make_desktop_message_boxes();
  return loomview::cli::program_main(args, *boxes);
}

#include "cli/message_box_qt.h"
#include "cli/process_entry.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto boxes = loomview::cli::make_desktop_message_boxes();
  return loomview::cli::program_main(args, *boxes);
}

// launcher_child: the launcher's record readers and the access-settings load in a process of
// their own.
//
//   launcher_child record NAME    reads standard input as the record NAME and prints it rewritten
//                                 (no line feed), or prints the reading error on standard error and
//                                 exits with status 1
//   launcher_child access DIR load
//                                 loads the access settings of the data directory DIR and prints
//                                 them in the access-mode file's form

#include "common/error.h"
#include "launcher/access_settings.h"
#include "launcher/launcher_records.h"

#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

int usage() {
  std::cerr << "usage: launcher_child record NAME | access DIR load\n"
            << "records:";
  for (const auto name : loomview::launcher::record_names()) std::cerr << ' ' << name;
  std::cerr << '\n';
  return 2;
}

int run(int argc, char** argv) {
  using namespace loomview::launcher;
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "record" && argc == 3) {
    const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    const auto rewritten = rewrite_record(argv[2], input);
    if (!rewritten) return usage();
    std::cout << *rewritten << std::flush;
    return 0;
  }
  if (command == "access" && argc == 4 && std::string_view(argv[3]) == "load") {
    std::string out;
    write_access_config(load_access_config(argv[2]), out);
    std::cout << out << std::endl;
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const loomview::Error& e) {
    std::cerr << e.chain() << std::endl;
    return 1;
  }
}

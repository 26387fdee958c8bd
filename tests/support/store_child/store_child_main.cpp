// One local-store operation, run as its own process. The result goes to standard output; a
// failure prints the error chain on standard error and exits with status 1.
//
//   store_child DIR identity          prints the Device ID
//   store_child DIR open              opens the database, prints its schema version
//   store_child DIR hold-write MS     takes the write lock, prints "holding", keeps it MS ms, commits
//   store_child DIR add ID NAME       adds a saved device, prints "added"
//   store_child DIR recover           recovers interrupted sessions, prints the history IDs awaiting
//                                     a comment, one per line, then "recovered"
//   store_child DIR begin ID          begins an outgoing session with ID, prints its history ID, holds
//                                     the lease until killed or standard input ends, then drops it
//                                     without finalizing the row

#include "common/error.h"
#include "store/identity.h"
#include "store/library.h"
#include "store/local_database.h"
#include "store/session_lease.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

namespace {

using namespace loomview::store;

int usage() {
  std::cerr << "usage: store_child DIR identity|open|hold-write MS|add ID NAME|recover|begin ID\n";
  return 2;
}

int run(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::filesystem::path dir = argv[1];
  const std::string_view command = argv[2];
  if (command == "identity" && argc == 3) {
    std::cout << load_identity(dir).device_id.text() << std::endl;
    return 0;
  }
  const LocalStore store = new_local_store(dir);
  if (command == "open" && argc == 3) {
    auto db = open_local_database(store);
    auto stmt = db.prepare("PRAGMA user_version");
    stmt.step();
    std::cout << stmt.column_int64(0) << std::endl;
    return 0;
  }
  if (command == "hold-write" && argc == 4) {
    const long ms = std::stol(argv[3]);
    auto db = open_local_database(store);
    write_transaction(db, [&] {
      std::cout << "holding" << std::endl;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    });
    return 0;
  }
  if (command == "recover" && argc == 3) {
    for (const auto& row : recover_interrupted_sessions(store)) std::cout << row.history_id << "\n";
    std::cout << "recovered" << std::endl;
    return 0;
  }
  if (command == "begin" && argc == 4) {
    const SessionLease lease =
        begin_session_record(store, parse_device_id(std::string_view(argv[3])), Direction::outgoing, "", "");
    std::cout << lease.history().history_id << std::endl;
    char c;
    while (std::cin.get(c)) {
    }
    return 0;
  }
  if (command == "add" && argc == 5) {
    save_device(store, parse_device_id(std::string_view(argv[3])), argv[4], "", false);
    std::cout << "added" << std::endl;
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
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
  }
  return 1;
}

// activity_report_child DIR NAME EMAIL: reads {"devices":[{"id","name"}...],"history":[History...]}
// on standard input, saves the devices and writes the history rows into DIR's real store, then
// writes the Activity Analysis report for NAME and EMAIL and prints its path.

#include "store/library.h"
#include "store/local_database.h"
#include "web_ui/activity_report.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  using namespace loomview;
  if (argc != 4) {
    std::fprintf(stderr, "usage: activity_report_child DIR NAME EMAIL < rows.json\n");
    return 2;
  }
  try {
    const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    const auto doc = nlohmann::json::parse(input);
    const auto local = store::new_local_store(argv[1]);
    for (const auto& d : doc.at("devices")) {
      store::save_device(local, store::parse_device_id(d.at("id").get<std::string>()), d.at("name").get<std::string>(),
                         "", false);
    }
    {
      auto db = store::open_local_database(local);
      for (const auto& h : doc.at("history")) store::insert_history_row(db, store::deserialize_history(h.dump()));
    }
    std::printf("%s\n", web_ui::export_activity_report(argv[1], argv[2], argv[3]).c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

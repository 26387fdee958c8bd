// file_window_layout WIDTH HEIGHT: the File Transfer window's control rectangles for a client
// area of that size, as one JSON object, so that scripts can click its controls as a user would.
#include "file_window/file_window_model.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

namespace {

nlohmann::json rect(const loomview::file_window::Rect& r) { return {r.x, r.y, r.width, r.height}; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: file_window_layout WIDTH HEIGHT\n");
    return 2;
  }
  const auto layout = loomview::file_window::layout_transfer_window(std::stoi(argv[1]), std::stoi(argv[2]), false);
  nlohmann::json out;
  for (std::size_t side = 0; side < layout.panes.size(); ++side) {
    const auto& pane = layout.panes[side];
    const auto texts = loomview::file_window::pane_button_texts(side);
    nlohmann::json buttons = nlohmann::json::array();
    for (std::size_t i = 0; i < pane.buttons.size(); ++i) {
      buttons.push_back({{"rect", rect(pane.buttons[i])}, {"tooltip", std::string(texts[i].tooltip)}});
    }
    out["panes"].push_back({{"buttons", buttons}, {"address", rect(pane.address_box)}, {"list", rect(pane.list)}});
  }
  out["queue"] = rect(layout.queue_list);
  out["status"] = rect(layout.status_label);
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

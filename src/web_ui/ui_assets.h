#pragma once

// The files of src/web_ui/assets, built into the program.

#include <cstddef>
#include <optional>
#include <string_view>

namespace loomview::web_ui {

// The bytes of the named asset ("favicon.ico", "page.html", ...), or nothing.
std::optional<std::string_view> find_ui_asset(std::string_view name);

}  // namespace loomview::web_ui

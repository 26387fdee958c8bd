#pragma once

// The name of a thread as debuggers, ps and top show it.

#include <string_view>

namespace loomview::platform {

// Names the calling thread; at most 15 characters are kept (the system's limit). Never fails.
void name_current_thread(std::string_view name);

}  // namespace loomview::platform

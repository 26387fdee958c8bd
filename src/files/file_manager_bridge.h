#pragma once

// The file-manager server's view of the window's requests: reading a request body into a request,
// and carrying out its action on a blocking thread.

#include "common/strict_json.h"
#include "files/file_manager_state.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace loomview::files {

inline constexpr std::string_view kUnknownFileManagerAction = "Unknown file manager action";
inline constexpr std::size_t kMaxRevealNames = 2000;

struct FileManagerRequest {
  std::string action;
  std::string path;
  std::string directory;
  std::string name;
  bool replace = false;
  std::vector<std::string> reveal;
  std::string operation;
  std::string target;
  bool remote = false;
  std::uint32_t offset = 0;
};

// Throws the reader's Error (missing `action`, a wrong type, a key given twice).
FileManagerRequest read_file_manager_request(const JsonValue& body);

// Throws Error with the action's display text.
nlohmann::json run_file_manager_action(const FileManagerState& state, const FileManagerRequest& request);

}  // namespace loomview::files

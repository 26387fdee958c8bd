#pragma once

// What every request of one file-manager server shares. It never changes after the server starts;
// each request works on its own copy of the texts and its own reference to the file session.

#include "files/file_session.h"

#include <filesystem>
#include <string>

namespace loomview::files {

struct FileManagerState {
  std::string token;   // 64 lower-case hexadecimal digits
  std::string origin;  // "http://127.0.0.1:<port>"
  std::filesystem::path default_folder;
  WorkerFileSessionPtr file_session;
};

}  // namespace loomview::files

#pragma once

// Path texts of either side of a file session, written the Windows way ("C:\Users", "\\server\share",
// "\\?\C:\x") or the POSIX way ("/home/me"). A path is in Windows form when it holds a "\" or its
// second character is ":". "Character" here is a Unicode scalar value, not a byte; an ill-formed
// UTF-8 byte counts as one character. Every function is pure.

#include <string>
#include <string_view>
#include <vector>

namespace loomview::file_window {

// "\\?\UNC\server\x" -> "\\server\x"; "\\?\C:\x" -> "C:\x"; anything else unchanged.
std::string strip_verbatim_prefix(std::string_view path);

// For comparison only: verbatim prefix stripped; Windows form with "/" as "\", trailing "\" removed
// and lower-cased (full Unicode mapping); POSIX form with trailing "/" removed.
std::string normalize_path_text(std::string_view path);

std::string join_path_text(std::string_view folder, std::string_view name);
std::string parent_path_text(std::string_view path);
bool is_root_path(std::string_view path);
std::vector<std::string> collect_root_folders(const std::vector<std::string>& roots);

// The last component of a path ("C:\Users\me\" -> "me").
std::string last_path_component(std::string_view path);

// True when an item of the selection (folder + name) equals, lies inside or contains an item of the
// other set (other_folder + name).
bool paths_overlap(std::string_view folder, const std::vector<std::string>& names, std::string_view other_folder,
                   const std::vector<std::string>& other_names);

}  // namespace loomview::file_window

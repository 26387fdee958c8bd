/*
 * Handles paths purely as text, so paths of either platform can be joined, split and compared
 * without a file system. Small helpers cut a text into UTF-8 characters, which lets a drive letter
 * outside ASCII count as one character. The public functions build on them: strip_verbatim_prefix
 * feeds the normalising, root and last-component functions, and paths_overlap compares what
 * join_path_text and normalize_path_text produce together.
 */
#include "file_window/path_text.h"

#include "common/unicode_text.h"

namespace loomview::file_window {
namespace {

constexpr std::string_view kVerbatimUnc = "\\\\?\\UNC\\";
constexpr std::string_view kVerbatim = "\\\\?\\";

// Length in bytes of the UTF-8 sequence that starts at s[i]; an ill-formed byte counts as one.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t n = 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
  }
  // A sequence cut off by the end of the text counts as one byte, which keeps the reads below in
  // range. Since the result is at least 1, the loops that step by it come to an end.
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// The characters of a text as byte slices.
std::vector<std::string_view> characters(std::string_view s, std::size_t limit = std::string_view::npos) {
  // The slices point into s, so they are valid only as long as its bytes are. The limit spares
  // callers that look at the first few characters from walking a long path.
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size() && out.size() < limit;) {
    const std::size_t n = sequence_length(s, i);
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

std::size_t character_count(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); i += sequence_length(s, i)) ++count;
  return count;
}

bool second_character_is_colon(std::string_view s) {
  // Comparing s[1] would fail for "É:\", where É takes two bytes and the colon is the third.
  const auto chars = characters(s, 2);
  return chars.size() == 2 && chars[1] == ":";
}

bool is_windows_form(std::string_view s) {
  return s.find('\\') != std::string_view::npos || second_character_is_colon(s);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string_view trim_trailing(std::string_view s, std::string_view separators) {
  const auto end = s.find_last_not_of(separators);
  return end == std::string_view::npos ? std::string_view{} : s.substr(0, end + 1);
}

// Three characters with ":" second: a drive root such as C:\ or C:/.
bool is_drive_root_shape(std::string_view s) {
  // Asking for a fourth character is what tells "C:\" (three) from "C:\x" (stopped at four).
  const auto chars = characters(s, 4);
  return chars.size() == 3 && chars[1] == ":";
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string strip_verbatim_prefix(std::string_view path) {
  // The longer prefix has to be tested first, because it also begins with the shorter one.
  if (starts_with(path, kVerbatimUnc)) return "\\\\" + std::string(path.substr(kVerbatimUnc.size()));
  if (starts_with(path, kVerbatim)) {
    const std::string_view rest = path.substr(kVerbatim.size());
    if (character_count(rest) >= 2 && second_character_is_colon(rest)) return std::string(rest);
  }
  return std::string(path);
}

std::string normalize_path_text(std::string_view path) {
  // The prefix goes first, so "\\?\C:\X\" and "c:/x" both end as "c:\x".
  std::string text = strip_verbatim_prefix(path);
  if (!is_windows_form(text)) return std::string(trim_trailing(text, "/"));
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text::to_lower_full(trim_trailing(text, "\\"));
}

std::string join_path_text(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  // The folder alone decides the separator: "C:" holds no backslash and gives "C:/a". A folder of
  // nothing but slashes trims to empty, and the separator added below restores the root, as in
  // "///" + "a" -> "/a".
  const char separator = folder.find('\\') != std::string_view::npos ? '\\' : '/';
  std::string out(trim_trailing(folder, "\\/"));
  out += separator;
  out += name;
  return out;
}

std::string parent_path_text(std::string_view path) {
  // Each call takes one prefix off and shortens the text, so the recursion ends. A prefixed drive
  // path is not stripped and keeps its prefix in the result.
  if (starts_with(path, kVerbatimUnc)) return parent_path_text(strip_verbatim_prefix(path));
  if (starts_with(path, "\\\\")) {
    const auto first = path.find_first_not_of('\\');
    const auto rest = first == std::string_view::npos ? std::string_view{} : path.substr(first);
    // A server name is its own parent.
    if (rest.find('\\') == std::string_view::npos) return std::string(path);
  }
  if (path == "/") return "/";
  if (is_drive_root_shape(path)) return std::string(path);
  const char separator = path.find('\\') != std::string_view::npos ? '\\' : '/';
  const std::string_view trimmed = trim_trailing(path, "\\/");
  const auto last = trimmed.rfind(separator);
  if (last == std::string_view::npos) return "";
  if (last == 0) return "/";
  // Keeps the separator after a drive: for "C:\Users" last is 2, and the result is "C:\" rather
  // than "C:".
  if (trimmed[last - 1] == ':') return std::string(trimmed.substr(0, last + 1));
  return std::string(trimmed.substr(0, last));
}

bool is_root_path(std::string_view path) {
  const std::string text = strip_verbatim_prefix(path);
  if (text == "/") return true;
  // This test goes by bytes and ASCII letters, so "É:\" is not a root here although
  // parent_path_text treats it as its own parent.
  if (text.size() == 3 && is_ascii_letter(text[0]) && text[1] == ':' && (text[2] == '\\' || text[2] == '/')) {
    return true;
  }
  // macOS mounts volumes here. Exactly one component must follow: "/Volumes/Data" passes,
  // "/Volumes/" and "/Volumes/Data/x" do not.
  constexpr std::string_view kVolumes = "/Volumes/";
  if (starts_with(text, kVolumes)) {
    const std::string_view rest = std::string_view(text).substr(kVolumes.size());
    return !rest.empty() && rest.find('/') == std::string_view::npos;
  }
  return false;
}

std::vector<std::string> collect_root_folders(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const auto& root : roots) {
    if (is_root_path(root)) out.push_back(root);
  }
  return out;
}

std::string last_path_component(std::string_view path) {
  const std::string text = strip_verbatim_prefix(path);
  const std::string_view trimmed = trim_trailing(text, "\\/");
  const auto last = trimmed.find_last_of("\\/");
  return std::string(last == std::string_view::npos ? trimmed : trimmed.substr(last + 1));
}

bool paths_overlap(std::string_view folder, const std::vector<std::string>& names, std::string_view other_folder,
                   const std::vector<std::string>& other_names) {
  // The other set is normalised once up front, as it is compared with every name of the first.
  std::vector<std::string> others;
  others.reserve(other_names.size());
  for (const auto& name : other_names) others.push_back(normalize_path_text(join_path_text(other_folder, name)));
  for (const auto& name : names) {
    const std::string item = normalize_path_text(join_path_text(folder, name));
    const char separator = item.find('\\') != std::string::npos ? '\\' : '/';
    for (const auto& other : others) {
      if (item == other) return true;
      const auto inside = [separator](const std::string& longer, const std::string& shorter) {
        // The separator check keeps "/ab" from counting as inside "/a". The size test comes first
        // so that the index exists.
        return longer.size() > shorter.size() && starts_with(longer, shorter) && longer[shorter.size()] == separator;
      };
      if (inside(item, other) || inside(other, item)) return true;
    }
  }
  return false;
}

}  // namespace loomview::file_window

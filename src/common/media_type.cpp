/*
 * Cuts the value at the first ';', lower-cases and trims the rest, then tests the type prefix and
 * the subtype.
 */
#include "common/media_type.h"

#include <string>

namespace loomview {

bool is_json_content_type(std::string_view value) {
  std::string media(value.substr(0, value.find(';')));
  for (char& c : media) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.pop_back();
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.erase(0, 1);
  constexpr std::string_view kPrefix = "application/";
  if (!media.starts_with(kPrefix)) return false;
  const std::string_view subtype = std::string_view(media).substr(kPrefix.size());
  if (subtype.empty() || subtype.find('/') != std::string_view::npos) return false;
  // "+json" is five characters, so the length test demands something before the plus: "x+json"
  // passes, "+json" does not.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

}  // namespace loomview

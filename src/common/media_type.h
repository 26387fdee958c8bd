#pragma once

// The media type of a request body, as both loopback HTTP servers (the launcher page's and the file
// manager's) read the Content-Type header.

#include <string_view>

namespace loomview {

// Type application with subtype json or any subtype that ends in "+json" ("application/+json" is
// not one), compared without regard to ASCII case; white space around the type and any parameters
// after ";" are ignored. A subtype holding a "/" is refused.
bool is_json_content_type(std::string_view value);

}  // namespace loomview

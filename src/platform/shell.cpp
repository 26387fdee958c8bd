/*
 * Parses text as an absolute URI and throws one fixed refusal for every failure.
 */
#include "platform/shell.h"

#include "common/error.h"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

namespace loomview::platform {

void check_web_address(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) throw Error(std::string(kOnlyWebAddresses));
  const auto scheme = parsed->scheme_id();
  if ((scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) || !parsed->has_authority() ||
      parsed->encoded_host().empty()) {
    throw Error(std::string(kOnlyWebAddresses));
  }
}

}  // namespace loomview::platform

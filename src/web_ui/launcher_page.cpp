/*
 * Builds the launcher page by plain text replacement in two stages. The constructor puts the
 * images and the version into the template once and lets the page connect to its own origin;
 * render then copies that text and adds the nonce, so one request's nonce never reaches the next
 * page.
 */
#include "web_ui/launcher_page.h"

#include "web_ui/ui_assets.h"

#include <openssl/evp.h>

namespace loomview::web_ui {
namespace {

// The search runs over the old text while the result grows apart from it, so inserted text is not
// searched again, even when it contains the pattern, as the </head> replacement does. The pattern
// must not be empty, or the loop would never advance.
void replace_all(std::string& text, std::string_view pattern, std::string_view with) {
  std::string out;
  out.reserve(text.size() + with.size());
  std::size_t from = 0;
  while (true) {
    std::size_t at = text.find(pattern, from);
    if (at == std::string::npos) break;
    out.append(text, from, at - from);
    out.append(with);
    from = at + pattern.size();
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the terminating zero that
  // EVP_EncodeBlock writes: 4 bytes need 9, and the resize keeps 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

LauncherPage::LauncherPage(std::string_view page_template, std::string_view appbar_jpeg, std::string_view logo_png,
                           std::string_view eye_png)
    : prepared_(page_template) {
  replace_all(prepared_, "/*__APPBAR_IMAGE__*/", base64_encode(appbar_jpeg));
  replace_all(prepared_, "/*__LOGO_IMAGE__*/", base64_encode(logo_png));
  replace_all(prepared_, "/*__APP_VERSION__*/", kAppVersion);
  replace_all(prepared_, "/*__EYE_IMAGE__*/", base64_encode(eye_png));
  replace_all(prepared_, "connect-src 'none'", "connect-src 'self'");
}

std::string LauncherPage::render(std::string_view nonce) const {
  std::string page = prepared_;
  std::string n(nonce);
  replace_all(page, "script-src 'unsafe-inline'", "script-src 'nonce-" + n + "'");
  replace_all(page, "<script>", "<script nonce=\"" + n + "\">");
  replace_all(page, "</head>", "<script nonce=\"" + n + "\" src=\"/bridge.js\"></script></head>");
  return page;
}

std::string render_launcher_page(std::string_view nonce) {
  // Built on the first call and shared by later ones; an asset that is not found counts as empty.
  static const LauncherPage page(find_ui_asset("page.html").value_or(""), find_ui_asset("appbar.jpg").value_or(""),
                                 find_ui_asset("logo.png").value_or(""), find_ui_asset("eye.png").value_or(""));
  return page.render(nonce);
}

}  // namespace loomview::web_ui

#pragma once

// The launcher page: a template whose images and version are put in once, and whose script nonce
// is put in per request.

#include <string>
#include <string_view>

namespace loomview::web_ui {

inline constexpr std::string_view kAppVersion = "0.2.1";

class LauncherPage {
 public:
  // Images are the raw file bytes; they are written into the page as base64.
  LauncherPage(std::string_view page_template, std::string_view appbar_jpeg, std::string_view logo_png,
               std::string_view eye_png);

  std::string render(std::string_view nonce) const;

 private:
  std::string prepared_;
};

// The built-in page with this nonce.
std::string render_launcher_page(std::string_view nonce);

// Standard base64 with "=" padding.
std::string base64_encode(std::string_view bytes);

}  // namespace loomview::web_ui

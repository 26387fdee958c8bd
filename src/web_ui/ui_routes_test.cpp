/*
 * Checks the parts of the launcher's web UI that need no socket: request matching, action gating,
 * body refusals, page rendering and the embedded assets. Request heads are built in memory and
 * handed straight to the functions that the server calls in turn for a live connection. The
 * routing and gating tests run tables of cases, where each row holds an input and its expected
 * outcome. The page tests first render a tiny template with known bytes, then check the built-in
 * page and icon.
 */
#include "web_ui/ui_routes.h"

#include "launcher/action_table.h"
#include "web_ui/launcher_page.h"
#include "web_ui/ui_assets.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace loomview::web_ui {
namespace {

// Fills in only the method and target; a test that needs header fields or a body length adds them
// itself.
RequestHead head(std::string method, std::string target) {
  RequestHead h;
  h.method = std::move(method);
  h.target = std::move(target);
  return h;
}

TEST(UiRoutes, MatchesPathThenMethod) {
  struct Case {
    const char* method;
    const char* target;
    // Empty when the request is refused; the status then tells an unknown path (404) from a known
    // path with the wrong method (405).
    std::optional<UiRoute> route;
    int status;
  };
  // A query is cut off before the path is compared, so "/state?x" matches. Nothing else is
  // normalised: a trailing slash, a percent escape, other letter case or an absolute URL gives
  // 404. Methods are case-sensitive too, so "get" on a known path gives 405.
  const Case cases[] = {
      {"GET", "/", UiRoute::page, 200},
      {"GET", "/?x", UiRoute::page, 200},
      {"GET", "/bridge.js", UiRoute::bridge, 200},
      {"GET", "/favicon.ico", UiRoute::favicon, 200},
      {"GET", "/state?x", UiRoute::state, 200},
      {"POST", "/action", UiRoute::action, 200},
      {"DELETE", "/state", std::nullopt, 405},
      {"HEAD", "/", std::nullopt, 405},
      {"GET", "/action", std::nullopt, 405},
      {"get", "/state", std::nullopt, 405},
      {"GET", "/state/", std::nullopt, 404},
      {"GET", "/%73tate", std::nullopt, 404},
      {"GET", "/State", std::nullopt, 404},
      {"GET", "http://127.0.0.1:1/state", std::nullopt, 404},
  };
  for (const auto& c : cases) {
    RouteLookup r = match_route(head(c.method, c.target));
    EXPECT_EQ(r.route, c.route) << c.method << " " << c.target;
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
  }
  EXPECT_EQ(route_content_type(UiRoute::page), "text/html; charset=utf-8");
  EXPECT_EQ(route_content_type(UiRoute::bridge), "text/javascript; charset=utf-8");
  EXPECT_EQ(route_content_type(UiRoute::favicon), "image/x-icon");
  EXPECT_EQ(route_content_type(UiRoute::state), "application/json");
}

TEST(UiRoutes, PageActionsAndSignInGate) {
  constexpr auto submit = ActionGate::submit;
  constexpr auto refused = ActionGate::refused;
  struct Case {
    std::string_view name;
    ActionGate signed_in;
    ActionGate signed_out;
  };
  const Case cases[] = {
      // What the page posts.
      {"request_otp", submit, submit},
      {"verify_otp", submit, submit},
      {"reset_otp", submit, submit},
      {"refresh", submit, submit},
      {"save", submit, refused},
      {"edit", submit, refused},
      {"skip", submit, refused},
      {"logout", submit, refused},
      {"accept", submit, refused},
      {"reject", submit, refused},
      {"delete", submit, refused},
      {"history", submit, refused},
      {"comment", submit, refused},
      {"connect", submit, refused},
      {"copy_id", submit, refused},
      {"analytics", submit, refused},
      {"logout_all", submit, refused},
      {"open_update", submit, refused},
      {"access_config", submit, refused},
      {"history_comment", submit, refused},
      {"registered_devices", submit, refused},
      {"disconnect_session", submit, refused},
      {"view_recordings", ActionGate::view_recordings, refused},
      {"choose_recording_folder", ActionGate::choose_recording_folder, refused},
      // The launcher's own: workers, watchers and the window send them, never the page.
      {"recording_folder", refused, refused},
      {"play_recording", refused, refused},
      {"connection_status", refused, refused},
      {"connected", refused, refused},
      {"finished", refused, refused},
      {"failed", refused, refused},
      {"host_status", refused, refused},
      {"host_stopped", refused, refused},
      {"social", refused, refused},
      {"social_complete", refused, refused},
      {"configure_api", refused, refused},
      // Names are compared exactly.
      {"Connect", refused, refused},
      {"connect ", refused, refused},
      {"", refused, refused},
  };
  std::size_t page_names = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(gate_ui_action(c.name, true), c.signed_in) << c.name;
    EXPECT_EQ(gate_ui_action(c.name, false), c.signed_out) << c.name;
    // This match knows nothing of sign-in and covers only names that go to the launcher's queue,
    // so the two recording pickers must not match although the gate lets them through.
    EXPECT_EQ(match_ui_action(c.name), c.signed_in == submit) << c.name;
    if (c.signed_in == submit) ++page_names;
  }
  // Four names pass signed in or out and eighteen need sign-in, which makes 22; the two pickers
  // are not counted.
  EXPECT_EQ(page_names, 22u);
  // A new launcher action gets its line above.
  for (const launcher::ActionEntry& entry : launcher::launcher_action_table()) {
    // The loop above cannot notice a launcher action that has no row, so the launcher's own table
    // is checked against the cases as well.
    EXPECT_TRUE(std::any_of(std::begin(cases), std::end(cases), [&](const Case& c) { return c.name == entry.name; }))
        << entry.name;
  }
}

TEST(UiRoutes, ActionBodyRefusals) {
  RequestHead h = head("POST", "/action");
  EXPECT_EQ(action_head_refusal(h)->status, 415);
  h.fields.push_back({"content-type", "text/plain"});
  h.content_length = 10000000000;
  EXPECT_EQ(action_head_refusal(h)->status, 415);  // before the size
  // Changes the existing field instead of adding one, since a second content-type would itself be
  // refused and hide the size check.
  h.fields.back().value = "application/json";
  auto too_big = action_head_refusal(h);
  ASSERT_TRUE(too_big);
  EXPECT_EQ(too_big->status, 413);
  // Compares the start of the reason only, so the detail after the prefix may vary.
  EXPECT_EQ(too_big->reason.rfind(kReasonBuffer, 0), 0u);
  // The limit is inclusive: a body of exactly this size is accepted.
  h.content_length = kMaxBodyBytes;
  EXPECT_FALSE(action_head_refusal(h));
  h.fields.push_back({"content-type", "application/json"});
  EXPECT_EQ(action_head_refusal(h)->status, 415);  // a repeated type is no type

}

TEST(LauncherPage, ImagesOnceNoncePerRender) {
  const std::string tmpl =
      "<head><meta content=\"script-src 'unsafe-inline'; connect-src 'none'\">"
      "<style>a{background:url(data:image/jpeg;base64,/*__APPBAR_IMAGE__*/)}</style></head>"
      "<img src=\"data:image/png;base64,/*__LOGO_IMAGE__*/\">v/*__APP_VERSION__*/"
      "<script>const e='/*__EYE_IMAGE__*/';</script>";
  // The explicit length keeps the zero byte, which would otherwise end the string at once. The
  // image sizes cover base64 padding: two bytes give YWI= and three give YWJj.
  LauncherPage page(tmpl, "ab", "abc", std::string("\0\xff", 2));
  // The version is part of the expected text, so this literal has to change when the application
  // version does.
  EXPECT_EQ(page.render("N1"),
            "<head><meta content=\"script-src 'nonce-N1'; connect-src 'self'\">"
            "<style>a{background:url(data:image/jpeg;base64,YWI=)}</style>"
            "<script nonce=\"N1\" src=\"/bridge.js\"></script></head>"
            "<img src=\"data:image/png;base64,YWJj\">v0.2.1"
            "<script nonce=\"N1\">const e='AP8=';</script>");
  // A second render of the same object must carry the new nonce, so rendering may not use up the
  // template.
  EXPECT_NE(page.render("N2").find("<script nonce=\"N2\">"), std::string::npos);
  EXPECT_EQ(base64_encode(""), "");
  // Four bytes make one full group, YWJj, and a single left-over byte, which becomes ZA== with two
  // pads.
  EXPECT_EQ(base64_encode("abcd"), "YWJjZA==");
}

TEST(LauncherPage, BuiltInAssets) {
  auto icon = find_ui_asset("favicon.ico");
  ASSERT_TRUE(icon);
  // Six header bytes plus ten 16-byte entries make 166, so the header and entry reads below stay
  // inside the data.
  ASSERT_GE(icon->size(), 6u + 16u * 10u);
  EXPECT_EQ(icon->substr(0, 6), std::string_view("\0\0\1\0\x0a\0", 6));  // an icon file of ten images
  for (int i = 0; i < 10; ++i) {
    auto entry = icon->substr(6 + 16 * i, 16);
    std::uint32_t offset = 0;
    // The image offset is little-endian in bytes 12 to 15, so it is built from the highest byte
    // down: a6 00 00 00 gives 166. Without the unsigned cast, bytes from 0x80 up could turn
    // negative.
    for (int b = 3; b >= 0; --b) offset = offset * 256 + static_cast<unsigned char>(entry[12 + b]);
    ASSERT_LT(offset + 8u, icon->size());
    EXPECT_EQ(icon->substr(offset, 4), "\x89PNG") << "image " << i;
  }
  std::string page = render_launcher_page(std::string(64, 'f'));
  EXPECT_NE(page.find("<script nonce=\"" + std::string(64, 'f') + "\" src=\"/bridge.js\"></script></head>"),
            std::string::npos);
  // Placeholders open with this marker, so finding none shows that the built-in template was
  // filled in completely.
  EXPECT_EQ(page.find("/*__"), std::string::npos);
  EXPECT_EQ(page.find("'unsafe-inline'; connect-src 'none'"), std::string::npos);
}

}  // namespace
}  // namespace loomview::web_ui

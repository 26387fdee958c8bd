/*
 * Checks how permissions, host capabilities and the local transfer switch combine into grants,
 * what remains when the host sends no permissions, and which address is used by default.
 */
#include "controller/controller_options.h"
#include "controller/session_grants.h"

#include <gtest/gtest.h>

namespace loomview::controller {
namespace {

// Builds a reply that always contains a permissions message, even if all its flags are false. The
// first five flags are permissions, the last three host capabilities; calls pass them by position,
// so their order matters.
proto::AuthResult result_with(bool keyboard, bool mouse, bool clipboard, bool files, bool view_only, bool hid,
                              bool text_clipboard, bool file_transfer) {
  proto::AuthResult r;
  r.set_authenticated(true);
  auto* p = r.mutable_granted_permissions();
  p->set_view_only(view_only);
  p->set_allow_keyboard(keyboard);
  p->set_allow_mouse(mouse);
  p->set_allow_clipboard(clipboard);
  p->set_allow_file_transfer(files);
  r.set_supports_hid_keyboard(hid);
  r.set_supports_text_clipboard(text_clipboard);
  r.set_supports_file_transfer(file_transfer);
  return r;
}

// Each case after the first takes away one condition or more and shows which grants fall with it.
TEST(SessionGrants, PermissionsAndCapabilitiesCombine) {
  struct Case {
    const char* name;
    proto::AuthResult result;
    bool transfer_enabled;
    SessionGrants expected;
  };
  // The expected grants are also positional: view_only, keyboard, mouse, clipboard, files,
  // control. In the view-only case keyboard and mouse stay true and only control drops. With the
  // mouse as the sole input, control is still true.
  const Case cases[] = {
      {"everything", result_with(true, true, true, true, false, true, true, true), true,
       {false, true, true, true, true, true}},
      {"keyboard without hid support", result_with(true, false, false, false, false, false, true, true), true,
       {false, false, false, false, false, false}},
      {"view only", result_with(true, true, false, false, true, true, true, true), true,
       {true, true, true, false, false, false}},
      {"files without host support", result_with(false, true, false, true, false, true, true, false), true,
       {false, false, true, false, false, true}},
      {"files disabled locally", result_with(false, false, false, true, false, true, true, true), false,
       {false, false, false, false, false, false}},
      {"clipboard without host support", result_with(false, false, true, false, false, true, false, true), true,
       {false, false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    files::FileTransferOptions ft;
    ft.transfer_enabled = c.transfer_enabled;
    auto g = derive_grants(c.result, ft);
    // Fields are compared one at a time so a failure names both the case and the grant; the
    // capability flags are not covered here.
    EXPECT_EQ(g.view_only, c.expected.view_only) << c.name;
    EXPECT_EQ(g.keyboard, c.expected.keyboard) << c.name;
    EXPECT_EQ(g.mouse, c.expected.mouse) << c.name;
    EXPECT_EQ(g.clipboard, c.expected.clipboard) << c.name;
    EXPECT_EQ(g.files, c.expected.files) << c.name;
    EXPECT_EQ(g.control, c.expected.control) << c.name;
  }
}

// No permissions message is created, which differs from one with all flags false. The keyboard and
// file capabilities are set to show that a capability grants nothing without its permission.
TEST(SessionGrants, AbsentPermissionsOnlyWatch) {
  proto::AuthResult r;
  r.set_authenticated(true);
  r.set_supports_hid_keyboard(true);
  r.set_supports_file_transfer(true);
  r.set_supports_secure_attention(true);
  files::FileTransferOptions ft;
  ft.share_dir = "/srv/share";
  auto g = derive_grants(r, ft);
  EXPECT_FALSE(g.keyboard || g.mouse || g.clipboard || g.files || g.control);
  // Capabilities are copied whether or not permissions came, so this flag does not mean that the
  // session may use it.
  EXPECT_TRUE(g.secure_attention);
  // The share folder was set above, so its absence afterwards shows that the adjustment removes
  // it.
  adjust_file_transfer(ft, g);
  EXPECT_FALSE(ft.transfer_enabled);
  EXPECT_FALSE(ft.share_dir.has_value());
}

TEST(SessionGrants, DefaultAddress) {
  EXPECT_EQ(default_connect_address(std::nullopt), "127.0.0.1:9000");
  EXPECT_EQ(default_connect_address(std::string("10.0.0.5:7000")), "10.0.0.5:7000");
}

}  // namespace
}  // namespace loomview::controller

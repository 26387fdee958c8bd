/*
 * Turns the host's authentication reply into the fixed set of grants the session works with, then
 * narrows the local file options to match. derive_grants reads the local transfer switch, so it
 * has to run before adjust_file_transfer overwrites it.
 */
#include "controller/session_grants.h"

#include "controller/controller_options.h"

namespace loomview::controller {

std::string default_connect_address(const std::optional<std::string>& address) {
  return address ? *address : std::string(kDefaultConnectAddress);
}

SessionGrants derive_grants(const proto::AuthResult& result, const files::FileTransferOptions& file_transfer) {
  SessionGrants g;
  if (result.has_granted_permissions()) {
    const auto& p = result.granted_permissions();
    g.view_only = p.view_only();
    // The permission alone is not enough; the host must also support the feature.
    g.keyboard = p.allow_keyboard() && result.supports_hid_keyboard();
    g.mouse = p.allow_mouse();
    g.clipboard = p.allow_clipboard() && result.supports_text_clipboard();
    g.files = result.supports_file_transfer() && file_transfer.transfer_enabled && p.allow_file_transfer();
  }
  // View-only clears control but leaves keyboard and mouse as granted, so code that sends input
  // must check control or view_only too.
  g.control = !g.view_only && (g.keyboard || g.mouse);
  g.precise_scroll = result.supports_precise_scroll();
  g.file_browser = result.supports_file_browser();
  g.secure_attention = result.supports_secure_attention();
  g.windows_signin = result.supports_windows_signin();
  return g;
}

void adjust_file_transfer(files::FileTransferOptions& file_transfer, const SessionGrants& grants) {
  file_transfer.transfer_enabled = grants.files;
  file_transfer.share_dir.reset();
}

}  // namespace loomview::controller

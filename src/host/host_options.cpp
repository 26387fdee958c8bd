/*
 * Derives from the host's options the policy for a controller and the settings for file transfer.
 */
#include "host/host_options.h"

namespace loomview::host {

HostPolicy host_policy(const HostOptions& options) {
  HostPolicy policy;
  policy.view_only = options.view_only;
  policy.disable_keyboard = options.disable_keyboard;
  policy.disable_mouse = options.disable_mouse;
  policy.disable_clipboard = options.disable_clipboard;
  policy.disable_files = options.disable_file_transfer;
  return policy;
}

files::FileTransferOptions host_file_transfer_options(const HostOptions& options) {
  // Starting from the defaults keeps the default folder wherever the option is empty.
  files::FileTransferOptions out = files::default_file_transfer_options();
  if (options.receive_dir) out.receive_dir = *options.receive_dir;
  if (options.share_dir) out.share_dir = *options.share_dir;
  // The same option sets disable_files in host_policy, here with its sense reversed.
  out.transfer_enabled = !options.disable_file_transfer;
  out.restrict_navigation = options.restrict_file_navigation;
  return out;
}

}  // namespace loomview::host

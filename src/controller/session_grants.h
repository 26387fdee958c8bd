#pragma once

#include "files/file_transfer_options.h"
#include "proto/session.pb.h"

namespace loomview::controller {

// What the viewer may send, fixed once from the host's AuthResult.
struct SessionGrants {
  bool view_only = false;
  bool keyboard = false;
  bool mouse = false;
  bool clipboard = false;
  bool files = false;
  bool control = false;
  // Capabilities passed on unchanged.
  bool precise_scroll = false;
  bool file_browser = false;
  bool secure_attention = false;
  bool windows_signin = false;
};

// Without granted permissions every permission counts as false: the session can only watch.
SessionGrants derive_grants(const proto::AuthResult& result, const files::FileTransferOptions& file_transfer);

// After the grants: transfer follows the file grant and the controller never offers a shared folder.
void adjust_file_transfer(files::FileTransferOptions& file_transfer, const SessionGrants& grants);

}  // namespace loomview::controller

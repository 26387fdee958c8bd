#pragma once

// The file session of one remote session, as the session's message handling sees it: it hands the
// peer's file messages to the session's file worker and holds the switch that allows transfers.

#include "proto/session_message.h"

#include <memory>
#include <string_view>

namespace loomview::files {

inline constexpr std::string_view kFileQueueBusy = "File queue busy; retry the action";

class FileSession {
 public:
  virtual ~FileSession() = default;

  // Posts the peer's message to the worker as a peer-message command, without waiting. A full queue
  // drops it and the session's status text becomes kFileQueueBusy.
  virtual void queue_peer_message(proto::FileTransferMessage message) = 0;

  // With the switch off the worker refuses every peer message (transfers, listings, browsing and
  // file operations alike) with "File transfer is disabled".
  virtual void set_transfer_enabled(bool enabled) = 0;
  virtual bool transfer_enabled() const = 0;
};

using FileSessionPtr = std::shared_ptr<FileSession>;

inline void queue_file_command(FileSession& session, proto::FileTransferMessage message) {
  session.queue_peer_message(std::move(message));
}

}  // namespace loomview::files

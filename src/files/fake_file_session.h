/*
 * Keeps queued messages in arrival order and remembers the enabled and cancelled flags, all under
 * one mutex, so a test can read them while another thread writes.
 */
#pragma once

// A file session for tests: records what the session hands it.

#include "files/file_session.h"

#include <mutex>
#include <vector>

namespace loomview::files {

class RecordingFileSession final : public FileSession {
 public:
  explicit RecordingFileSession(bool enabled = true) : enabled_(enabled) {}

  // Neither flag filters: messages are stored even when transfer is disabled or the session
  // cancelled.
  void queue_peer_message(proto::FileTransferMessage message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
  }
  void set_transfer_enabled(bool enabled) override {
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
  }
  bool transfer_enabled() const override {
    std::lock_guard lock(mutex_);
    return enabled_;
  }

  void cancel_session() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  bool cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  // The copy is made under the lock, so later messages do not change it.
  std::vector<proto::FileTransferMessage> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  bool enabled_;
  bool cancelled_ = false;
  std::vector<proto::FileTransferMessage> messages_;
};

}  // namespace loomview::files

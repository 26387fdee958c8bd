#pragma once

#include "platform/input_sink.h"

#include <mutex>
#include <optional>
#include <vector>

namespace loomview::platform {

// Keeps every delivered record in memory; nothing reaches a display. Tests script failures: the
// sink refuses every send from the given (0-based) send number on, or every send of one record type.
class RecordingInputSink final : public InputSink {
 public:
  InputSendResult send(std::span<const InputRecord> records) override;

  std::vector<InputRecord> records() const;
  std::size_t sends() const;
  void clear();

  // Sends numbered from `first` on fail with this text (nullopt: none fail).
  void fail_from(std::optional<std::size_t> first, std::string text = "scripted failure", std::int64_t code = 5);
  // Sends whose first record is of this type fail.
  void fail_type(std::optional<InputRecordType> type, std::string text = "scripted failure", std::int64_t code = 5);

 private:
  mutable std::mutex mutex_;
  std::vector<InputRecord> records_;
  std::size_t sends_ = 0;
  std::optional<std::size_t> fail_from_;
  std::optional<InputRecordType> fail_type_;
  std::string fail_text_;
  std::int64_t fail_code_ = 0;
};

}  // namespace loomview::platform

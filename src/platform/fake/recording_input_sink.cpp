/*
 * Appends the records of accepted sends to one list and answers a scripted failure for the others.
 * A send number and a record type can each refuse a send; both conditions share one text and code,
 * so the later fail_from() or fail_type() call decides what either reports.
 */
#include "platform/fake/recording_input_sink.h"

namespace loomview::platform {

InputSendResult RecordingInputSink::send(std::span<const InputRecord> records) {
  std::lock_guard lock(mutex_);
  // Refused sends use up a number too: after fail_from(2) on a new sink, sends 0 and 1 pass and
  // number 2 fails.
  const std::size_t number = sends_++;
  const bool fails = (fail_from_ && number >= *fail_from_) ||
                     (fail_type_ && !records.empty() && records.front().type == *fail_type_);
  if (fails) return InputSendResult{0, fail_code_, fail_text_};
  records_.insert(records_.end(), records.begin(), records.end());
  return InputSendResult{records.size(), 0, {}};
}

std::vector<InputRecord> RecordingInputSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::size_t RecordingInputSink::sends() const {
  std::lock_guard lock(mutex_);
  return sends_;
}

void RecordingInputSink::clear() {
  std::lock_guard lock(mutex_);
  // The scripted failures stay in force; only the records and the numbering start over.
  records_.clear();
  sends_ = 0;
}

void RecordingInputSink::fail_from(std::optional<std::size_t> first, std::string text, std::int64_t code) {
  std::lock_guard lock(mutex_);
  fail_from_ = first;
  fail_text_ = std::move(text);
  fail_code_ = code;
}

void RecordingInputSink::fail_type(std::optional<InputRecordType> type, std::string text, std::int64_t code) {
  std::lock_guard lock(mutex_);
  fail_type_ = type;
  fail_text_ = std::move(text);
  fail_code_ = code;
}

}  // namespace loomview::platform

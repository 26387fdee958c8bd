/*
 * Answers console-session questions from scripted values and counts each question. The setters,
 * the queries and the counter snapshot share one mutex, so a test may script and inspect it while
 * another thread uses it. Until scripted, it reports no sessions, not unlocked, and locking
 * available.
 */
#include "platform/fake/fake_console_session.h"

namespace loomview::platform {

void FakeConsoleSession::set_process_session_id(std::optional<std::uint32_t> id) {
  std::lock_guard lock(mutex_);
  process_session_ = id;
}

void FakeConsoleSession::set_active_console_session_id(std::optional<std::uint32_t> id) {
  std::lock_guard lock(mutex_);
  console_session_ = id;
}

void FakeConsoleSession::set_unlocked(bool unlocked) {
  std::lock_guard lock(mutex_);
  unlocked_ = unlocked;
}

void FakeConsoleSession::set_lock_available(bool available) {
  std::lock_guard lock(mutex_);
  lock_available_ = available;
}

FakeConsoleSession::Calls FakeConsoleSession::calls() const {
  std::lock_guard lock(mutex_);
  // Returned as a copy, so later queries do not alter what the caller holds.
  return calls_;
}

std::optional<std::uint32_t> FakeConsoleSession::process_session_id() {
  std::lock_guard lock(mutex_);
  ++calls_.process_session_id;
  return process_session_;
}

std::optional<std::uint32_t> FakeConsoleSession::active_console_session_id() {
  std::lock_guard lock(mutex_);
  ++calls_.active_console_session_id;
  return console_session_;
}

bool FakeConsoleSession::session_unlocked(std::uint32_t session_id) {
  std::lock_guard lock(mutex_);
  ++calls_.session_unlocked;
  (void)session_id;
  // The same answer for each session number.
  return unlocked_;
}

bool FakeConsoleSession::lock_workstation() {
  std::lock_guard lock(mutex_);
  ++calls_.lock_workstation;
  // Does not touch the unlocked flag; a test that needs a locked session afterwards must script
  // it.
  return lock_available_;
}

}  // namespace loomview::platform

#pragma once

// What the operations post to a client's worker, and what the worker answers. Every command that
// wants an answer carries the sending end of a one-entry reply channel made by the operation.

#include "common/channel.h"
#include "host_service/console_move_outcome.h"
#include "host_service/pipe_frames.h"

#include <cstdint>
#include <exception>
#include <variant>
#include <vector>

namespace loomview::host_service {

inline constexpr std::size_t kCommandQueueCapacity = 64;

// A value, or the error the worker met (a StartupReportError keeps its type).
template <typename T>
using Outcome = std::variant<T, std::exception_ptr>;

struct QueryCommand {
  Sender<std::uint8_t> reply;
};
struct CheckEnrollmentCommand {
  Sender<Outcome<std::monostate>> reply;
};
struct SigninFrameCommand {
  Sender<Outcome<DesktopFrame>> reply;
};
struct SigninInputCommand {
  std::vector<std::uint8_t> body;  // one encoded InputEvent
};
struct CtrlAltDelCommand {
  Sender<bool> reply;
};
struct ConsoleMoveCommand {
  bool on_request = false;  // the viewer asked, rather than the host's own move
  Sender<Outcome<ConsoleMoveOutcome>> reply;
};
struct StopCommand {};

using HostServiceCommand = std::variant<QueryCommand, CheckEnrollmentCommand, SigninFrameCommand, SigninInputCommand,
                                        CtrlAltDelCommand, ConsoleMoveCommand, StopCommand>;

// The worker's first word to its starter: whether the status request got a non-empty reply, and
// the reply's first byte.
struct StartupStatus {
  bool answered = false;
  std::uint8_t flags = 0;
};

}  // namespace loomview::host_service

#pragma once

// What crosses the host service's socket: "ZVW1" frames (9-byte header, little-endian), the request
// check every request passes before it is written, and the readers of the reply bodies.

#include "capture/captured_frame.h"
#include "common/error.h"
#include "host_service/console_move_outcome.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace loomview::host_service {

enum class HostServiceErrorKind {
  io,              // the socket failed
  unexpected_eof,  // the stream ended inside a frame
  startup_report,  // the service's structured failure report
  timed_out,
};

inline constexpr std::array<std::uint8_t, 4> kFrameMagic{'Z', 'V', 'W', '1'};
inline constexpr std::array<std::uint8_t, 4> kReportMagic{'Z', 'V', 'S', '1'};
inline constexpr std::size_t kFrameHeaderSize = 9;
inline constexpr std::uint64_t kMaxFrameBody = 67'108'864;          // 0x4000000
inline constexpr std::uint64_t kMaxSmallReplyBody = 128;
inline constexpr std::uint64_t kMaxDesktopPixelBytes = kMaxFrameBody - 8;
inline constexpr std::size_t kMaxInputBody = 512;
inline constexpr std::size_t kStatusReportSize = 14;
inline constexpr std::int32_t kMaxScrollDelta = 100'000;

// Request kinds; a reply carries the request's kind, or kFailureReply.
inline constexpr std::uint8_t kKindStatus = 1;
inline constexpr std::uint8_t kKindStartAgent = 2;
inline constexpr std::uint8_t kKindSigninFrame = 3;
inline constexpr std::uint8_t kKindSigninInput = 4;
inline constexpr std::uint8_t kKindStop = 5;
inline constexpr std::uint8_t kKindCtrlAltDel = 6;
inline constexpr std::uint8_t kKindConsoleMove = 7;
inline constexpr std::uint8_t kKindConsoleMoveRequested = 8;
inline constexpr std::uint8_t kFailureReply = 255;

// The step at which the service failed.
enum class StartupStage : std::uint8_t {
  Unknown = 0,
  ServiceIdentity,
  CreatePipe,
  CreateJob,
  LimitJob,
  OpenToken,
  DuplicateToken,
  RestrictToken,
  SetSession,
  LocateExecutable,
  CreateProcess,
  AssignJob,
  ResumeThread,
  ConnectAgent,
  VerifyAgent,
  AgentHandshake,
  AgentIdentity,
  AgentDpi,
  AgentSession,
  AgentCapture,
  AgentRuntime,
  OpenInputDesktop,
  ReadInputDesktop,
  InputDesktopDefault,
  InputDesktopOther,
  ReadThreadDesktop,
  AttachThreadDesktop,
  VerifyThreadDesktop,
  ReadWindowStation,
  WrongWindowStation,
  ReadInputActivity,
  InputDesktopInactive,
  LockedDefaultState,
  AgentReceive,
  AgentRequest,
  AgentDesktopChanged,
  AgentFrame,
  AgentFrameSize,
  AgentInput,
  AgentSend,
  BrokerRelay,
  CaptureScreenDc,
  CaptureMemoryDc,
  CaptureBitmap,
  CaptureSelectBitmap,
  CaptureCopyPixels,
  CaptureReadPixels,
  AgentInputInvalid,  // 47
};
inline constexpr std::uint8_t kMaxStartupStage = 47;

// Name used in diagnostic dumps ("AgentFrame") and text shown to people ("capture_sign_in_frame").
std::string_view startup_stage_name(StartupStage stage);
std::string_view startup_stage_text(StartupStage stage);

struct StartupReport {
  StartupStage stage = StartupStage::Unknown;
  std::optional<std::int32_t> win32;
  std::optional<std::uint32_t> child_exit;

  bool operator==(const StartupReport&) const = default;
};

// "Windows sign-in startup failed at <text>[ (Windows error N)][ (agent exit 0xHHHHHHHH)]".
std::string display_text(const StartupReport& report);
// "StartupReport { stage: AgentFrame, win32: Some(5), child_exit: None }".
std::string debug_text(const StartupReport& report);

// The error a request fails with when the service sent a report; its kind is startup_report.
class StartupReportError : public Error {
 public:
  explicit StartupReportError(StartupReport report)
      : Error(HostServiceErrorKind::startup_report, display_text(report)), report_(report) {}
  const StartupReport& report() const noexcept { return report_; }

 private:
  StartupReport report_;
};

// A sign-in desktop picture, in the layout of the host's own captures.
using DesktopFrame = capture::CapturedFrame;

// Throws the check's error ("Unknown operation", "Unexpected command body", "Input limit", ...).
void validate_pipe_request(std::uint8_t kind, std::span<const std::uint8_t> body);

std::array<std::uint8_t, kFrameHeaderSize> encode_frame_header(std::uint8_t kind, std::uint32_t length);

struct FrameHeader {
  std::uint8_t kind = 0;
  std::uint32_t length = 0;
};
// Magic first ("Unsupported local protocol"), then the length against limit ("Message limit").
FrameHeader parse_frame_header(std::span<const std::uint8_t, kFrameHeaderSize> header, std::uint64_t limit);

// The largest reply body accepted for a request of this kind.
std::uint64_t reply_limit(std::uint8_t request_kind);

// Reply of kind 3. captured_at_ms is the reception time in Unix milliseconds.
DesktopFrame decode_desktop_frame(std::span<const std::uint8_t> body, std::uint64_t captured_at_ms);

// A kind 255 body: the report when it is a valid one, nullopt otherwise.
std::optional<StartupReport> decode_status_report(std::span<const std::uint8_t> body);

// A kind 7 or 8 body; "Unexpected console transfer reply" unless byte 0 is 1-4.
ConsoleMoveOutcome decode_console_move(std::span<const std::uint8_t> body);

}  // namespace loomview::host_service

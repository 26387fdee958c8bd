/*
 * Checks and converts the bytes exchanged with the host service, without doing any input or output
 * itself. On the way out, a request's kind and body are validated and a header is built from the
 * magic, the kind and the body length. On the way in, the header is checked against a size limit
 * that depends on the request, and the body is decoded as a desktop picture, a failure report or a
 * console move outcome. Malformed data throws Error, except in the failure report decoder, which
 * returns nullopt so that its caller can choose a general error.
 */
#include "host_service/pipe_frames.h"

#include "proto/session.pb.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <utility>

namespace loomview::host_service {
namespace {

// The name goes into debug_text() and the text into display_text().
struct StageInfo {
  std::string_view name;
  std::string_view text;
};

// Indexed by the numeric value of StartupStage, so the order must follow the enum. The array size
// rejects surplus entries, but a missing one would compile and leave empty strings at the end.
constexpr std::array<StageInfo, kMaxStartupStage + 1> kStages{{
    {"Unknown", "unknown"},
    {"ServiceIdentity", "service_identity"},
    {"CreatePipe", "create_private_pipe"},
    {"CreateJob", "create_job"},
    {"LimitJob", "configure_job_limits"},
    {"OpenToken", "open_service_token"},
    {"DuplicateToken", "duplicate_agent_token"},
    {"RestrictToken", "restrict_agent_token"},
    {"SetSession", "set_agent_session"},
    {"LocateExecutable", "locate_agent_executable"},
    {"CreateProcess", "create_agent_process"},
    {"AssignJob", "assign_agent_to_job"},
    {"ResumeThread", "resume_agent_thread"},
    {"ConnectAgent", "connect_private_agent"},
    {"VerifyAgent", "verify_agent_pid"},
    {"AgentHandshake", "agent_handshake"},
    {"AgentIdentity", "agent_system_identity"},
    {"AgentDpi", "agent_dpi_setup"},
    {"AgentSession", "agent_session_check"},
    {"AgentCapture", "initialize_sign_in_capture"},
    {"AgentRuntime", "agent_runtime_setup"},
    {"OpenInputDesktop", "open_input_desktop"},
    {"ReadInputDesktop", "read_input_desktop_identity"},
    {"InputDesktopDefault", "default_desktop_requires_locked_session"},
    {"InputDesktopOther", "input_desktop_is_not_winlogon"},
    {"ReadThreadDesktop", "read_thread_desktop"},
    {"AttachThreadDesktop", "attach_thread_to_sign_in_desktop"},
    {"VerifyThreadDesktop", "verify_sign_in_thread_attachment"},
    {"ReadWindowStation", "read_window_station"},
    {"WrongWindowStation", "window_station_is_not_winsta0"},
    {"ReadInputActivity", "read_input_desktop_activity"},
    {"InputDesktopInactive", "sign_in_desktop_is_not_receiving_input"},
    {"LockedDefaultState", "default_desktop_lock_state_changed"},
    {"AgentReceive", "agent_receive_request"},
    {"AgentRequest", "agent_validate_request"},
    {"AgentDesktopChanged", "sign_in_desktop_changed"},
    {"AgentFrame", "capture_sign_in_frame"},
    {"AgentFrameSize", "validate_sign_in_frame_size"},
    {"AgentInput", "inject_sign_in_input"},
    {"AgentSend", "send_sign_in_reply"},
    {"BrokerRelay", "relay_sign_in_reply"},
    {"CaptureScreenDc", "capture_get_screen_dc"},
    {"CaptureMemoryDc", "capture_create_memory_dc"},
    {"CaptureBitmap", "capture_create_bitmap"},
    {"CaptureSelectBitmap", "capture_select_bitmap"},
    {"CaptureCopyPixels", "capture_bitblt"},
    {"CaptureReadPixels", "capture_get_dibits"},
    {"AgentInputInvalid", "sign_in_input_unsupported"},
}};

const StageInfo& stage_info(StartupStage stage) {
  const auto index = static_cast<std::size_t>(stage);
  // A value beyond the table falls back to entry 0, so a stage cast from an odd number still
  // prints as unknown.
  return index < kStages.size() ? kStages[index] : kStages[0];
}

// Little-endian: 80 07 00 00 in hexadecimal reads as 1920. The caller must have checked that four
// bytes exist at offset. Each byte is widened before its shift, because a high byte of 0x80 or
// more would not fit a signed int.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) | (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

// The schema's integer fields may be signed; a negative value is never in range.
template <typename V, typename L>
bool below(V value, L limit) {
  // The std::cmp functions compare by value across signedness. With a limit of 5, 4 passes while 5
  // and -1 fail; a plain comparison could turn -1 into a huge unsigned number.
  return std::cmp_greater_equal(value, 0) && std::cmp_less(value, limit);
}

// Pointer positions are fractions with both ends allowed, so 0 and 1 pass while 1.01, NaN and
// infinity fail.
bool unit_interval(float v) { return std::isfinite(v) && v >= 0.0F && v <= 1.0F; }

void validate_input_event(std::span<const std::uint8_t> body) {
  // Checked before parsing, which bounds the parser's work and keeps the size within the int that
  // ParseFromArray takes.
  if (body.size() > kMaxInputBody) throw Error("Input limit");
  proto::InputEvent event;
  if (!event.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    throw Error("failed to decode InputEvent");
  }
  switch (event.event_case()) {
    case proto::InputEvent::EVENT_NOT_SET:
      throw Error("Empty input");
    case proto::InputEvent::kMouseMove: {
      const auto& m = event.mouse_move();
      if (!unit_interval(m.x()) || !unit_interval(m.y())) throw Error("Invalid pointer");
      return;
    }
    case proto::InputEvent::kMouseButton: {
      const auto& b = event.mouse_button();
      if (!unit_interval(b.x()) || !unit_interval(b.y()) || !below(b.button(), 5) || !below(b.state(), 2)) {
        throw Error("Invalid button");
      }
      return;
    }
    case proto::InputEvent::kMouseScroll: {
      const auto& s = event.mouse_scroll();
      // The limit is inclusive both ways: a delta of exactly kMaxScrollDelta passes and one more
      // is refused.
      auto in_range = [](std::int64_t d) { return d >= -kMaxScrollDelta && d <= kMaxScrollDelta; };
      if (!in_range(s.delta_x()) || !in_range(s.delta_y())) throw Error("Invalid scroll");
      return;
    }
    case proto::InputEvent::kKey: {
      const auto& k = event.key();
      if (!below(k.key_code(), 65'536) || !below(k.state(), 2) || !below(k.code_type(), 2)) {
        throw Error("Invalid key");
      }
      return;
    }
  }
  // Reached only if event_case() yields a value that no case above handles; each handled case
  // returns or throws.
  throw Error("Empty input");
}

}  // namespace

std::string_view startup_stage_name(StartupStage stage) { return stage_info(stage).name; }
std::string_view startup_stage_text(StartupStage stage) { return stage_info(stage).text; }

// Stage value 3 with Windows error 5 gives "Windows sign-in startup failed at create_job (Windows
// error 5)". Absent values add nothing, and the exit code is padded to eight hexadecimal digits.
std::string display_text(const StartupReport& report) {
  std::string text = fmt::format("Windows sign-in startup failed at {}", startup_stage_text(report.stage));
  if (report.win32) text += fmt::format(" (Windows error {})", *report.win32);
  if (report.child_exit) text += fmt::format(" (agent exit 0x{:08X})", *report.child_exit);
  return text;
}

// Shows absent values too: the same report reads "StartupReport { stage: CreateJob, win32:
// Some(5), child_exit: None }". The doubled braces are fmt's escape for single ones.
std::string debug_text(const StartupReport& report) {
  auto opt = [](const auto& v) { return v ? fmt::format("Some({})", *v) : std::string("None"); };
  return fmt::format("StartupReport {{ stage: {}, win32: {}, child_exit: {} }}", startup_stage_name(report.stage),
                     opt(report.win32), opt(report.child_exit));
}

void validate_pipe_request(std::uint8_t kind, std::span<const std::uint8_t> body) {
  // Kinds are accepted as one continuous range, so a kind added outside these two ends would be
  // refused here.
  if (kind < kKindStatus || kind > kKindConsoleMoveRequested) throw Error("Unknown operation");
  if (kind != kKindSigninInput) {
    if (!body.empty()) throw Error("Unexpected command body");
    return;
  }
  validate_input_event(body);
}

// Layout: four magic bytes, the kind, then the length in little-endian order, as
// parse_frame_header() reads it. A length of 300 is written as 2C 01 00 00.
std::array<std::uint8_t, kFrameHeaderSize> encode_frame_header(std::uint8_t kind, std::uint32_t length) {
  return {kFrameMagic[0],
          kFrameMagic[1],
          kFrameMagic[2],
          kFrameMagic[3],
          kind,
          static_cast<std::uint8_t>(length),
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 24)};
}

FrameHeader parse_frame_header(std::span<const std::uint8_t, kFrameHeaderSize> header, std::uint64_t limit) {
  if (std::memcmp(header.data(), kFrameMagic.data(), kFrameMagic.size()) != 0) {
    throw Error("Unsupported local protocol");
  }
  FrameHeader parsed{header[4], read_u32(header, 5)};
  // A length equal to the limit is accepted. The length comes from the other side, so it has to
  // pass here before it is used to size or read a body.
  if (parsed.length > limit) throw Error("Message limit");
  return parsed;
}

std::uint64_t reply_limit(std::uint8_t request_kind) {
  return request_kind == kKindSigninFrame ? kMaxFrameBody : kMaxSmallReplyBody;
}

// The body is width and height, four bytes each, then four bytes per pixel with no row padding. A
// 2 by 3 picture has 24 pixel bytes, so the body must be 32 bytes long and the stride is 8.
DesktopFrame decode_desktop_frame(std::span<const std::uint8_t> body, std::uint64_t captured_at_ms) {
  if (body.size() < 8) throw Error("Truncated desktop frame");
  const std::uint64_t width = read_u32(body, 0);
  const std::uint64_t height = read_u32(body, 4);
  if (width == 0 || height == 0) throw Error("Invalid display");
  // Both factors are below 2^32, so the product fits; times 4 it fits only below 2^62.
  const std::uint64_t pixels = width * height;
  // The first test must come first: it short-circuits before pixels * 4 could wrap round to a
  // small number and slip under the limit.
  if (pixels >= (std::uint64_t{1} << 62) || pixels * 4 > kMaxDesktopPixelBytes) throw Error("Frame limit");
  const std::uint64_t bytes = pixels * 4;
  // An exact match is required, so both a short picture and trailing bytes are refused.
  if (body.size() != 8 + bytes) throw Error("Invalid desktop frame");
  DesktopFrame frame;
  frame.data.assign(body.begin() + 8, body.end());
  frame.width = width;
  frame.height = height;
  frame.stride = width * 4;
  frame.timestamp_ms = captured_at_ms;
  return frame;
}

// Layout: magic at 0, stage at 4, flags at 5, win32 at 6 and child_exit at 10. The exact size test
// comes first because the reads below do no bounds checks of their own.
std::optional<StartupReport> decode_status_report(std::span<const std::uint8_t> body) {
  if (body.size() != kStatusReportSize) return std::nullopt;
  if (std::memcmp(body.data(), kReportMagic.data(), kReportMagic.size()) != 0) return std::nullopt;
  const std::uint8_t stage = body[4];
  const std::uint8_t flags = body[5];
  // Only the two low flag bits have a meaning here, and the stage bound keeps the cast below
  // inside the name table.
  if (flags > 3 || stage > kMaxStartupStage) return std::nullopt;
  StartupReport report;
  report.stage = static_cast<StartupStage>(stage);
  // A field counts only if its flag bit is set; otherwise its bytes are ignored. Flags of 2 give a
  // child_exit and no win32. The cast makes FF FF FF FF read as -1.
  if ((flags & 1) != 0) report.win32 = static_cast<std::int32_t>(read_u32(body, 6));
  if ((flags & 2) != 0) report.child_exit = read_u32(body, 10);
  return report;
}

ConsoleMoveOutcome decode_console_move(std::span<const std::uint8_t> body) {
  // The range 1 to 4 is checked before the cast to the enum. Bytes after the first are ignored.
  if (body.empty() || body[0] < 1 || body[0] > 4) throw Error("Unexpected console transfer reply");
  return static_cast<ConsoleMoveOutcome>(body[0]);
}

}  // namespace loomview::host_service

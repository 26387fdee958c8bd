#pragma once

// Screen recordings: one Motion-JPEG video stream in a RIFF AVI file. Frames are stored at most at
// the configured rate; the sizes, frame counts and index that are only known at the end are written
// when the recording is finished (at the latest when the recorder is destroyed), so a recording
// still being written reads as unfinished.

#include "capture/captured_frame.h"
#include "common/clock.h"
#include "host/avi_file.h"
#include "host/recording.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace loomview::host {

inline constexpr std::uint32_t kMaxRecordingDimension = 32767;
inline constexpr std::uint64_t kAviHeaderSize = 224;
inline constexpr int kRecordingJpegQuality = 72;
// The largest file whose RIFF size (file length minus 8) still fits in 32 bits.
inline constexpr std::uint64_t kMaxAviFileLength = 4'294'967'303ULL;

struct AviIndexEntry {
  std::uint32_t offset = 0;  // from the "movi" code
  std::uint32_t size = 0;    // JPEG length without the pad byte
};

// The file length a recording would have if it were finished right after one more frame of
// jpeg_length bytes written at position p, with `entries` frames already indexed; saturating.
std::uint64_t avi_length_after_frame(std::uint64_t p, std::uint64_t jpeg_length, std::uint64_t entries);

class AviRecorder {
 public:
  AviRecorder(AviRecorder&& other) noexcept;
  AviRecorder& operator=(AviRecorder&& other) = delete;
  AviRecorder(const AviRecorder&) = delete;
  AviRecorder& operator=(const AviRecorder&) = delete;
  // Finishes the file; an error is discarded.
  ~AviRecorder();

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint8_t fps() const { return fps_; }
  const std::vector<AviIndexEntry>& index() const { return index_; }
  bool finished() const { return !file_.is_open(); }

 private:
  friend AviRecorder start_avi_recording(const RecordingConfig&, std::uint64_t, std::uint64_t, const Clock&);
  friend void write_recording_frame(AviRecorder&, const capture::CapturedFrame&, bool);
  friend void finish_avi_recording(AviRecorder&);

  AviRecorder(AviFile file, std::uint32_t width, std::uint32_t height, std::uint8_t fps, const Clock& clock);
  void finish();

  AviFile file_;
  std::vector<AviIndexEntry> index_;
  std::chrono::steady_clock::time_point next_due_;
  std::uint64_t total_frames_position_ = 0;
  std::uint64_t stream_length_position_ = 0;
  std::uint64_t movi_size_position_ = 0;
  std::uint64_t movi_position_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint8_t fps_ = 0;
  const Clock* clock_;
  void* jpeg_ = nullptr;  // the JPEG compressor, made once per recording
};

// Creates the file (and its missing folders) and writes the header. Throws Error: "Invalid
// recording frame rate", "Screen is too large to record", "Cannot create recordings directory",
// "Cannot create screen recording" (with the system's error as cause), or the I/O error itself.
AviRecorder start_avi_recording(const RecordingConfig& config, std::uint64_t width, std::uint64_t height,
                                const Clock& clock = system_clock());

// Stores the frame when it is due; frames of the sign-in desktop are never stored. Throws Error:
// "Screen size changed during recording", "Invalid screen frame", "Recording is already finished",
// "AVI recording reached its maximum size", a JPEG encoder error or the I/O error.
void write_recording_frame(AviRecorder& recorder, const capture::CapturedFrame& frame, bool from_signin_desktop);

// Writes the sizes, counts and index and closes the file; a finished recorder is left alone.
// Throws the first I/O error (the file is closed in any case).
void finish_avi_recording(AviRecorder& recorder);

}  // namespace loomview::host

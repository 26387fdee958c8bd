/*
 * Records screen frames as JPEG chunks in an AVI file whose sizes and counts are filled in
 * afterwards. start_avi_recording checks its input, lays the header out in memory and keeps in the
 * recorder where the unknown fields sit. write_recording_frame then packs, encodes and appends one
 * due frame and notes it in the index. finish patches the kept positions and appends that index.
 * Calls on one recorder share its file, index and due time without a lock.
 */
#include "host/avi_recorder.h"

#include "common/atomic_file.h"
#include "common/error.h"

#include <turbojpeg.h>

#include <array>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <system_error>

namespace loomview::host {
namespace {

// Shifting the bytes out keeps the file little-endian on any host: 0x1234 becomes 34 12.
void put_u16_le(std::uint8_t* out, std::uint16_t v) {
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32_le(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Lays out the header in memory in file order; patches land at absolute offsets of the file, since
// the header starts at offset 0.
class HeaderWriter {
 public:
  std::uint64_t position() const { return bytes_.size(); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  // data() is taken after resize, because growing the vector may move its bytes.
  void write_u16_le(std::uint16_t v) {
    bytes_.resize(bytes_.size() + 2);
    put_u16_le(bytes_.data() + bytes_.size() - 2, v);
  }
  void write_u32_le(std::uint32_t v) {
    bytes_.resize(bytes_.size() + 4);
    put_u32_le(bytes_.data() + bytes_.size() - 4, v);
  }
  // The array type admits literals of four characters plus the terminator, which is left out of
  // the file.
  void write_fourcc(const char (&code)[5]) { bytes_.insert(bytes_.end(), code, code + 4); }
  // "LIST", a size of 0 and the list type; returns where the size goes.
  std::uint64_t begin_riff_list(const char (&type)[5]) {
    write_fourcc("LIST");
    const std::uint64_t size_position = position();
    write_u32_le(0);
    write_fourcc(type);
    return size_position;
  }
  // The size counts from the list type to here.
  void end_riff_list(std::uint64_t size_position) {
    // The size field's own 4 bytes are not counted. For strl the size sits at 92 and the list ends
    // at 212, giving 212 - 92 - 4 = 116. Nothing is written here, so strl and hdrl can both end at
    // 212.
    patch_u32_at(size_position, static_cast<std::uint32_t>(position() - size_position - 4));
  }
  // Overwrites four bytes that must already be in the buffer; it does not grow it.
  void patch_u32_at(std::uint64_t offset, std::uint32_t v) { put_u32_le(bytes_.data() + offset, v); }

 private:
  std::vector<std::uint8_t> bytes_;
};

void patch_u32_at(AviFile& file, std::uint64_t offset, std::uint32_t v) {
  std::array<std::uint8_t, 4> b{};
  put_u32_le(b.data(), v);
  file.write_at(offset, b);
}

// tjCompress2 allocates this memory, so it must go back through tjFree. The destructor also covers
// a throw while the frame is being written. Do not copy the struct: two owners would free the same
// buffer.
struct JpegBuffer {
  unsigned char* data = nullptr;
  unsigned long size = 0;
  ~JpegBuffer() {
    if (data != nullptr) tjFree(data);
  }
};

// Compares before adding, so the sum cannot wrap: an absurd length stays huge and fails the file
// limit instead of turning small.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// Adds the chunk header, the data, the pad to an even length, the idx1 header and 16 bytes per
// index entry. A first frame of 1001 bytes at 224 gives 224 + 8 + 1001 + 1 + 8 + 16 = 1258.
std::uint64_t avi_length_after_frame(std::uint64_t p, std::uint64_t jpeg_length, std::uint64_t entries) {
  const std::uint64_t pad = jpeg_length % 2;
  std::uint64_t total = saturating_add(p, 8);
  total = saturating_add(total, jpeg_length);
  total = saturating_add(total, pad);
  total = saturating_add(total, 8);
  // max / 16 is 2^60 - 1, and one more entry times 16 would be 2^64, so saturation starts exactly
  // there.
  const std::uint64_t index_bytes =
      entries >= std::numeric_limits<std::uint64_t>::max() / 16 ? std::numeric_limits<std::uint64_t>::max()
                                                                 : 16 * (entries + 1);
  return saturating_add(total, index_bytes);
}

AviRecorder::AviRecorder(AviFile file, std::uint32_t width, std::uint32_t height, std::uint8_t fps,
                         const Clock& clock)
    : file_(std::move(file)), width_(width), height_(height), fps_(fps), clock_(&clock) {}

// The raw compressor handle is cleared in the source, or both destructors would destroy it. The
// source's file must likewise read as not open after the move, so that its destructor finishes
// nothing.
AviRecorder::AviRecorder(AviRecorder&& other) noexcept
    : file_(std::move(other.file_)),
      index_(std::move(other.index_)),
      next_due_(other.next_due_),
      total_frames_position_(other.total_frames_position_),
      stream_length_position_(other.stream_length_position_),
      movi_size_position_(other.movi_size_position_),
      movi_position_(other.movi_position_),
      width_(other.width_),
      height_(other.height_),
      fps_(other.fps_),
      clock_(other.clock_),
      jpeg_(other.jpeg_) {
  other.jpeg_ = nullptr;
}

AviRecorder::~AviRecorder() {
  try {
    finish();
  } catch (...) {
    // Dropping a recorder finishes the file as well as it can; there is no one to tell.
  }
  if (jpeg_ != nullptr) tjDestroy(static_cast<tjhandle>(jpeg_));
}

AviRecorder start_avi_recording(const RecordingConfig& config, std::uint64_t width, std::uint64_t height,
                                const Clock& clock) {
  // The rate and size are checked before the disk is touched, so a rejected request leaves no
  // folder or file behind.
  if (!is_allowed_recording_fps(config.fps)) throw Error("Invalid recording frame rate");
  if (width < 1 || width > kMaxRecordingDimension || height < 1 || height > kMaxRecordingDimension) {
    throw Error("Screen is too large to record");
  }
  const std::filesystem::path parent = config.path.parent_path();
  if (!parent.empty()) {
    try {
      create_private_directories(parent);
    } catch (const Error& e) {
      throw Error("Cannot create recordings directory", Error(e.message()));
    }
  }
  // The optional lets the file be created inside the try block and moved into the recorder after
  // it.
  std::optional<AviFile> created;
  try {
    created.emplace(AviFile::create(config.path));
  } catch (const Error& e) {
    throw Error("Cannot create screen recording", e);
  }

  const auto w = static_cast<std::uint32_t>(width);
  const auto h = static_cast<std::uint32_t>(height);
  // Cannot overflow: the largest case, 32767 * 32767 * 3 = 3,221,028,867, still fits in 32 bits.
  const std::uint32_t image_size = w * h * 3;
  const std::uint8_t fps = config.fps;
  AviRecorder recorder(std::move(*created), w, h, fps, clock);

  HeaderWriter out;
  out.write_fourcc("RIFF");
  out.write_u32_le(0);  // written when finished
  out.write_fourcc("AVI ");
  const std::uint64_t hdrl = out.begin_riff_list("hdrl");
  out.write_fourcc("avih");
  // This length is fixed by hand, as are those of strh and strf, so adding or dropping a field
  // below means changing it too.
  out.write_u32_le(56);
  // Integer division: 30 frames per second gives 33,333.
  out.write_u32_le(1'000'000 / fps);  // microseconds per frame
  out.write_u32_le(0);                // maximum bytes per second
  out.write_u32_le(0);                // padding granularity
  out.write_u32_le(0x10);             // has an index
  // Kept for finish, which patches the count here; the header lands at the start of the file, so
  // buffer and file offsets agree.
  recorder.total_frames_position_ = out.position();
  out.write_u32_le(0);
  out.write_u32_le(0);  // initial frames
  out.write_u32_le(1);  // streams
  out.write_u32_le(image_size);
  out.write_u32_le(w);
  out.write_u32_le(h);
  for (int i = 0; i < 4; ++i) out.write_u32_le(0);
  const std::uint64_t strl = out.begin_riff_list("strl");
  out.write_fourcc("strh");
  out.write_u32_le(56);
  out.write_fourcc("vids");
  out.write_fourcc("MJPG");
  out.write_u32_le(0);     // flags
  out.write_u16_le(0);     // priority
  out.write_u16_le(0);     // language
  out.write_u32_le(0);     // initial frames
  out.write_u32_le(1);     // scale
  out.write_u32_le(fps);   // rate
  out.write_u32_le(0);     // start
  recorder.stream_length_position_ = out.position();
  out.write_u32_le(0);
  out.write_u32_le(0);           // suggested buffer size
  out.write_u32_le(0xFFFFFFFF);  // default quality
  out.write_u32_le(0);           // sample size
  out.write_u16_le(0);
  out.write_u16_le(0);
  out.write_u16_le(static_cast<std::uint16_t>(w));
  out.write_u16_le(static_cast<std::uint16_t>(h));
  out.write_fourcc("strf");
  out.write_u32_le(40);
  out.write_u32_le(40);
  out.write_u32_le(w);
  out.write_u32_le(h);
  out.write_u16_le(1);   // planes
  out.write_u16_le(24);  // bits per pixel
  out.write_fourcc("MJPG");
  out.write_u32_le(image_size);
  for (int i = 0; i < 4; ++i) out.write_u32_le(0);
  out.end_riff_list(strl);
  out.end_riff_list(hdrl);
  recorder.movi_size_position_ = out.begin_riff_list("movi");
  // Skips the 4-byte size to the "movi" code, 220 in this layout. Index offsets count from there,
  // so the first frame, at 224, gets offset 4.
  recorder.movi_position_ = recorder.movi_size_position_ + 4;

  try {
    recorder.file_.write(out.bytes());
  } catch (...) {
    // A header that cannot be written is not finished: the partial file stays as it is.
    try {
      // Closing now makes the recorder's destructor return early; otherwise finish would patch and
      // index a file with a broken header.
      recorder.file_.close();
    } catch (...) {
      // The write failure is the one reported.
    }
    throw;
  }
  // Makes the first frame due at once.
  recorder.next_due_ = clock.steady_now();
  return recorder;
}

void write_recording_frame(AviRecorder& r, const capture::CapturedFrame& frame, bool from_signin_desktop) {
  if (from_signin_desktop) return;
  const auto now = r.clock_->steady_now();
  if (now < r.next_due_) return;
  // Counts from now, not from the previous due time, so a late frame is not followed by a burst to
  // catch up. It is set before the checks below, so a frame that fails them uses up its slot too.
  r.next_due_ = now + std::chrono::nanoseconds(1'000'000'000LL / r.fps_);

  if (frame.width != r.width_ || frame.height != r.height_) throw Error("Screen size changed during recording");
  const std::uint64_t row_bytes = frame.width * 4;
  // The division guards the product in the last test against wrapping. A stride above width * 4 is
  // allowed, as rows may carry padding.
  if (frame.stride < row_bytes ||
      (frame.height != 0 && frame.stride > std::numeric_limits<std::uint64_t>::max() / frame.height) ||
      frame.data.size() < frame.stride * frame.height) {
    throw Error("Invalid screen frame");
  }

  // The encoder gets tightly packed 3-byte pixels: the copy drops each fourth byte and the row
  // padding.
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(r.width_) * r.height_ * 3);
  std::uint8_t* dst = rgb.data();
  for (std::uint32_t y = 0; y < r.height_; ++y) {
    const std::uint8_t* src = frame.data.data() + y * frame.stride;
    for (std::uint32_t x = 0; x < r.width_; ++x, src += 4, dst += 3) {
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
    }
  }

  if (r.jpeg_ == nullptr) {
    r.jpeg_ = tjInitCompress();
    if (r.jpeg_ == nullptr) throw Error(std::string("JPEG encoder unavailable: ") + tjGetErrorStr2(nullptr));
  }
  JpegBuffer jpeg;
  auto handle = static_cast<tjhandle>(r.jpeg_);
  // Pitch 0 means rows without gaps, as packed above. The null data pointer lets the library
  // allocate the output.
  if (tjCompress2(handle, rgb.data(), static_cast<int>(static_cast<std::uint16_t>(r.width_)), 0,
                  static_cast<int>(static_cast<std::uint16_t>(r.height_)), TJPF_RGB, &jpeg.data, &jpeg.size,
                  TJSAMP_420, kRecordingJpegQuality, 0) != 0) {
    throw Error(std::string("JPEG encoding failed: ") + tjGetErrorStr2(handle));
  }

  if (r.finished()) throw Error("Recording is already finished");
  const std::uint64_t p = r.file_.position();
  // Nothing has been written yet, so a refused frame leaves the file and index intact. The index
  // is counted in, which keeps room for finish and keeps its 32-bit sizes from wrapping.
  if (avi_length_after_frame(p, jpeg.size, r.index_.size()) > kMaxAviFileLength) {
    throw Error("AVI recording reached its maximum size");
  }
  std::array<std::uint8_t, 8> chunk_header{'0', '0', 'd', 'c'};
  put_u32_le(chunk_header.data() + 4, static_cast<std::uint32_t>(jpeg.size));
  r.file_.write(chunk_header);
  r.file_.write(std::span<const std::uint8_t>(jpeg.data, jpeg.size));
  // Chunks start at even offsets, but the size in the chunk header and index leaves the pad out.
  if (jpeg.size % 2 == 1) {
    const std::array<std::uint8_t, 1> pad{0};
    r.file_.write(pad);
  }
  // Added after the writes, so a frame whose write threw is neither indexed nor counted.
  r.index_.push_back(AviIndexEntry{static_cast<std::uint32_t>(p - r.movi_position_),
                                   static_cast<std::uint32_t>(jpeg.size)});
}

void AviRecorder::finish() {
  if (!file_.is_open()) return;
  // Taking the file out first makes later calls, the destructor's included, return at the check
  // above, even if something below throws.
  AviFile file = std::move(file_);
  try {
    const std::uint64_t e = file.position();
    // With no frames e is 224 and the size is 224 - 216 - 4 = 4, just the "movi" code. After one
    // 1001-byte frame e is 1234 and the size 1014.
    patch_u32_at(file, movi_size_position_, static_cast<std::uint32_t>(e - movi_size_position_ - 4));
    std::vector<std::uint8_t> idx(8 + 16 * index_.size());
    std::memcpy(idx.data(), "idx1", 4);
    put_u32_le(idx.data() + 4, static_cast<std::uint32_t>(16 * index_.size()));
    std::uint8_t* entry = idx.data() + 8;
    for (const AviIndexEntry& i : index_) {
      std::memcpy(entry, "00dc", 4);
      put_u32_le(entry + 4, 0x10);  // key frame
      put_u32_le(entry + 8, i.offset);
      put_u32_le(entry + 12, i.size);
      entry += 16;
    }
    // Must land at e, so the patch above must not have moved the append position.
    file.write(idx);
    const std::uint64_t f = file.position();
    const auto frames = static_cast<std::uint32_t>(index_.size());
    patch_u32_at(file, total_frames_position_, frames);
    patch_u32_at(file, stream_length_position_, frames);
    // Offset 4 is the RIFF size field; the "RIFF" code and the field itself are not counted, so a
    // file of 1258 bytes stores 1250.
    patch_u32_at(file, 4, static_cast<std::uint32_t>(f - 8));
  } catch (...) {
    try {
      file.close();
    } catch (...) {
      // The first failure is the one reported.
    }
    throw;
  }
  file.close();
}

void finish_avi_recording(AviRecorder& recorder) { recorder.finish(); }

}  // namespace loomview::host

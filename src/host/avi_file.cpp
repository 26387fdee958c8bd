/*
 * Passes recording-file operations on to one owned platform::OpenFile, converting byte spans to
 * the character views it takes and looping over partial reads until a buffer is full.
 */
#include "host/avi_file.h"

#include <string_view>

namespace loomview::host {
namespace {

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  // Nothing is copied, so the view is valid only as long as the caller's bytes.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

AviFile AviFile::create(const std::filesystem::path& path) {
  return AviFile(platform::OpenFile::create_replacing(path, 0600));
}

AviFile AviFile::open_for_reading(const std::filesystem::path& path) {
  // Never waits, so that a FIFO in the folder does not hang the caller.
  return AviFile(platform::OpenFile::open_for_reading(path, platform::LastLink::refuse));
}

void AviFile::write(std::span<const std::uint8_t> bytes) { file_.write_all(as_text(bytes)); }

void AviFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  file_.write_all_at(offset, as_text(bytes));
}

std::uint64_t AviFile::position() const { return file_.position(); }

void AviFile::read_exact(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t n = file_.read_some(reinterpret_cast<char*>(out.data()), out.size());
    // Zero bytes count as the end of the file; without the throw the loop would spin forever.
    if (n == 0) throw Error("failed to fill whole buffer");
    // If 3 of 8 bytes arrive, the next pass asks for the remaining 5.
    out = out.subspan(n);
  }
}

AviFile::Metadata AviFile::metadata() const {
  const platform::FileMetadata meta = file_.metadata();
  return Metadata{meta.kind == platform::FileKind::regular, meta.size};
}

void AviFile::close() { file_.close_reporting_failure(); }

}  // namespace loomview::host

#pragma once

// The plain file operations of screen recordings. Recordings are opened without following a
// symbolic link in the last path component, so a link planted where a recording goes (or where
// the user picks one to play) is never written through or read through.

#include "common/error.h"
#include "platform/folder.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>

namespace loomview::host {

class AviFile {
 public:
  // Creates the file for writing, replacing a regular file of that name. Throws Error with the
  // system's text.
  static AviFile create(const std::filesystem::path& path);
  // Opens an existing file for reading; also a folder or other non-regular file, so that the
  // caller can tell them apart. Never waits for a writer. Throws Error with the system's text.
  static AviFile open_for_reading(const std::filesystem::path& path);

  AviFile(AviFile&& other) noexcept = default;
  AviFile& operator=(AviFile&& other) noexcept = default;
  AviFile(const AviFile&) = delete;
  AviFile& operator=(const AviFile&) = delete;
  ~AviFile() = default;

  bool is_open() const noexcept { return file_.is_open(); }
  // Writes all bytes at the current position. Throws Error.
  void write(std::span<const std::uint8_t> bytes);
  // Writes at an absolute offset without moving the current position. Throws Error.
  void write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  std::uint64_t position() const;
  // Fills the buffer from the current position; a file that ends first fails. Throws Error.
  void read_exact(std::span<std::uint8_t> out);

  struct Metadata {
    bool regular = false;
    std::uint64_t size = 0;
  };
  Metadata metadata() const;

  // Closes the file; a failing close throws (the file counts as closed all the same).
  void close();

 private:
  explicit AviFile(platform::OpenFile file) : file_(std::move(file)) {}
  platform::OpenFile file_;
};

}  // namespace loomview::host

#include "files/transfer_file.h"

#include "common/atomic_file.h"
#include "common/log.h"
#include "common/random.h"
#include "common/unicode_text.h"


#include <algorithm>
#include <cctype>
#include <cerrno>
#include <vector>

namespace loomview::files {
namespace {

namespace fs = std::filesystem;
using platform::FileKind;

[[noreturn]] void fail(std::string_view text) { throw Error(std::string(text)); }

Error destination_exists() {
  return Error(TransferErrorKind::destination_exists, std::string(kDestinationExists));
}

constexpr std::string_view kNameChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string random_part_name() {
  return std::string(kPartFilePrefix) + random_text(kNameChars, 6, "Cannot draw a part-file name") +
         std::string(kPartFileSuffix);
}

constexpr std::string_view kLogTarget = "loomview_runtime::files";

bool is_part_file_name(std::string_view name) {
  if (name.size() != kPartFilePrefix.size() + 6 + kPartFileSuffix.size()) return false;
  if (!name.starts_with(kPartFilePrefix) || !name.ends_with(kPartFileSuffix)) return false;
  const std::string_view middle = name.substr(kPartFilePrefix.size(), 6);
  return std::all_of(middle.begin(), middle.end(), [](char c) { return kNameChars.find(c) != std::string_view::npos; });
}

// Removes the part files in the folder that no live transfer holds: a transfer locks its part file
// for as long as it lives, and the system drops the lock when the process ends, however it ends.
// Files this user may not open (another user's) are left alone. One log line for what went.
void sweep_orphaned_part_files(const platform::Folder& folder) {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  try {
    platform::FolderEntries entries = folder.entries();
    while (const auto name = entries.next()) {
      if (!is_part_file_name(*name)) continue;
      if (const auto kind = entries.last_kind(); kind && *kind != FileKind::regular) continue;
      try {
        platform::OpenFile file = folder.open_file(*name);
        const platform::FileMetadata meta = file.metadata();
        if (meta.kind != FileKind::regular || !file.try_lock()) continue;
        // The lock is on this file: the name must still be it (not moved to its final name).
        const auto now = folder.entry_metadata(*name);
        if (!now || !now->same_file(meta)) continue;
        folder.remove_file(*name);
        ++count;
        bytes += meta.size;
      } catch (const Error&) {
        // Gone meanwhile, or not ours to open: not an orphan of this user's.
      }
    }
  } catch (const Error&) {
    // A folder that cannot be listed keeps its leftovers; the transfer itself goes on.
  }
  if (count > 0) {
    log::write(kLogTarget, log::Level::info, "removed part files left by ended transfers",
               {{"count", std::to_string(count)}, {"bytes", std::to_string(bytes)}});
  }
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool CancelProbe::cancelled() const {
  if (cancel_flag != nullptr && cancel_flag->load()) return true;
  return generation != nullptr && generation->load() != captured;
}

std::uint64_t chunk_count(std::uint64_t file_size) { return proto::expected_chunk_count(file_size); }

std::string numbered_name(std::string_view name, int n) {
  if (n == 0) return std::string(name);
  const std::size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  std::string_view stem = has_extension ? name.substr(0, dot) : name;
  std::string out = stem.empty() || !text::is_valid_utf8(stem) ? std::string("file") : std::string(stem);
  out += " (" + std::to_string(n) + ")";
  if (has_extension) {
    out += '.';
    out += name.substr(dot + 1);
  }
  return out;
}

// ---- sending

OutgoingFile prepare_outgoing_path(const fs::path& path, const CancelProbe& probe) {
  fs::path last = path.filename();
  if (last.empty()) last = path.parent_path().filename();  // "dir/" names dir
  const std::string name = last.native();
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) fail(kNameNotUtf8);
  return prepare_outgoing_file(platform::OpenFile::open_for_reading(path), name, probe);
}

OutgoingFile prepare_outgoing_file(platform::OpenFile file, std::string_view name, const CancelProbe& probe) {
  validate_file_name(name);
  // Nothing but a regular file is ever read: a FIFO or device would block or never end.
  const platform::FileMetadata meta = file.metadata();
  if (meta.kind != FileKind::regular) fail(kOnlyRegularFiles);
  if (meta.size > kMaxTransferSize) fail(proto::kFileTooLarge);

  Sha256 hasher;
  std::vector<char> buffer(kChunkSize);
  std::uint64_t total = 0;
  for (;;) {
    if (probe.cancelled()) fail(kTransferCancelled);
    const std::size_t n = file.read_some(buffer.data(), buffer.size());
    if (n == 0) break;
    total += n;
    if (total > meta.size) fail(kChangedWhileHashing);
    hasher.update(std::string_view(buffer.data(), n));
  }
  if (total != meta.size) fail(kChangedWhileHashing);
  file.rewind();

  OutgoingFile out;
  out.offer.set_file_name(std::string(name));
  out.offer.set_file_size(meta.size);
  out.offer.set_sha256_hash(to_lower_hex(hasher.finish()));
  out.offer.set_chunk_size(kChunkSize);
  out.offer.set_total_chunks(static_cast<std::uint32_t>(chunk_count(meta.size)));
  out.file = std::move(file);
  out.next_chunk = 0;
  return out;
}

proto::FileChunk read_file_chunk(OutgoingFile& outgoing) {
  const proto::FileOffer& offer = outgoing.offer;
  if (outgoing.next_chunk >= offer.total_chunks()) fail(kNoMoreChunks);
  const std::uint64_t start = static_cast<std::uint64_t>(outgoing.next_chunk) * kChunkSize;
  const std::uint64_t left = offer.file_size() > start ? offer.file_size() - start : 0;
  std::string data(static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunkSize)), '\0');
  try {
    std::size_t got = 0;
    while (got < data.size()) {
      const std::size_t n = outgoing.file.read_some(data.data() + got, data.size() - got);
      if (n == 0) throw Error("unexpected end of file");
      got += n;
    }
  } catch (const Error& e) {
    throw Error(std::string(kSourceUnreadable), e);
  }
  if (outgoing.file.metadata().size != offer.file_size()) fail(kSourceSizeChanged);

  proto::FileChunk chunk;
  chunk.set_chunk_index(outgoing.next_chunk);
  chunk.set_checksum(digest_bytes(sha256_of(data)));
  chunk.set_data(std::move(data));
  ++outgoing.next_chunk;
  return chunk;
}

// ---- receiving

IncomingFile& IncomingFile::operator=(IncomingFile&& other) noexcept {
  if (this != &other) {
    discard();
    offer_ = std::move(other.offer_);
    directory_ = std::move(other.directory_);
    destination_existed_ = other.destination_existed_;
    existing_size_ = other.existing_size_;
    existing_modified_ = other.existing_modified_;
    hasher_ = std::move(other.hasher_);
    hash_helper_ = std::move(other.hash_helper_);
    check_helper_ = std::move(other.check_helper_);
    folder_ = std::move(other.folder_);
    part_file_ = std::move(other.part_file_);
    part_name_ = std::move(other.part_name_);
    other.part_name_.clear();
    bytes_written_ = other.bytes_written_;
    chunks_received_ = other.chunks_received_;
  }
  return *this;
}

void IncomingFile::discard() noexcept {
  // Removed while its lock is still held, so no sweep of another transfer races for the name.
  if (folder_.is_open() && !part_name_.empty()) {
    try {
      folder_.remove_file(part_name_);
    } catch (...) {
      // Already gone, or the folder refuses: nothing more can be done from here.
    }
  }
  part_file_.close();
  part_name_.clear();
}

bool IncomingFile::move_part_to(std::string_view name, bool replace) {
  // A finished file gets the permissions of any new file; a part file keeps the owner's alone.
  part_file_.set_mode(platform::normal_file_mode());
  try {
    if (replace) {
      folder_.rename_replace(part_name_, name);
    } else if (!folder_.rename_no_replace(part_name_, name)) {
      part_file_.set_mode(platform::kTemporaryFileMode);
      return false;
    }
  } catch (...) {
    part_file_.set_mode(platform::kTemporaryFileMode);
    throw;
  }
  part_name_.clear();
  part_file_.close();
  return true;
}

IncomingFile accept_file_offer(const fs::path& receive_dir, const proto::FileOffer& offer) {
  validate_file_offer(offer);
  try {
    platform::Folder::create_all(receive_dir);
  } catch (const Error& e) {
    throw Error(std::string(kCannotCreateReceiveDir), e);
  }
  return accept_file_offer(platform::Folder::open(receive_dir), offer);
}

IncomingFile accept_file_offer(platform::Folder folder, const proto::FileOffer& offer) {
  validate_file_offer(offer);
  IncomingFile in;
  in.directory_ = folder.canonical_path();
  if (offer.browser_transfer()) {
    if (auto existing = folder.entry_metadata(offer.file_name())) {
      if (existing->kind != FileKind::regular) fail(kDestinationNotRegular);
      if (!offer.replace_existing()) throw destination_exists();
      in.destination_existed_ = true;
      in.existing_size_ = existing->size;
      in.existing_modified_ = existing->modified_ns;
    }
  }
  sweep_orphaned_part_files(folder);
  for (int attempt = 0;; ++attempt) {
    if (attempt == kPartNameAttempts) fail(kTooManyPartFiles);
    std::string name = random_part_name();
    platform::OpenFile part;
    try {
      part = folder.create_new_file(name, platform::kTemporaryFileMode);
    } catch (const Error& e) {
      if (e.is(FileErrorKind::already_exists)) continue;
      throw;
    }
    // A sweep in another transfer may have taken the new file for an orphan between its creation
    // and this lock: it removes it then, and another name is drawn.
    if (!part.try_lock()) continue;
    const auto named = folder.entry_metadata(name);
    if (!named || !named->same_file(part.metadata())) continue;
    in.part_file_ = std::move(part);
    in.part_name_ = std::move(name);
    break;
  }
  in.folder_ = std::move(folder);
  in.offer_ = offer;
  return in;
}

bool write_file_chunk(IncomingFile& in, const proto::FileChunk& chunk) {
  proto::check_file_chunk_layout(chunk, in.chunks_received_, in.offer_);
  // The chunk's checksum, its addition to the whole-file hash and its write run side by side; a
  // refused chunk is cut off the part file again and its hash dropped, so nothing changes.
  const std::string& data = chunk.data();
  Sha256 next;
  bool matches = false;
  auto add = [&] {
    next = in.hasher_.copy();
    next.update(data);
  };
  auto check = [&] { matches = proto::chunk_checksum_matches(chunk); };
  in.hash_helper_.start(add);
  in.check_helper_.start(check);
  std::exception_ptr write_error;
  try {
    in.part_file_.write_all_at(in.bytes_written_, data);
  } catch (...) {
    write_error = std::current_exception();
  }
  const std::exception_ptr hash_error = in.hash_helper_.wait();
  const std::exception_ptr check_error = in.check_helper_.wait();
  if (check_error) std::rethrow_exception(check_error);
  if (!matches) {
    try {
      in.part_file_.truncate(in.bytes_written_);
    } catch (const Error&) {
      // The next chunk is written at the same offset and covers these bytes again.
    }
    throw Error(std::string(proto::kChunkChecksumMismatch));
  }
  if (write_error) std::rethrow_exception(write_error);
  if (hash_error) std::rethrow_exception(hash_error);
  in.hasher_ = std::move(next);
  in.bytes_written_ += chunk.data().size();
  ++in.chunks_received_;
  return in.chunks_received_ == in.offer_.total_chunks();
}

fs::path finish_received_file(IncomingFile in) {
  const proto::FileOffer& offer = in.offer_;
  if (in.chunks_received_ != offer.total_chunks() || in.bytes_written_ != offer.file_size()) fail(kIncompleteFile);
  if (to_lower_hex(in.hasher_.finish()) != ascii_lower(offer.sha256_hash())) fail(kFileDigestMismatch);
  in.part_file_.sync();

  std::string final_name;
  if (offer.browser_transfer()) {
    final_name = offer.file_name();
    if (in.destination_existed_) {
      const auto now = in.folder_.entry_metadata(final_name);
      if (!now) throw system_file_error(ENOENT);
      if (now->kind != FileKind::regular || now->size != in.existing_size_ ||
          now->modified_ns != in.existing_modified_) {
        fail(kDestinationChanged);
      }
      in.move_part_to(final_name, true);
    } else if (!in.move_part_to(final_name, false)) {
      throw destination_exists();
    }
  } else {
    for (int n = 0;; ++n) {
      if (n == kFreeNameCandidates) fail(kTooManySameName);
      final_name = numbered_name(offer.file_name(), n);
      if (in.move_part_to(final_name, false)) break;
    }
  }
  try {
    in.folder_.sync();
  } catch (const Error&) {
    // The file is complete under its name; only the durability of the name is less certain.
  }
  return in.directory_ / final_name;
}

}  // namespace loomview::files

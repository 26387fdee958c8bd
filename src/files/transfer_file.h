#pragma once

// One file transfer on disk, with no knowledge of sessions, messages or queues: the sender builds
// an offer (size, chunk layout, whole-file SHA-256) and reads the file chunk by chunk; the receiver
// checks the offer, writes into a part file in the receive folder, checks every chunk, verifies
// the whole file and moves it to its final name.
//
// Every call blocks and keeps no shared state; they run on a session's file-transfer worker. Each
// throws loomview::Error with the texts below (or the system's error, as the cause of a context
// message where one is named). A peer's file name is always one component checked by the
// file-name rule and used relative to an open folder, so no path text of a peer is resolved.

#include "files/helper_thread.h"
#include "files/sha256.h"
#include "platform/folder.h"
#include "proto/message_checks.h"
#include "proto/session_message.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace loomview::files {

inline constexpr std::uint32_t kChunkSize = proto::kFileChunkSize;       // the only chunk size
inline constexpr std::uint64_t kMaxTransferSize = proto::kMaxFileSize;   // 1 TiB, itself allowed
inline constexpr std::string_view kPartFilePrefix = ".loomview-";
inline constexpr std::string_view kPartFileSuffix = ".part";
inline constexpr int kPartNameAttempts = 65'536;
inline constexpr int kFreeNameCandidates = 10'000;

inline constexpr std::string_view kNameNotUtf8 = "Filename is not UTF-8";
inline constexpr std::string_view kOnlyRegularFiles = "Only regular files can be transferred";
inline constexpr std::string_view kTransferCancelled = "Transfer cancelled";
inline constexpr std::string_view kChangedWhileHashing = "Source file changed while hashing";
inline constexpr std::string_view kNoMoreChunks = "No more chunks";
inline constexpr std::string_view kSourceUnreadable = "Source changed or could not be read";
inline constexpr std::string_view kSourceSizeChanged = "Source file size changed during transfer";
inline constexpr std::string_view kCannotCreateReceiveDir = "Cannot create receive directory";
inline constexpr std::string_view kDestinationNotRegular = "Destination is not a regular file";
inline constexpr std::string_view kDestinationExists = "File already exists; confirm replacement";
inline constexpr std::string_view kTooManyPartFiles = "too many temporary files exist";
inline constexpr std::string_view kIncompleteFile = "Incomplete file";
inline constexpr std::string_view kFileDigestMismatch = "File SHA-256 mismatch";
inline constexpr std::string_view kDestinationChanged =
    "Destination changed during transfer; refresh and confirm again";
inline constexpr std::string_view kTooManySameName = "Too many files with the same name";

// Kinds that callers recognise without looking at the text. destination_exists carries
// kDestinationExists: the file session marks the transfer as a conflict.
enum class TransferErrorKind { destination_exists };

// Lets a long hash be abandoned: cancelled once the session's command generation moved on from the
// value captured when the command started, or once the session's cancel flag is set. Both are
// owned by the file session and may change on other threads; a null pointer never cancels.
struct CancelProbe {
  const std::atomic<std::uint64_t>* generation = nullptr;
  std::uint64_t captured = 0;
  const std::atomic<bool>* cancel_flag = nullptr;

  bool cancelled() const;
};

// The file-name rule (proto::check_file_name): every name that crosses the wire passes it.
inline void validate_file_name(std::string_view name) { proto::check_file_name(name); }
// The rule on file_name, then size, chunk size, chunk count and digest (proto::check_file_offer).
inline void validate_file_offer(const proto::FileOffer& offer) { proto::check_file_offer(offer); }

// Chunks of a file of this size: whole multiples of the chunk size, plus one for a remainder or
// for a file smaller than one chunk (an empty file is one chunk of no bytes).
std::uint64_t chunk_count(std::uint64_t file_size);

// One file being sent. Dropping it closes the file.
struct OutgoingFile {
  // file_name, file_size, lower-case sha256_hash, chunk_size, total_chunks; directory empty and
  // both flags false: the caller sets them for transfers of the File Transfer window.
  proto::FileOffer offer;
  platform::OpenFile file;      // positioned at the next chunk
  std::uint32_t next_chunk = 0;
};

// Takes the path's last component as the name ("Filename is not UTF-8" when there is none or it is
// not UTF-8), opens the file for reading, following links but never waiting on a FIFO or device,
// and continues as prepare_outgoing_file.
OutgoingFile prepare_outgoing_path(const std::filesystem::path& path, const CancelProbe& probe);

// Checks the name and the open file (a regular file of at most 1 TiB), hashes it in one pass
// through a single chunk-sized buffer, consulting the probe before every read, and rewinds it.
// Owns the handle: on failure it is closed. Files of a shared folder come from open_shared_file.
OutgoingFile prepare_outgoing_file(platform::OpenFile file, std::string_view name, const CancelProbe& probe);

// The next chunk, read in order from the current position, with the SHA-256 of its data. Fails
// after the last one ("No more chunks"), on a short or failed read ("Source changed or could not
// be read", cause: the system's error) and when the file's size no longer matches the offer.
proto::FileChunk read_file_chunk(OutgoingFile& outgoing);

// One file being received, from accept_file_offer to finish_received_file. Move-only; dropping it
// unfinished deletes its part file.
class IncomingFile {
 public:
  IncomingFile(IncomingFile&&) noexcept = default;
  IncomingFile& operator=(IncomingFile&& other) noexcept;
  ~IncomingFile() { discard(); }

  const proto::FileOffer& offer() const { return offer_; }
  // The receive folder in canonical form.
  const std::filesystem::path& directory() const { return directory_; }
  // Browser transfers only: a regular file of the offered name existed when the offer was accepted
  // (a confirmed replacement), with this size and last-write time (nanoseconds since 1970).
  bool destination_existed() const { return destination_existed_; }
  std::uint64_t existing_size() const { return existing_size_; }
  std::int64_t existing_modified() const { return existing_modified_; }
  std::uint64_t bytes_written() const { return bytes_written_; }
  std::uint32_t chunks_received() const { return chunks_received_; }
  // The part file's name in the folder: ".loomview-" + six letters or digits + ".part".
  const std::string& part_name() const { return part_name_; }

 private:
  IncomingFile() = default;
  friend IncomingFile accept_file_offer(platform::Folder folder, const proto::FileOffer& offer);
  friend bool write_file_chunk(IncomingFile& incoming, const proto::FileChunk& chunk);
  friend std::filesystem::path finish_received_file(IncomingFile incoming);
  // Deletes the part file unless it was moved to its final name.
  void discard() noexcept;
  // Moves the part file onto name; false when name is taken and replace is not set.
  bool move_part_to(std::string_view name, bool replace);

  proto::FileOffer offer_;
  std::filesystem::path directory_;
  bool destination_existed_ = false;
  std::uint64_t existing_size_ = 0;
  std::int64_t existing_modified_ = 0;
  Sha256 hasher_;             // the whole file so far
  HelperThread hash_helper_;  // adds a chunk to a copy of hasher_ while it is checked and written
  HelperThread check_helper_; // the chunk's own checksum meanwhile
  platform::Folder folder_;
  platform::OpenFile part_file_;  // mode 0600 until it is moved to its final name
  std::string part_name_;         // empty once moved
  std::uint64_t bytes_written_ = 0;
  std::uint32_t chunks_received_ = 0;
};

// Checks the offer, creates the receive folder with every missing parent ("Cannot create receive
// directory", cause: the system's error), opens it and continues as the overload below.
IncomingFile accept_file_offer(const std::filesystem::path& receive_dir, const proto::FileOffer& offer);

// Accepts into an open folder (one already resolved and opened, such as a browsed folder). For a
// browser_transfer offer, the offered name in the folder, read without following a link, must be
// missing, or a regular file when replace_existing is set (else kDestinationExists, or
// "Destination is not a regular file" for anything that is not a regular file). Then removes the
// folder's part files that no live transfer holds (left by a process that ended mid-transfer),
// logged once with their count and bytes, and creates a new part file with a fresh random name,
// locked (flock) for as long as the IncomingFile lives.
IncomingFile accept_file_offer(platform::Folder folder, const proto::FileOffer& offer);

// Checks the chunk (the next index and none after the last, its length, its checksum) and writes
// it. Returns true when it was the last chunk. A refused chunk changes nothing; a failed write may
// leave bytes in the part file but changes no counter (the caller drops the transfer).
bool write_file_chunk(IncomingFile& incoming, const proto::FileChunk& chunk);

// Verifies the whole file against the offered digest (any letter case), flushes it to disk and
// moves it to its final name, then flushes the folder. Returns the final path (canonical folder and
// name). Without browser_transfer the first free name of "name", "stem (1).ext", ... "stem
// (9999).ext" is taken and nothing is ever replaced. With browser_transfer the offered name is
// used: created new (kDestinationExists when it appeared meanwhile), or, for a confirmed
// replacement, replaced only while its size and last-write time are still the accepted ones. On
// any failure the part file is gone.
std::filesystem::path finish_received_file(IncomingFile incoming);

// The free-name candidate n for name: n = 0 is the name itself, then "stem (n).ext"; a name
// without a dot, or whose only dot leads, has no extension ("stem (n)").
std::string numbered_name(std::string_view name, int n);

}  // namespace loomview::files

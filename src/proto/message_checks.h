#pragma once

// The checks a receiving side applies to clipboard text and file-transfer messages from the peer.
// Each throws Error with the refusal text of the first check that fails; the texts are the ones the
// peer and the user see.

#include "proto/session_message.h"

#include <cstdint>
#include <string_view>

namespace loomview::proto {

inline constexpr std::size_t kMaxClipboardBytes = 1'048'576;
inline constexpr std::size_t kMaxFileNameBytes = 200;
inline constexpr std::uint64_t kMaxFileSize = 1'099'511'627'776;  // 1 TiB
inline constexpr std::uint32_t kFileChunkSize = 65'536;
inline constexpr std::size_t kMaxTransferIdBytes = 100;

inline constexpr std::string_view kClipboardFormatRefused = "Only text clipboard transfer is supported";
inline constexpr std::string_view kClipboardTooLarge = "Clipboard text exceeds 1 MiB";
inline constexpr std::string_view kClipboardNotUtf8 = "Clipboard is not valid UTF-8";
inline constexpr std::string_view kClipboardHasNul = "Clipboard text contains NUL";

inline constexpr std::string_view kFileNameLength = "Filename must contain 1\u2013200 UTF-8 bytes";
inline constexpr std::string_view kFileNameInvalid = "Invalid filename";
inline constexpr std::string_view kFileNameCharacters = "Filename contains a path or invalid characters";
inline constexpr std::string_view kFileNameReserved = "Reserved Windows filename";
inline constexpr std::string_view kFileTooLarge = "File exceeds 1 TiB limit";
inline constexpr std::string_view kChunkSizeUnsupported = "Unsupported chunk size";
inline constexpr std::string_view kChunkCountInvalid = "Invalid chunk count";
inline constexpr std::string_view kDigestInvalid = "Invalid SHA-256 digest";
inline constexpr std::string_view kChunkIndexUnexpected = "Unexpected chunk index";
inline constexpr std::string_view kChunkSizeMismatch = "Chunk size does not match offer";
inline constexpr std::string_view kChunkChecksumMismatch = "Chunk checksum mismatch";
inline constexpr std::string_view kTransferIdInvalid = "Invalid transfer ID";
inline constexpr std::string_view kTransferMessageEmpty = "Empty transfer message";

// format 0, at most 1 MiB, valid UTF-8, no NUL; in this order.
void check_clipboard_message(const ClipboardMessage& message);

// The file-name rule for every name that crosses the wire or comes from a peer: a bare name that
// every file system of either peer can hold. In order: 1 to 200 bytes of well-formed UTF-8; not
// "." or "..", no trailing space or dot; no control character (below U+0020, U+007F to U+009F)
// and none of < > : " / \ | ? *; the part before the first dot, less trailing White_Space, is no
// device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, COM and LPT with superscript 1-3, CONIN$,
// CONOUT$; ASCII case ignored).
void check_file_name(std::string_view name);

// The name, then size, chunk size, chunk count and digest.
void check_file_offer(const FileOffer& offer);

// The number of pieces a file of this size is sent in: at least one.
std::uint64_t expected_chunk_count(std::uint64_t file_size);

// A piece of the offered file, expected next at expected_index: its index, length and checksum.
void check_file_chunk(const FileChunk& chunk, std::uint32_t expected_index, const FileOffer& offer);
// The first two of those checks (index, length), and the third as a test.
void check_file_chunk_layout(const FileChunk& chunk, std::uint32_t expected_index, const FileOffer& offer);
bool chunk_checksum_matches(const FileChunk& chunk);

// A transfer id of 1 to 100 bytes and a message member.
void check_file_transfer_message(const FileTransferMessage& message);

// 64 hexadecimal digits, either case.
bool is_sha256_hex(std::string_view digest);

}  // namespace loomview::proto

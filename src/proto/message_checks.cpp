/*
 * Validates clipboard text, file offers, file chunks and transfer envelopes from a peer, throwing
 * at the first rule broken, so the order of the tests decides which text is reported. File names
 * are proven to be well-formed UTF-8 before they are decoded into code points, because the decoder
 * relies on that. Chunks are measured against the offer they belong to, whose size and count fix
 * each chunk's length. Nothing is remembered between calls: the caller supplies the offer and the
 * index it expects next.
 */
#include "proto/message_checks.h"

#include "common/unicode_text.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace loomview::proto {
namespace {

[[noreturn]] void refuse(std::string_view text) { throw Error(std::string(text)); }

// Decodes one well-formed UTF-8 sequence at i (the text was checked before).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xC3 is below 0xE0, so C3 A9 is two bytes and becomes (0x03 <<
  // 6) | 0x29 = U+00E9. The following bytes are read without a bounds check, which is why the text
  // must be well-formed.
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// The upper range takes in DEL and the C1 controls. Those from U+0080 up are two bytes in UTF-8,
// so this has to test code points, not bytes.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool is_forbidden(char32_t cp) {
  switch (cp) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
      return true;
    default:
      return false;
  }
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  // The cast matters because toupper is undefined for negative values, which a plain char can
  // hold.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Windows reserves these device names whatever the extension, and with white space before it.
bool is_reserved_device_name(std::string_view name) {
  // Without a dot, find gives npos and the whole name is the base. ".con" has an empty base and so
  // is not reserved.
  const std::string_view base = name.substr(0, name.find('.'));
  // Drops trailing White_Space code points (the base is well-formed UTF-8 here).
  std::size_t end = 0;
  // end follows the last code point that is not white space: for "AUX " it stops at 3, leaving
  // "AUX".
  for (std::size_t i = 0; i < base.size();) {
    if (!text::is_white_space(next_code_point(base, i))) end = i;
  }
  const std::string upper = ascii_upper(base.substr(0, end));
  static constexpr std::array<std::string_view, 6> plain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::find(plain.begin(), plain.end(), upper) != plain.end()) return true;
  if (upper.size() < 4) return false;
  const std::string_view prefix = std::string_view(upper).substr(0, 3);
  if (prefix != "COM" && prefix != "LPT") return false;
  // The whole suffix is compared, so "COM10" leaves "10" and passes. The superscripts are two
  // bytes each in UTF-8 and need string comparisons.
  const std::string_view suffix = std::string_view(upper).substr(3);
  // COM0 and LPT0 are ordinary names.
  if (suffix.size() == 1 && suffix[0] >= '1' && suffix[0] <= '9') return true;
  // Superscript one, two and three.
  return suffix == "\u00B9" || suffix == "\u00B2" || suffix == "\u00B3";
}

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

}  // namespace

void check_clipboard_message(const ClipboardMessage& message) {
  if (message.format() != 0) refuse(kClipboardFormatRefused);
  const std::string& content = message.content();
  if (content.size() > kMaxClipboardBytes) refuse(kClipboardTooLarge);
  if (!text::is_valid_utf8(content)) refuse(kClipboardNotUtf8);
  if (content.find('\0') != std::string::npos) refuse(kClipboardHasNul);
}

void check_file_name(std::string_view name) {
  // Ill-formed UTF-8 shares the length refusal. This line must come first: back() below needs a
  // non-empty name.
  if (name.empty() || name.size() > kMaxFileNameBytes || !text::is_valid_utf8(name)) refuse(kFileNameLength);
  if (name == "." || name == ".." || name.back() == '.' || name.back() == ' ') refuse(kFileNameInvalid);
  for (std::size_t i = 0; i < name.size();) {
    const char32_t cp = next_code_point(name, i);
    if (is_control(cp) || is_forbidden(cp)) refuse(kFileNameCharacters);
  }
  if (is_reserved_device_name(name)) refuse(kFileNameReserved);
}

std::uint64_t expected_chunk_count(std::uint64_t file_size) {
  // Counting the remainder separately avoids the overflow that rounding up by addition could cause
  // near the 64-bit limit. 65,537 gives 1 + 1 = 2; 0 gives 0, which is then raised to 1.
  const std::uint64_t chunks = file_size / kFileChunkSize + (file_size % kFileChunkSize != 0 ? 1 : 0);
  return std::max<std::uint64_t>(chunks, 1);
}

bool is_sha256_hex(std::string_view digest) {
  return digest.size() == 64 &&
         std::all_of(digest.begin(), digest.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

void check_file_offer(const FileOffer& offer) {
  check_file_name(offer.file_name());
  if (offer.file_size() > kMaxFileSize) refuse(kFileTooLarge);
  if (offer.chunk_size() != kFileChunkSize) refuse(kChunkSizeUnsupported);
  if (offer.total_chunks() != expected_chunk_count(offer.file_size())) refuse(kChunkCountInvalid);
  if (!is_sha256_hex(offer.sha256_hash())) refuse(kDigestInvalid);
}

void check_file_chunk_layout(const FileChunk& chunk, std::uint32_t expected_index, const FileOffer& offer) {
  // The second test stops a sender that runs on past the end: with two chunks offered, index 2 is
  // refused even when it is the expected one.
  if (chunk.chunk_index() != expected_index || chunk.chunk_index() >= offer.total_chunks()) {
    refuse(kChunkIndexUnexpected);
  }
  // Widened before multiplying, since index 65,536 already gives 2^32, too large for 32 bits.
  const std::uint64_t start = static_cast<std::uint64_t>(chunk.chunk_index()) * kFileChunkSize;
  // In a file of 65,537 bytes, chunk 1 starts at 65,536 and must hold 1 byte. The single chunk of
  // an empty file must hold none.
  const std::uint64_t left = offer.file_size() > start ? offer.file_size() - start : 0;
  const std::uint64_t expected_len = std::min<std::uint64_t>(left, kFileChunkSize);
  if (chunk.data().size() != expected_len) refuse(kChunkSizeMismatch);
}

bool chunk_checksum_matches(const FileChunk& chunk) {
  const auto digest = sha256(chunk.data());
  const std::string& sum = chunk.checksum();
  // The sizes are compared first because equal reads 32 bytes from sum whatever its length. The
  // cast keeps bytes from 0x80 up from comparing as negative numbers.
  return sum.size() == digest.size() && std::equal(digest.begin(), digest.end(), sum.begin(), [](std::uint8_t a, char b) {
           return a == static_cast<std::uint8_t>(b);
         });
}

void check_file_chunk(const FileChunk& chunk, std::uint32_t expected_index, const FileOffer& offer) {
  // Layout goes first, so only data of the expected length, at most 65,536 bytes, is hashed.
  check_file_chunk_layout(chunk, expected_index, offer);
  if (!chunk_checksum_matches(chunk)) refuse(kChunkChecksumMismatch);
}

void check_file_transfer_message(const FileTransferMessage& message) {
  const auto& id = message.transfer_id();
  if (id.empty() || id.size() > kMaxTransferIdBytes) refuse(kTransferIdInvalid);
  if (message.message_case() == FileTransferMessage::MESSAGE_NOT_SET) refuse(kTransferMessageEmpty);
}

}  // namespace loomview::proto

/*
 * Feeds tables of good and bad input to the message checks and compares the refusal text, an empty
 * text standing for acceptance. Rows that break two rules at once pin down which is tested first,
 * so reordering the checks makes them fail. Offers come from one helper that fills in valid values
 * for whatever a row does not vary, and the chunk rows are all measured against a single two-piece
 * offer.
 */
#include "proto/message_checks.h"

#include "tests/support/error_of.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace loomview::proto {
namespace {

using loomview::testing::error_message_of;

// Gives the 32 raw bytes, not hexadecimal digits, because a chunk's checksum is compared in that
// form. An offer's digest is the hexadecimal one.
std::string sha256(const std::string& data) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Has the form of a digest but belongs to no particular data, which is enough because the offer
// check looks only at the form.
const std::string kDigest(64, 'a');

TEST(ClipboardCheck, RefusesInOrder) {
  struct Case {
    int format;
    std::string content;
    std::string_view refusal;
  };
  // The last row is both ill-formed and holds a NUL, and expects the UTF-8 refusal. The explicit
  // lengths 3 and 2 keep the NUL, where a string built from the bare literal would end.
  const std::vector<Case> cases = {
      {0, "plain text \xC3\xA9", ""},
      {0, std::string(kMaxClipboardBytes, 'x'), ""},
      {0, std::string(kMaxClipboardBytes + 1, 'x'), kClipboardTooLarge},
      // The format is looked at before the content.
      {1, std::string(kMaxClipboardBytes + 1, '\xFF'), kClipboardFormatRefused},
      {0, std::string(kMaxClipboardBytes + 1, '\xFF'), kClipboardTooLarge},
      {0, "\xFF\xFE", kClipboardNotUtf8},
      {0, std::string("a\0b", 3), kClipboardHasNul},
      {0, std::string("\xFF\0", 2), kClipboardNotUtf8},
  };
  for (const auto& c : cases) {
    ClipboardMessage m;
    m.set_format(c.format);
    m.set_content(c.content);
    // Only the first 16 bytes are printed on failure, as some contents are over 1 MiB long.
    EXPECT_EQ(error_message_of([&] { check_clipboard_message(m); }), c.refusal) << c.content.substr(0, 16);
  }
}

TEST(FileNameCheck, RefusesPathsDevicesAndOddNames) {
  struct Case {
    std::string name;
    std::string_view refusal;
  };
  // The lengths 200 and 201 sit on either side of the limit. "..hidden" passes because only the
  // exact names "." and ".." and a trailing dot or space are refused. C2 85 is U+0085, a control
  // character that takes two bytes. "CONSOLE", "COM10" and "my CON" show that a device name must
  // match the whole base, not a part of it.
  const std::vector<Case> cases = {
      {"report.pdf", ""},
      {"\xC3\xA9t\xC3\xA9 notes.txt", ""},
      {std::string(200, 'a'), ""},
      {std::string(201, 'a'), kFileNameLength},
      {"", kFileNameLength},
      {".", kFileNameInvalid},
      {"..", kFileNameInvalid},
      {"name.", kFileNameInvalid},
      {"name ", kFileNameInvalid},
      {"..hidden", ""},
      {"a/b", kFileNameCharacters},
      {"a\\b", kFileNameCharacters},
      {"C:x", kFileNameCharacters},
      {"what?", kFileNameCharacters},
      {"a*b", kFileNameCharacters},
      {"a<b>", kFileNameCharacters},
      {"a|b", kFileNameCharacters},
      {"say \"hi\"", kFileNameCharacters},
      {"tab\there", kFileNameCharacters},
      {"del\x7F", kFileNameCharacters},
      {"c1\xC2\x85", kFileNameCharacters},
      {"CON", kFileNameReserved},
      {"con.txt", kFileNameReserved},
      {"Nul", kFileNameReserved},
      {"COM1", kFileNameReserved},
      {"lpt9.log", kFileNameReserved},
      {"AUX .txt", kFileNameReserved},
      {"COM\xC2\xB9", kFileNameReserved},
      {"CONSOLE", ""},
      {"COM10", ""},
      {"my CON", ""},
      {"Lpt1.log", kFileNameReserved},
      {"NUL .txt", kFileNameReserved},
      {"con\u3000.txt", kFileNameReserved},  // any White_Space before the dot
      {"CONIN$", kFileNameReserved},
      {"conout$.txt", kFileNameReserved},
      {"COM0", ""},
      {"lpt0.txt", ""},
      {".con", ""},
      {std::string("a\0b", 3), kFileNameCharacters},
      {"bad\xFF.txt", kFileNameLength},  // not UTF-8
      {"\xC3", kFileNameLength},
  };
  for (const auto& c : cases) EXPECT_EQ(error_message_of([&] { check_file_name(c.name); }), c.refusal) << c.name;
}

// The chunk count is given by hand instead of being worked out from the size, so that a row can
// make the two disagree.
FileOffer offer(std::uint64_t size, std::uint32_t chunks, std::string digest = kDigest) {
  FileOffer o;
  o.set_file_name("data.bin");
  o.set_file_size(size);
  o.set_chunk_size(kFileChunkSize);
  o.set_total_chunks(chunks);
  o.set_sha256_hash(std::move(digest));
  return o;
}

TEST(FileOfferCheck, RefusesInOrder) {
  struct Case {
    FileOffer offer;
    std::string_view refusal;
  };
  FileOffer bad_name = offer(0, 1);
  bad_name.set_file_name("a/b");
  // Too large as well as badly named, so its row shows that the name is checked before the size.
  bad_name.set_file_size(kMaxFileSize + 1);
  FileOffer bad_chunk = offer(10, 1);
  // One chunk is the right count for 10 bytes, which leaves the chunk size as the only fault.
  bad_chunk.set_chunk_size(1024);
  // 65,536 bytes fill one chunk exactly and one byte more needs a second. The largest size, 2^40,
  // divided by 2^16 gives 2^24 = 16,777,216 chunks. The row after it has the matching count for
  // its size, so the size alone is at fault.
  const std::vector<Case> cases = {
      {offer(0, 1), ""},
      {offer(0, 0), kChunkCountInvalid},
      {offer(65'536, 1), ""},
      {offer(65'537, 2), ""},
      {offer(65'537, 1), kChunkCountInvalid},
      {offer(kMaxFileSize, 16'777'216), ""},
      {offer(kMaxFileSize + 1, 16'777'217), kFileTooLarge},
      {bad_name, kFileNameCharacters},
      {bad_chunk, kChunkSizeUnsupported},
      {offer(1, 1, std::string(63, 'a')), kDigestInvalid},
      {offer(1, 1, std::string(63, 'a') + "g"), kDigestInvalid},
      {offer(1, 1, std::string(32, 'A') + std::string(32, '9')), ""},
      {offer(1, 1, std::string(65, 'a')), kDigestInvalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_message_of([&] { check_file_offer(c.offer); }), c.refusal)
        << c.offer.file_size() << " " << c.offer.total_chunks() << " " << c.offer.sha256_hash();
  }
}

TEST(FileChunkCheck, TakesPiecesInOrderOfTheRightSize) {
  // One full piece and one of a single byte, so the table can test both lengths.
  const FileOffer two = offer(65'537, 2);
  const std::string full(65'536, 'x');
  struct Case {
    std::uint32_t index;
    std::uint32_t expected;
    std::string data;
    std::string checksum;
    std::string_view refusal;
  };
  // Apart from the last two rows, each checksum fits its data, so a refusal there can come only
  // from the index or the length. In the row with index 2 the index is the expected one, but the
  // offer has only pieces 0 and 1.
  const std::vector<Case> cases = {
      {0, 0, full, sha256(full), ""},
      {1, 1, "y", sha256("y"), ""},
      {1, 0, "y", sha256("y"), kChunkIndexUnexpected},
      {2, 2, "", sha256(""), kChunkIndexUnexpected},
      {1, 1, "yy", sha256("yy"), kChunkSizeMismatch},
      {0, 0, "short", sha256("short"), kChunkSizeMismatch},
      {1, 1, "y", sha256("z"), kChunkChecksumMismatch},
      {1, 1, "y", "", kChunkChecksumMismatch},
  };
  for (const auto& c : cases) {
    FileChunk chunk;
    chunk.set_chunk_index(c.index);
    chunk.set_data(c.data);
    chunk.set_checksum(c.checksum);
    EXPECT_EQ(error_message_of([&] { check_file_chunk(chunk, c.expected, two); }), c.refusal)
        << c.index << " " << c.data.size();
  }
  // An empty file has one piece with no data and the digest of no bytes.
  FileChunk empty;
  // The index and data are left unset and read as 0 and empty.
  empty.set_checksum(sha256(""));
  EXPECT_EQ(error_message_of([&] { check_file_chunk(empty, 0, offer(0, 1)); }), "");
}

TEST(FileTransferCheck, NeedsAnIdAndAMember) {
  struct Case {
    std::string id;
    bool member;
    std::string_view refusal;
  };
  // The row with neither an id nor a member expects the id refusal, which fixes the order of the
  // two tests.
  const std::vector<Case> cases = {
      {"t", true, ""},
      {std::string(100, 'i'), true, ""},
      {std::string(101, 'i'), true, kTransferIdInvalid},
      {"", true, kTransferIdInvalid},
      {"", false, kTransferIdInvalid},
      {"t", false, kTransferMessageEmpty},
  };
  for (const auto& c : cases) {
    FileTransferMessage m;
    m.set_transfer_id(c.id);
    // Calling the mutable accessor is enough to select the member, even though nothing is set
    // inside it.
    if (c.member) m.mutable_file_pause();
    EXPECT_EQ(error_message_of([&] { check_file_transfer_message(m); }), c.refusal) << c.id.size();
  }
}

}  // namespace
}  // namespace loomview::proto

/*
 * Exercises a file transfer end to end inside one process, on real temporary directories and
 * without a network. A source is prepared into an offer plus a reader, the offer is accepted into
 * a receive folder as a hidden part file, chunks are copied across in index order, and finishing
 * verifies the result and gives it its final name. The helpers at the top drive that sequence, and
 * the tests interrupt it at chosen points to pin which error appears and what stays on disk. An
 * outgoing file is used up by reading, so a repeated send needs a freshly prepared one or stored
 * chunks.
 */
#include "files/transfer_file.h"

#include "common/log.h"
#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace loomview::files {
namespace {

namespace fs = std::filesystem;
using loomview::testing::error_chain_of;
using loomview::testing::error_message_of;
using loomview::testing::read_file;
using loomview::testing::TempDir;
using loomview::testing::write_file;

// The shift term makes neighbouring 64 KiB chunks differ: i * 131 alone repeats every 256 bytes,
// so all full chunks would look alike. Byte 0 is 0x00, while byte 65,536 is 0x00 ^ 128 = 0x80, so
// a swapped or repeated neighbour shows up in the content comparison.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return s;
}

// Sorted because directory iteration has no defined order, and callers compare the whole list.
// Folders and links are listed too, but nothing below them.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Matches on the prefix alone, so it is stricter than a check for complete part-file names.
bool has_part_file(const fs::path& dir) {
  for (const auto& n : names_in(dir)) {
    if (n.starts_with(kPartFilePrefix)) return true;
  }
  return false;
}

// Sends every chunk of outgoing into incoming; true when the receiver saw the last one.
bool send_all(OutgoingFile& out, IncomingFile& in) {
  // Each write overwrites the flag, so the result is that of the last chunk. Sending resumes at
  // out.next_chunk, which lets a half-sent file be continued; with no chunks left the result is
  // false.
  bool complete = false;
  while (out.next_chunk < out.offer.total_chunks()) complete = write_file_chunk(in, read_file_chunk(out));
  return complete;
}

// A non-empty name changes only the offer, so a source stored as "x" can arrive under a different
// name. Errors from any step reach the caller, which lets tests wrap the whole call in
// error_message_of.
fs::path transfer(const fs::path& source, const fs::path& receive_dir, std::string_view name = "") {
  OutgoingFile out = prepare_outgoing_path(source, {});
  if (!name.empty()) out.offer.set_file_name(std::string(name));
  IncomingFile in = accept_file_offer(receive_dir, out.offer);
  EXPECT_TRUE(send_all(out, in));
  return finish_received_file(std::move(in));
}

TEST(TransferFile, MovesFilesOfEverySizeIntact) {
  struct Case {
    std::size_t size;
    std::uint32_t chunks;
    std::size_t last_chunk;
  };
  // The sizes sit on both sides of the chunk boundary. An empty file still takes one empty chunk,
  // and 3 * 65,536 + 5 = 196,613 bytes take three full chunks and one of 5 bytes.
  const Case cases[] = {{0, 1, 0}, {1, 1, 1}, {65'536, 1, 65'536}, {65'537, 2, 1}, {3 * 65'536 + 5, 4, 5}};
  for (const auto& c : cases) {
    TempDir src;
    TempDir dst;
    const std::string data = pattern(c.size);
    write_file(src / "data.bin", data);

    OutgoingFile out = prepare_outgoing_path(src / "data.bin", {});
    EXPECT_EQ(out.offer.file_name(), "data.bin");
    EXPECT_EQ(out.offer.file_size(), c.size);
    EXPECT_EQ(out.offer.total_chunks(), c.chunks);
    EXPECT_EQ(out.offer.chunk_size(), kChunkSize);
    EXPECT_EQ(out.offer.sha256_hash(), to_lower_hex(sha256_of(data)));
    EXPECT_TRUE(out.offer.directory().empty());
    EXPECT_FALSE(out.offer.browser_transfer() || out.offer.replace_existing());

    // Neither folder level exists yet, so accepting has to create both. The comparison uses the
    // canonical path because the temporary directory may itself be reached through a link.
    IncomingFile in = accept_file_offer(dst / "new" / "deeper", out.offer);
    EXPECT_EQ(in.directory(), fs::canonical(dst / "new" / "deeper"));
    ASSERT_TRUE(in.part_name().starts_with(".loomview-") && in.part_name().ends_with(".part"));
    // Ten characters of prefix, six that vary between part files, and five of suffix.
    EXPECT_EQ(in.part_name().size(), 10u + 6u + 5u);
    struct stat st {};
    ASSERT_EQ(::stat((in.directory() / in.part_name()).c_str(), &st), 0);
    // The part file is readable by its owner alone while data arrives; the normal file mode is
    // expected only after finishing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    proto::FileChunk last;
    for (std::uint32_t i = 0; i < c.chunks; ++i) {
      last = read_file_chunk(out);
      EXPECT_EQ(last.chunk_index(), i);
      EXPECT_EQ(write_file_chunk(in, last), i + 1 == c.chunks);
    }
    EXPECT_EQ(last.data().size(), c.last_chunk);
    // This digest covers one chunk's data, so damage is caught on arrival, while the offer's
    // digest covers the whole file and is checked at the end.
    EXPECT_EQ(last.checksum(), digest_bytes(sha256_of(last.data())));
    // Reading past the end throws instead of returning an empty chunk, which a receiver could not
    // tell from the single chunk of an empty file.
    EXPECT_EQ(error_message_of([&] { read_file_chunk(out); }), kNoMoreChunks);

    const fs::path final_path = finish_received_file(std::move(in));
    EXPECT_EQ(final_path, fs::canonical(dst / "new" / "deeper") / "data.bin");
    EXPECT_EQ(read_file(final_path), data);
    ASSERT_EQ(::stat(final_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, platform::normal_file_mode());
    EXPECT_EQ(names_in(dst / "new" / "deeper"), std::vector<std::string>{"data.bin"});
  }
}

TEST(TransferFile, ChunksOutOfOrderChangeNothing) {
  TempDir src;
  TempDir dst;
  // Gives three chunks, of 65,536, 65,536 and 7 bytes, with indexes 0 to 2.
  const std::string data = pattern(2 * 65'536 + 7);
  write_file(src / "f", data);
  OutgoingFile out = prepare_outgoing_path(src / "f", {});
  std::vector<proto::FileChunk> chunks;
  while (out.next_chunk < out.offer.total_chunks()) chunks.push_back(read_file_chunk(out));

  IncomingFile in = accept_file_offer(dst.path(), out.offer);
  // Saved now because in is moved from before the path is checked for the last time.
  const fs::path part = in.directory() / in.part_name();
  EXPECT_EQ(error_message_of([&] { write_file_chunk(in, chunks[1]); }), proto::kChunkIndexUnexpected);  // early
  EXPECT_FALSE(write_file_chunk(in, chunks[0]));
  EXPECT_EQ(error_message_of([&] { write_file_chunk(in, chunks[0]); }), proto::kChunkIndexUnexpected);  // repeated
  proto::FileChunk tampered = chunks[1];
  // Flips one bit of the data and leaves the checksum field as it was, so index and length are
  // still right and only the checksum can refuse the chunk.
  tampered.mutable_data()->back() ^= 1;
  EXPECT_EQ(error_message_of([&] { write_file_chunk(in, tampered); }), proto::kChunkChecksumMismatch);
  // Three refusals and one accepted chunk must leave the counters and the file at exactly one
  // chunk; otherwise a correct retry would land at the wrong offset.
  EXPECT_EQ(in.chunks_received(), 1u);
  EXPECT_EQ(in.bytes_written(), 65'536u);
  EXPECT_EQ(fs::file_size(part), 65'536u);
  // Finishing takes ownership, so a failed finish also removes the part file, and the transfer
  // cannot be resumed.
  EXPECT_EQ(error_message_of([&] { finish_received_file(std::move(in)); }), kIncompleteFile);
  EXPECT_FALSE(fs::exists(part));

  IncomingFile again = accept_file_offer(dst.path(), out.offer);
  for (const auto& c : chunks) write_file_chunk(again, c);
  proto::FileChunk after_last = chunks.back();
  // Index 3 is the next in sequence after 0, 1 and 2, so it must be refused on the total of three
  // chunks. The refusal does not spoil the completed file, which still finishes below.
  after_last.set_chunk_index(3);
  EXPECT_EQ(error_message_of([&] { write_file_chunk(again, after_last); }), proto::kChunkIndexUnexpected);
  EXPECT_EQ(read_file(finish_received_file(std::move(again))), data);
}

TEST(TransferFile, VerifiesTheWholeDigestInAnyCase) {
  TempDir src;
  TempDir dst;
  write_file(src / "f.txt", "hello");
  OutgoingFile out = prepare_outgoing_path(src / "f.txt", {});
  std::string upper = out.offer.sha256_hash();
  // The cast to unsigned char is required: toupper has undefined behaviour for negative values
  // other than EOF.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  proto::FileOffer offer = out.offer;
  offer.set_sha256_hash(upper);
  IncomingFile in = accept_file_offer(dst.path(), offer);
  send_all(out, in);
  EXPECT_EQ(read_file(finish_received_file(std::move(in))), "hello");

  OutgoingFile again = prepare_outgoing_path(src / "f.txt", {});
  // A digest of the right length that does not match the content. The chunks still pass their own
  // checksums, so the mismatch surfaces only when finishing.
  offer.set_sha256_hash(std::string(64, '0'));
  IncomingFile wrong = accept_file_offer(dst.path(), offer);
  send_all(again, wrong);
  EXPECT_EQ(error_message_of([&] { finish_received_file(std::move(wrong)); }), kFileDigestMismatch);
  EXPECT_EQ(names_in(dst.path()), std::vector<std::string>{"f.txt"});

  // An abandoned transfer leaves nothing behind.
  { IncomingFile dropped = accept_file_offer(dst.path(), offer); }
  EXPECT_FALSE(has_part_file(dst.path()));
}

TEST(TransferFile, TakesTheFirstFreeNumberedName) {
  struct Case {
    std::string name;
    std::vector<std::string> existing;
    std::string expected;
  };
  // The number goes before the last extension only, and a leading dot does not start an extension.
  // A free plain name is taken even if a numbered one exists, and counting moves on past taken
  // numbers.
  const Case cases[] = {
      {"report.txt", {"report.txt", "report (1).txt"}, "report (2).txt"},
      {".profile", {".profile"}, ".profile (1)"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
      {"README", {"README"}, "README (1)"},
      {"fresh.txt", {"fresh (1).txt"}, "fresh.txt"},
  };
  for (const auto& c : cases) {
    TempDir src;
    TempDir dst;
    write_file(src / "x", "new");
    for (const auto& e : c.existing) write_file(dst / e, "old");
    EXPECT_EQ(transfer(src / "x", dst.path(), c.name).filename(), c.expected) << c.name;
    for (const auto& e : c.existing) EXPECT_EQ(read_file(dst / e), "old");
  }
}

TEST(TransferFile, AllNumberedNamesTaken) {
  TempDir src;
  TempDir dst;
  write_file(src / "x", "new");
  // Occupies each candidate name with an empty file, so the search runs out instead of finding a
  // gap.
  for (int n = 0; n < kFreeNameCandidates; ++n) {
    ::close(::open((dst / numbered_name("a.b", n)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  }
  EXPECT_EQ(error_message_of([&] { transfer(src / "x", dst.path(), "a.b"); }), kTooManySameName);
  EXPECT_FALSE(has_part_file(dst.path()));
  // file_size throws if the file is missing, so this shows both that the last candidate existed
  // and that the three bytes of "new" did not overwrite it.
  EXPECT_EQ(fs::file_size(dst / "a (9999).b"), 0u);
}

// Works on a copy of the offer, so one prepared source can back several offers with different
// names and consent.
proto::FileOffer browser_offer(OutgoingFile& out, std::string name, bool replace) {
  proto::FileOffer offer = out.offer;
  offer.set_file_name(std::move(name));
  offer.set_browser_transfer(true);
  offer.set_replace_existing(replace);
  return offer;
}

TEST(TransferFile, BrowserTransfersReplaceOnlyWhatWasConfirmed) {
  TempDir src;
  TempDir dst;
  TempDir outside;
  write_file(src / "x", "new contents");
  write_file(dst / "taken.txt", "old");
  write_file(outside / "secret", "keep");
  fs::create_symlink(outside / "secret", dst / "link.txt");
  fs::create_symlink(dst / "nowhere", dst / "dangling.txt");
  fs::create_directory(dst / "folder");

  OutgoingFile out = prepare_outgoing_path(src / "x", {});
  // Captures out by reference, so after out is prepared again below, later calls offer the new
  // one.
  auto accept = [&](std::string name, bool replace) {
    return accept_file_offer(platform::Folder::open(dst.path()), browser_offer(out, std::move(name), replace));
  };
  try {
    accept("taken.txt", false);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(TransferErrorKind::destination_exists));
    EXPECT_EQ(e.message(), kDestinationExists);
  }
  // Consent to replace covers regular files only. The dangling link is refused like the others, so
  // the link itself counts as the destination even though its target does not exist.
  for (const char* name : {"link.txt", "dangling.txt", "folder"}) {
    for (bool replace : {false, true}) {
      EXPECT_EQ(error_message_of([&] { accept(name, replace); }), kDestinationNotRegular) << name;
    }
  }

  // A confirmed replacement.
  IncomingFile in = accept("taken.txt", true);
  EXPECT_TRUE(in.destination_existed());
  send_all(out, in);
  EXPECT_EQ(finish_received_file(std::move(in)), fs::canonical(dst.path()) / "taken.txt");
  EXPECT_EQ(read_file(dst / "taken.txt"), "new contents");

  // A target touched meanwhile is kept.
  write_file(dst / "touched.txt", "before");
  // The previous send read all chunks of out, so a new one is needed before sending again.
  out = prepare_outgoing_path(src / "x", {});
  in = accept("touched.txt", true);
  send_all(out, in);
  write_file(dst / "touched.txt", "AFTER!");  // same size; the clock may not have moved on yet
  // "before" and "AFTER!" are both six bytes long, so size cannot reveal the change; moving the
  // time forward by a second makes it visible even on a coarse clock.
  fs::last_write_time(dst / "touched.txt", fs::last_write_time(dst / "touched.txt") + std::chrono::seconds(1));
  EXPECT_EQ(error_message_of([&] { finish_received_file(std::move(in)); }), kDestinationChanged);
  EXPECT_EQ(read_file(dst / "touched.txt"), "AFTER!");

  // A name that appeared meanwhile is not overwritten.
  out = prepare_outgoing_path(src / "x", {});
  in = accept("late.txt", false);
  EXPECT_FALSE(in.destination_existed());
  send_all(out, in);
  write_file(dst / "late.txt", "first");
  try {
    // The name was free when accepted, so it has to be checked again at the end. A browser
    // transfer reports the clash instead of choosing a numbered name.
    finish_received_file(std::move(in));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(TransferErrorKind::destination_exists));
  }
  EXPECT_EQ(read_file(dst / "late.txt"), "first");
  EXPECT_EQ(read_file(outside / "secret"), "keep");
  EXPECT_FALSE(has_part_file(dst.path()));
}

TEST(TransferFile, SourceChangesAfterHashing) {
  TempDir src;
  TempDir dst;
  const std::string data = pattern(3 * 65'536);
  struct Case {
    std::size_t new_size;
    std::string_view error;
  };
  // Growing to 196,618 bytes leaves all the promised data readable, so the size itself must be
  // noticed. Shrinking to 65,546 leaves 10 bytes where the second chunk needs 65,536, so the read
  // fails.
  const Case cases[] = {{data.size() + 10, kSourceSizeChanged}, {65'536 + 10, kSourceUnreadable}};
  for (const auto& c : cases) {
    write_file(src / "f", data);
    OutgoingFile out = prepare_outgoing_path(src / "f", {});
    // Outside the try block, since the first chunk must succeed; the file changes only after that.
    read_file_chunk(out);
    fs::resize_file(src / "f", c.new_size);
    std::string error;
    try {
      // Either of the two remaining reads may report the change; the test does not fix which.
      read_file_chunk(out);
      read_file_chunk(out);
    } catch (const Error& e) {
      error = e.message();
    }
    EXPECT_EQ(error, c.error) << c.new_size;
  }
  EXPECT_EQ(error_chain_of([&] {
              OutgoingFile out = prepare_outgoing_path(src / "f", {});
              fs::resize_file(src / "f", 10);
              read_file_chunk(out);
            }),
            std::string(kSourceUnreadable) + ": unexpected end of file");
}

TEST(TransferFile, RefusesWhatCannotBeSent) {
  TempDir src;
  write_file(src / "ok", "x");
  write_file(src / "CON", "x");
  write_file(src / "bad\xFF", "x");
  fs::create_directory(src / "dir");
  ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0600), 0);
  write_file(src / "big", "");
  fs::resize_file(src / "big", kMaxTransferSize + 1);  // sparse
  write_file(src / "tib", "");
  fs::resize_file(src / "tib", kMaxTransferSize);

  std::atomic<std::uint64_t> generation{5};
  // The probe expects generation 4 while the counter already stands at 5, so the work counts as
  // cancelled from the start. For the 1 TiB file this also keeps the test from hashing it all.
  const CancelProbe moved_on{&generation, 4, nullptr};
  struct Case {
    fs::path path;
    std::string_view error;
    CancelProbe probe = {};
  };
  const Case cases[] = {
      {src / "CON", proto::kFileNameReserved},
      {src / "bad\xFF", kNameNotUtf8},
      {"/", kNameNotUtf8},
      {src / "dir", kOnlyRegularFiles},
      {src / "dir/", kOnlyRegularFiles},
      {src / "fifo", kOnlyRegularFiles},  // refused at once, never waited on
      {"/dev/null", kOnlyRegularFiles},
      {src / "big", proto::kFileTooLarge},
      {src / "tib", kTransferCancelled, moved_on},  // exactly 1 TiB passes the limit
      {src / "ok", kTransferCancelled, moved_on},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_message_of([&] { prepare_outgoing_path(c.path, c.probe); }), c.error) << c.path;
  }
  // The second way to cancel: a flag, with no generation counter given.
  std::atomic<bool> flag{true};
  EXPECT_EQ(error_message_of([&] { prepare_outgoing_path(src / "ok", CancelProbe{nullptr, 0, &flag}); }),
            kTransferCancelled);
}

// A part file that no live transfer holds is a leftover of a process that ended mid-transfer; the
// next transfer into the folder removes it, and only it.
TEST(TransferFile, AcceptingRemovesOnlyPartFilesNoTransferHolds) {
  TempDir dir;
  const fs::path recv = dir / "recv";
  fs::create_directories(recv);
  // 70,000 bytes make two chunks, of 65,536 and 4,464 bytes, so this transfer can be stopped
  // half-way.
  write_file(dir / "a.bin", pattern(70'000));
  write_file(dir / "b.bin", pattern(10));
  write_file(recv / ".loomview-Orph4n.part", pattern(1000));          // left by a killed receiver
  write_file(recv / ".loomview-short.part", "x");                     // not a part-file name
  write_file(recv / "notes.loomview-Abcdef.part", "x");               // nor this
  fs::create_directory(recv / ".loomview-Folder.part");               // a folder, never removed
  write_file(dir / "target", "kept");
  fs::create_symlink(dir / "target", recv / ".loomview-Linked.part");  // a link, never followed

  log::Capture capture;
  OutgoingFile first = prepare_outgoing_path(dir / "a.bin", {});
  IncomingFile live = accept_file_offer(recv, first.offer);
  EXPECT_FALSE(fs::exists(recv / ".loomview-Orph4n.part"));
  EXPECT_TRUE(fs::exists(recv / ".loomview-short.part"));
  EXPECT_TRUE(fs::exists(recv / "notes.loomview-Abcdef.part"));
  EXPECT_TRUE(fs::is_directory(recv / ".loomview-Folder.part"));
  EXPECT_TRUE(fs::is_symlink(recv / ".loomview-Linked.part"));
  EXPECT_EQ(read_file(dir / "target"), "kept");
  int lines = 0;
  for (const auto& r : capture.records()) {
    // Other records may be captured as well; the count after the loop makes sure that exactly one
    // matched, as the loop would also pass with none.
    if (r.message != "removed part files left by ended transfers") continue;
    ++lines;
    EXPECT_EQ(r.field("count"), "1");
    EXPECT_EQ(r.field("bytes"), "1000");
  }
  EXPECT_EQ(lines, 1);

  // A second transfer into the folder while the first is half-way leaves its part file alone.
  ASSERT_FALSE(write_file_chunk(live, read_file_chunk(first)));
  const std::string live_part = live.part_name();
  OutgoingFile second = prepare_outgoing_path(dir / "b.bin", {});
  IncomingFile other = accept_file_offer(recv, second.offer);
  EXPECT_TRUE(fs::exists(recv / live_part));
  EXPECT_TRUE(send_all(second, other));
  EXPECT_EQ(read_file(finish_received_file(std::move(other))), pattern(10));
  // Continues with the second chunk, since the first was sent before the other transfer began.
  EXPECT_TRUE(send_all(first, live));
  EXPECT_EQ(read_file(finish_received_file(std::move(live))), pattern(70'000));
}

TEST(TransferFile, ReceiveFolderThatCannotBeMade) {
  TempDir dst;
  // A regular file stands where a parent folder is needed, so creating "sub" below it fails on any
  // user account.
  write_file(dst / "file", "x");
  proto::FileOffer offer;
  offer.set_file_name("a");
  offer.set_chunk_size(kChunkSize);
  offer.set_total_chunks(1);
  offer.set_sha256_hash(to_lower_hex(sha256_of("")));
  EXPECT_EQ(error_chain_of([&] { accept_file_offer(dst / "file" / "sub", offer); }),
            std::string(kCannotCreateReceiveDir) + ": Not a directory");
  // The folder still cannot be made, yet the chunk size is what gets reported: the offer is
  // validated before the file system is touched.
  offer.set_chunk_size(32'768);
  EXPECT_EQ(error_message_of([&] { accept_file_offer(dst / "file" / "sub", offer); }), proto::kChunkSizeUnsupported);
}

}  // namespace
}  // namespace loomview::files

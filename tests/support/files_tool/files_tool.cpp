// files_tool: runs one file primitive and prints its result as JSON on standard output; errors go
// to standard error as "Error: " and the error's chain, with exit status 1.
//
//   offer FILE
//   receive SRC DIR [--browser [--replace]] [--chunk-delay-ms N]   (prints the final path)
//   shared DIR
//   list DIR [REVEAL...]
//   op DIR OPERATION [NAME [NEW]] [--offset N]

#include "files/folder_listing.h"
#include "files/transfer_file.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using loomview::Error;
using nlohmann::json;
namespace files = loomview::files;

// Throws rather than exits, so a wrong command line goes through main's catch like any other
// failure: "Error: " on standard error and status 1. Being noreturn, it can also end number() and
// run() where no value is left to return.
[[noreturn]] void usage() {
  throw Error(
      "usage: files_tool offer FILE | receive SRC DIR [--browser [--replace]] [--chunk-delay-ms N] | shared DIR | "
      "list DIR [REVEAL...] | op DIR OPERATION [NAME [NEW]] [--offset N]");
}

// The whole text has to be consumed: for "12x" stoull stops after two of three characters, so the
// text is refused instead of being read as 12. Text without a leading number, or one too large,
// makes stoull throw; the empty catch lets that fall through to the same usage error.
std::uint64_t number(const std::string& text) {
  try {
    std::size_t used = 0;
    const auto n = std::stoull(text, &used);
    if (used == text.size()) return n;
  } catch (const std::exception&) {
  }
  usage();
}

// Takes any range whose elements have these four accessors, so the listings and the operation
// reply share one output shape. Starting from an explicit array makes an empty folder print as []
// and not null.
json entries_json(const auto& entries) {
  json out = json::array();
  for (const auto& e : entries) {
    out.push_back({{"name", e.name()}, {"size", e.size()}, {"is_directory", e.is_directory()}, {"modified", e.modified()}});
  }
  return out;
}

json offer_json(const loomview::proto::FileOffer& o) {
  return {{"file_name", o.file_name()},     {"file_size", o.file_size()},       {"sha256_hash", o.sha256_hash()},
          {"chunk_size", o.chunk_size()},   {"total_chunks", o.total_chunks()}};
}

json run(std::vector<std::string> args) {
  if (args.empty()) usage();
  const std::string command = args[0];
  // Options first, then the positional arguments.
  bool browser = false;
  bool replace = false;
  std::uint64_t delay_ms = 0;
  std::uint64_t offset = 0;
  std::vector<std::string> pos;
  // Options may stand before, between or after the positional arguments. One that doesn't belong
  // to the command, or lacks its value, is kept as a positional: "offer FILE --browser" has two of
  // them and ends in usage().
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (command == "receive" && a == "--browser") {
      browser = true;
    } else if (command == "receive" && a == "--replace") {
      replace = true;
    } else if (command == "receive" && a == "--chunk-delay-ms" && i + 1 < args.size()) {
      delay_ms = number(args[++i]);
    } else if (command == "op" && a == "--offset" && i + 1 < args.size()) {
      offset = number(args[++i]);
    } else {
      pos.push_back(a);
    }
  }
  if (replace && !browser) usage();

  if (command == "offer" && pos.size() == 1) {
    return offer_json(files::prepare_outgoing_path(pos[0], {}).offer);
  }
  if (command == "receive" && pos.size() == 2) {
    // Both ends of a transfer run in this one process: out reads the source and in writes below
    // DIR, with no network between them.
    files::OutgoingFile out = files::prepare_outgoing_path(pos[0], {});
    // Both flags must be set before accept_file_offer, which is handed this offer to act on.
    out.offer.set_browser_transfer(browser);
    out.offer.set_replace_existing(replace);
    files::IncomingFile in = files::accept_file_offer(std::filesystem::path(pos[1]), out.offer);
    // Nothing in this loop counts: it ends only because read_file_chunk moves out.next_chunk on.
    // An offer of zero chunks skips it and goes straight to finishing.
    while (out.next_chunk < out.offer.total_chunks()) {
      // The pause falls between chunks, never before the first: three chunks at 100 ms wait twice.
      if (delay_ms > 0 && out.next_chunk > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      files::write_file_chunk(in, files::read_file_chunk(out));
    }
    return {{"path", files::finish_received_file(std::move(in)).native()}};
  }
  if (command == "shared" && pos.size() == 1) {
    const auto listing = files::list_directory_files(pos[0]);
    return {{"entries", entries_json(listing.entries)}, {"truncated", listing.truncated}};
  }
  if (command == "list" && !pos.empty()) {
    const std::vector<std::string> reveal(pos.begin() + 1, pos.end());
    const auto folder = files::browse_directory(pos[0], "");
    const auto listing = files::list_directory_entries(folder.folder, reveal);
    return {{"entries", entries_json(listing.entries)}, {"truncated", listing.truncated}};
  }
  if (command == "op" && pos.size() >= 2 && pos.size() <= 4) {
    // The request's offset has 32 bits. Without this check the cast below would turn 4294967296
    // into 0 and quietly list from the start.
    if (offset > UINT32_MAX) usage();
    loomview::proto::FileOperationRequest request;
    request.set_operation(pos[1]);
    if (pos.size() > 2) request.set_name(pos[2]);
    if (pos.size() > 3) request.set_new_name(pos[3]);
    request.set_offset(static_cast<std::uint32_t>(offset));
    const auto folder = loomview::platform::Folder::open(pos[0]);
    const auto r = files::apply_file_operation(folder, request);
    return {{"entries", entries_json(r.entries())}, {"more", r.more()}, {"display_path", r.display_path()}};
  }
  usage();
}

}  // namespace

int main(int argc, char** argv) {
  // Past the file-size limit a write fails with "File too large" instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    const json out = run(std::vector<std::string>(argv + 1, argv + argc));
    // File names on Linux may hold bytes that are not UTF-8. The default handler would throw on
    // them; this one prints a replacement character, so a listing still comes out.
    std::cout << out.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << loomview::to_error(std::current_exception()).chain() << "\n";
    return 1;
  }
}

#pragma once

// Every record reader of the launcher by name, each with its writer: for the launcher_child test
// tool and the fuzz target.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace loomview::launcher {

struct RecordCodec {
  std::string_view name;
  // Reads the text as the record and writes it back; throws the reader's Error.
  std::string (*rewrite)(std::string_view json);
  // Reads the text, writes the record and reads that back: true when the second record equals the
  // first. Throws the reader's Error for a refused text.
  bool (*round_trips)(std::string_view json);
};

std::span<const RecordCodec> record_codecs();
std::span<const std::string_view> record_names();

// nullopt for an unknown name.
std::optional<std::string> rewrite_record(std::string_view name, std::string_view json);

}  // namespace loomview::launcher

// The store jobs of `library` and `identity`.

#include "cli/role_entries.h"
#include "signaling/client.h"
#include "store/data_directory.h"
#include "store/device_id.h"
#include "store/identity.h"
#include "store/library.h"
#include "store/local_database.h"
#include "store/records.h"

#include <type_traits>

namespace loomview::cli {
namespace {

// The answer of each command that changes the store, Remove included. It is reached only if the
// store call did not throw.
nlohmann::json saved() { return nlohmann::json{{"saved", true}}; }

template <typename T, typename ToValue>
nlohmann::json array_of(const std::vector<T>& records, ToValue to_value) {
  // Created as an array explicitly, because a default JSON value is null: an empty list must print
  // as [] and not as null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : records) out.push_back(to_value(r));
  return out;
}

}  // namespace

std::filesystem::path default_data_directory() { return store::data_directory(); }

nlohmann::json run_library_command(const std::filesystem::path& data_dir, const LibraryCommand& command) {
  const store::LocalStore local = store::new_local_store(data_dir);
  // The command types have different members, so the branches are chosen with if constexpr: a
  // branch that does not fit the current type is not compiled for it.
  return std::visit(
      [&](const auto& c) -> nlohmann::json {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, library::List>) {
          return array_of(store::list_saved_devices(local, c.search), store::saved_device_to_json_value);
        } else if constexpr (std::is_same_v<C, library::Add> || std::is_same_v<C, library::Edit>) {
          const auto id = store::parse_device_id(c.id);
          // Add and Edit share this code; the last argument, true for Edit and false for Add, is
          // the only difference between them.
          store::save_device(local, id, c.name, c.notes, std::is_same_v<C, library::Edit>);
          return saved();
        } else if constexpr (std::is_same_v<C, library::Remove>) {
          store::remove_device(local, store::parse_device_id(c.id));
          return saved();
        } else if constexpr (std::is_same_v<C, library::History>) {
          return array_of(store::list_history(local, store::parse_device_id(c.id)), store::history_to_json_value);
        } else {
          // Takes whatever type the branches above left over. A new command needs its own branch
          // before this one, or it is treated as a history comment.
          const auto id = store::parse_device_id(c.id);
          store::set_history_comment(local, id, c.history_id, c.comment);
          return saved();
        }
      },
      command);
}

// The Remote ID registered for this computer when the stored sign-in has one, else the
// installation's Device ID.
std::string read_device_identity(const std::filesystem::path& data_dir) {
  const auto client = signaling::open_signaling_client(data_dir);
  // Empty until this computer has registered. The installation's identity is loaded only in that
  // case.
  if (client.id) return store::format_device_id(*client.id);
  return store::format_device_id(store::load_identity(data_dir).device_id);
}

}  // namespace loomview::cli

#include "files/remote_browsing.h"

#include "common/error.h"
#include "files/file_transfer_worker.h"

namespace loomview::files {

std::filesystem::path resolve_remote_directory(const FileExchangeState& state, std::string_view) {
  if (!state.is_host) throw Error(std::string(kOnlyHostExposes));
  throw Error(std::string(kChooseRoot));
}

Messages handle_browsing_message(FileExchangeState& state, const proto::FileTransferMessage& message) {
  using M = proto::FileTransferMessage;
  switch (message.message_case()) {
    case M::kFileBrowseRequest: {
      if (!state.is_host) throw Error(std::string(kLocalBrowsingNotShared));
      auto reply = file_message(message.transfer_id());
      auto* response = reply.mutable_file_browse_response();
      response->set_directory(message.file_browse_request().directory());
      response->set_error(std::string(kChooseRoot));
      return {std::move(reply)};
    }
    case M::kFileOperationRequest: {
      if (!state.is_host) throw Error(std::string(kLocalFilesNotExposed));
      auto reply = file_message(message.transfer_id());
      reply.mutable_file_operation_response()->set_error(std::string(kChooseRoot));
      return {std::move(reply)};
    }
    case M::kFileBrowseResponse: {
      if (!state.pending_browse_id || *state.pending_browse_id != message.transfer_id()) return {};
      state.pending_browse_id.reset();
      const auto& response = message.file_browse_response();
      if (static_cast<std::size_t>(response.entries_size()) > kMaxBrowseEntries) {
        throw Error(std::string(kTooManyDirectoryEntries));
      }
      for (const auto& entry : response.entries()) validate_file_name(entry.name());
      BrowseResult result{response.directory(), {response.entries().begin(), response.entries().end()},
                          response.error(), response.truncated()};
      std::lock_guard lock(state.status->mutex);
      state.status->record.remote = std::move(result);
      ++state.status->record.browser_generation;
      return {};
    }
    case M::kFileOperationResponse: {
      auto it = state.pending_operations.find(message.transfer_id());
      if (it == state.pending_operations.end()) return {};
      PendingOperation operation = std::move(it->second);
      state.pending_operations.erase(it);
      const auto& response = message.file_operation_response();
      if (static_cast<std::size_t>(response.entries_size()) > kMaxBrowseEntries) {
        deliver_operation_result(operation, std::string(kTooManyEntries));
      } else if (!response.error().empty()) {
        deliver_operation_result(operation, response.error());
      } else {
        try {
          for (const auto& entry : response.entries()) validate_file_name(entry.name());
          deliver_operation_result(operation, response);
        } catch (const Error& e) {
          deliver_operation_result(operation, std::string(e.what()));
        }
      }
      return {};
    }
    default:
      return {};
  }
}

}  // namespace loomview::files

/*
 * Fetches the server's update notice, checks its text sizes and stores it in the client last, so
 * an exception on the way leaves the stored notice alone.
 */
#include "signaling/update_notice.h"

#include "signaling/exchange.h"

#include <chrono>

namespace loomview::signaling {

ClientUpdate check_client_update(SignalingClient& client) {
  ClientUpdate notice =
      request_json(client, "GET", "/api/client/update", nullptr, std::chrono::seconds(10), read_client_update);
  // Sizes are bytes, not characters, and the limits themselves still pass.
  if (notice.message.size() > kMaxMessageBytes || notice.latest.size() > kMaxLatestBytes) {
    throw Error(std::string(kInvalidUpdateNotice));
  }
  notice.download_url = std::string(default_download_url());
  client.update_notice = notice;
  return notice;
}

}  // namespace loomview::signaling

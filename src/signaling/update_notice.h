#pragma once

// The server's notice of newer client versions.

#include "signaling/signaling_client.h"

#include <cstddef>
#include <string_view>

namespace loomview::signaling {

inline constexpr std::string_view kInvalidUpdateNotice = "Invalid update notice";
inline constexpr std::size_t kMaxLatestBytes = 32;
inline constexpr std::size_t kMaxMessageBytes = 1000;

// Asks for the notice, puts the default download location into it and keeps it as the client's
// current notice. On any failure the current notice stays as it was.
ClientUpdate check_client_update(SignalingClient& client);

}  // namespace loomview::signaling

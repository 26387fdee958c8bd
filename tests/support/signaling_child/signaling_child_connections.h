#pragma once

// Connection calls of signaling_child DIR CALL [ARGS], each printing one JSON line:
//   request ID                          the ConnectionStatus (launcher form)
//   pending                             {"requests":[IncomingRequest...]}
//   decide SID reject                   {"ok":true}
//   decide SID accept PORT KEY CERT [OFFER]   OFFER: a DirectOffer as JSON
//   status SID                          the ConnectionStatus (launcher form)
//   comment SID TEXT                    {"ok":true}
//   get-comment SID                     {"available":bool,"comment":text}
//   event SID NAME REASON               {"ok":true}
//   relay SID ROLE                      {"url":..,"session_id":..,"role":..} (never the token)

#include "signaling/signaling_client.h"

#include <optional>
#include <string>
#include <vector>

namespace loomview::testing {

bool is_connection_call(const std::string& name);
// The line to print, or nullopt when the arguments do not fit the call.
std::optional<std::string> run_connection_call(signaling::SignalingClient& client, const std::string& name,
                                               const std::vector<std::string>& args);

}  // namespace loomview::testing

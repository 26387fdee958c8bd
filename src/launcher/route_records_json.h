#pragma once

// The two route records the launcher hands its workers: the relay credentials and the host's
// direct-route offer. Readers check the form only: an empty url, token or proof and an empty
// endpoint list are read as given; validate_direct_offer judges an offer before it is used.
// Relay credentials carry the device token: nothing here logs or prints them.

#include "common/json_text.h"
#include "common/strict_json.h"
#include "signaling/connection_events.h"
#include "signaling/connections.h"

#include <optional>
#include <string>
#include <string_view>

namespace loomview::launcher {

void serialize_relay_credentials(JsonText& out, const signaling::RelayCredentials& credentials);
void serialize_relay_credentials(const signaling::RelayCredentials& credentials, std::string& out);
void serialize_direct_offer(JsonText& out, const signaling::DirectOffer& offer);
void serialize_direct_offer(const signaling::DirectOffer& offer, std::string& out);

// The value of a relay or direct key: null gives none, anything else is read as the record (an
// object, or the array of its values; every key required).
std::optional<signaling::RelayCredentials> deserialize_relay_credentials_json(const JsonView& value);
std::optional<signaling::DirectOffer> deserialize_direct_offer_json(const JsonView& value);
// The same on one whole JSON text (white space around it allowed).
std::optional<signaling::RelayCredentials> deserialize_relay_credentials_json(std::string_view json);
std::optional<signaling::DirectOffer> deserialize_direct_offer_json(std::string_view json);

}  // namespace loomview::launcher

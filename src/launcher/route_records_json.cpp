/*
 * Writes and reads the relay credentials and the direct offer. Writers hand over to the signaling
 * code, the string forms by way of a JsonText over the caller's string. Readers that take text
 * parse it first and pass the tree to the view forms, which turn null into no record.
 */
#include "launcher/route_records_json.h"

#include <array>

namespace loomview::launcher {
namespace {

// The order is that of the array form: [["a"],"p"] gives the endpoints first and the proof second.
constexpr std::array<std::string_view, 2> kDirectOfferKeys = {"endpoints", "proof"};

signaling::DirectOffer read_direct_offer_record(const JsonView& view) {
  const JsonRecord r(view, "struct DirectOffer", kDirectOfferKeys);
  signaling::DirectOffer offer;
  // An element that is not a string makes the whole read fail, so no partly filled offer gets out.
  offer.endpoints = r.required("endpoints").list([](const JsonView& e) { return e.string(); });
  offer.proof = r.required("proof").string();
  return offer;
}

}  // namespace

void serialize_relay_credentials(JsonText& out, const signaling::RelayCredentials& credentials) {
  signaling::write_relay_credentials(out, credentials);
}

void serialize_relay_credentials(const signaling::RelayCredentials& credentials, std::string& out) {
  JsonText w(out);
  signaling::write_relay_credentials(w, credentials);
}

void serialize_direct_offer(JsonText& out, const signaling::DirectOffer& offer) {
  signaling::write_direct_offer(out, offer);
}

void serialize_direct_offer(const signaling::DirectOffer& offer, std::string& out) {
  JsonText w(out);
  signaling::write_direct_offer(w, offer);
}

std::optional<signaling::RelayCredentials> deserialize_relay_credentials_json(const JsonView& value) {
  if (value.is_null()) return std::nullopt;
  return signaling::read_relay_credentials(value);
}

std::optional<signaling::DirectOffer> deserialize_direct_offer_json(const JsonView& value) {
  if (value.is_null()) return std::nullopt;
  return read_direct_offer_record(value);
}

std::optional<signaling::RelayCredentials> deserialize_relay_credentials_json(std::string_view json) {
  // Kept in a variable so that the parsed tree outlives the view that reads it.
  const JsonValue value = parse_json(json);
  return deserialize_relay_credentials_json(JsonView(value));
}

std::optional<signaling::DirectOffer> deserialize_direct_offer_json(std::string_view json) {
  const JsonValue value = parse_json(json);
  return deserialize_direct_offer_json(JsonView(value));
}

}  // namespace loomview::launcher

#pragma once

// Parts of the signaling double that live outside its HTTP code: each sees every /api/ request
// that passed the double's common checks (device token, token match, known bearer, update
// refusal) and every /__double/ control request, and answers those that are its own.

#include "common/web_url.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace loomview::testing {

struct DoubleRequest {
  std::string method;
  std::string path;
  FormPairs query;
  nlohmann::ordered_json body;  // null for an empty body
  bool body_empty = true;
  std::string device_token;     // empty for control requests
  std::string bearer;           // the session of "Authorization: Bearer", empty without one
  std::string platform;         // X-Zelvan-Platform
  std::string peer_ip;          // the connection's remote address, without brackets
};

struct DoubleReply {
  int status = 200;
  std::string body;
};

class DoubleExtension {
 public:
  virtual ~DoubleExtension() = default;
  // nullopt when the path is not one of this part's.
  virtual std::optional<DoubleReply> api(const DoubleRequest& request) = 0;
  virtual std::optional<DoubleReply> control(const DoubleRequest& request) = 0;
  // Whether a bearer session is one this part handed out and has not dropped.
  virtual bool knows_session(const std::string& session) const = 0;
  // What a restarted double must still know (null for nothing), and taking it back at start.
  virtual nlohmann::ordered_json saved_state() const { return nullptr; }
  virtual void restore_state(const nlohmann::ordered_json&) {}
};

}  // namespace loomview::testing

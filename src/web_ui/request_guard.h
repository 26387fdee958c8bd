#pragma once

// The checks every request to the UI server passes before it reaches a route, the headers put on
// every answer a route produced, the per-run token and nonce, and the permits that bound the
// requests in progress.

#include "web_ui/request_head.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace loomview::web_ui {

inline constexpr std::size_t kRequestPermits = 32;
inline constexpr std::chrono::seconds kRouteDeadline{5};

// What the guard compares requests with; fixed for the life of the server.
struct GuardIdentity {
  std::string host;    // "127.0.0.1:<port>"
  std::string origin;  // "http://" + host
  std::string token;
  std::string nonce;
};

GuardIdentity make_guard_identity(std::uint16_t port, std::string token, std::string nonce);

// 32 bytes of the system's random generator as 64 lower-case hexadecimal digits. Ends the process
// when no generator answers: the server must not run with a guessable token.
std::string new_session_token();

bool check_host_origin(const RequestHead& head, const GuardIdentity& id);
bool check_bearer_token(const RequestHead& head, const GuardIdentity& id);

// Steps before the permit: closing (503), host and origin (403), token (401), posts (403).
std::optional<int> guard_refusal(const RequestHead& head, const GuardIdentity& id, bool closing);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

std::string content_security_policy(std::string_view nonce);
// The five headers of every answer that a route (or the deadline) produced.
HeaderList security_headers(std::string_view nonce);

// Permits taken without waiting; a Permit gives its slot back when it is destroyed.
class PermitPool {
  struct Core {
    explicit Core(std::size_t n) : free(static_cast<long>(n)) {}
    std::atomic<long> free;
  };

 public:
  explicit PermitPool(std::size_t permits = kRequestPermits) : core_(std::make_shared<Core>(permits)) {}

  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : core_(std::move(other.core_)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        core_ = std::move(other.core_);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    explicit operator bool() const { return core_ != nullptr; }
    void release() {
      if (core_) core_->free.fetch_add(1);
      core_.reset();
    }

   private:
    friend class PermitPool;
    explicit Permit(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  // An empty permit when none is free.
  Permit try_acquire() const {
    long n = core_->free.load();
    while (n > 0) {
      if (core_->free.compare_exchange_weak(n, n - 1)) return Permit(core_);
    }
    return Permit();
  }
  std::size_t free_permits() const { return static_cast<std::size_t>(core_->free.load()); }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace loomview::web_ui

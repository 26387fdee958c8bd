#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

namespace loomview {

// The error every failing function throws: a message, an optional kind from the module's own
// enumeration, and the error that caused it. what() is the message alone; chain() joins the
// message and every cause with ": ".
class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  template <typename Kind, typename = std::enable_if_t<std::is_enum_v<Kind>>>
  Error(Kind kind, std::string message)
      : message_(std::move(message)), kind_type_(typeid(Kind)), kind_value_(static_cast<long long>(kind)) {}

  // Wraps a cause under a new message.
  Error(std::string message, const Error& cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(cause)) {}

  template <typename Kind, typename = std::enable_if_t<std::is_enum_v<Kind>>>
  Error(Kind kind, std::string message, const Error& cause)
      : message_(std::move(message)),
        kind_type_(typeid(Kind)),
        kind_value_(static_cast<long long>(kind)),
        cause_(std::make_shared<Error>(cause)) {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

  // "message: cause: cause of cause".
  std::string chain() const;
  // The message of this error and of each cause, outermost first.
  std::vector<std::string> messages() const;

  const Error* cause() const noexcept { return cause_.get(); }

  template <typename Kind>
  std::optional<Kind> kind() const noexcept {
    if (kind_type_ && *kind_type_ == typeid(Kind)) return static_cast<Kind>(kind_value_);
    return std::nullopt;
  }

  template <typename Kind>
  bool is(Kind k) const noexcept {
    auto mine = kind<Kind>();
    return mine && *mine == k;
  }

  // The first kind of the given enumeration found along the chain, this error first.
  template <typename Kind>
  std::optional<Kind> find_kind() const noexcept {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (auto k = e->kind<Kind>()) return k;
    }
    return std::nullopt;
  }

 private:
  std::string message_;
  std::optional<std::type_index> kind_type_;
  long long kind_value_ = 0;
  std::shared_ptr<const Error> cause_;
};

// Turns any exception into an Error (an Error stays as it is).
Error to_error(std::exception_ptr e);

}  // namespace loomview

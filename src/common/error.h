#pragma once

#include <any>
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

  // A value that travels with the error and its copies, for callers that must act on more than
  // the kind (an update notice, say).
  template <typename T>
  Error& with_detail(T value) {
    detail_ = std::make_shared<const std::any>(std::move(value));
    return *this;
  }
  template <typename T>
  const T* detail() const noexcept {
    return detail_ ? std::any_cast<T>(detail_.get()) : nullptr;
  }
  // The first detail of type T along the chain, this error first.
  template <typename T>
  const T* find_detail() const noexcept {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const T* d = e->detail<T>()) return d;
    }
    return nullptr;
  }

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
  std::shared_ptr<const std::any> detail_;
};

// Turns any exception into an Error (an Error stays as it is).
Error to_error(std::exception_ptr e);

}  // namespace loomview

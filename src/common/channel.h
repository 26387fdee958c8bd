#pragma once

// A bounded multi-producer channel for coroutines and plain threads alike.
//
// make_channel<T>(capacity) gives a Sender (copyable; the channel closes for receiving once every
// sender is gone and the queue is drained) and a Receiver (move-only; once it is gone, or close() is
// called, every send fails at once). Closing wakes every waiter, blocked threads and suspended
// coroutines both. A full channel makes senders wait.

#include "common/async_waiters.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace loomview {

enum class TrySend { sent, full, closed };
enum class ReceiveStatus { value, timed_out, closed };

namespace detail {

template <typename T>
class ChannelCore : public std::enable_shared_from_this<ChannelCore<T>> {
 public:
  explicit ChannelCore(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  TrySend try_send(T& value) {
    std::unique_lock lock(mutex_);
    if (closed_) return TrySend::closed;
    if (queue_.size() >= capacity_) return TrySend::full;
    queue_.push_back(std::move(value));
    notify_receivers();
    return TrySend::sent;
  }

  bool send_blocking(T value) {
    std::unique_lock lock(mutex_);
    space_cv_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
    if (closed_) return false;
    queue_.push_back(std::move(value));
    notify_receivers();
    return true;
  }

  boost::asio::awaitable<bool> async_send(T value) {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (closed_) co_return false;
        if (queue_.size() < capacity_) {
          queue_.push_back(std::move(value));
          notify_receivers();
          co_return true;
        }
      }
      co_await wait_on(send_waiters_);
    }
  }

  std::optional<T> try_receive(bool* closed = nullptr) {
    std::unique_lock lock(mutex_);
    if (queue_.empty()) {
      if (closed != nullptr) *closed = closed_ || senders_ == 0;
      return std::nullopt;
    }
    return pop_locked();
  }

  std::optional<T> receive_blocking() {
    std::unique_lock lock(mutex_);
    item_cv_.wait(lock, [&] { return !queue_.empty() || receive_closed(); });
    if (queue_.empty()) return std::nullopt;
    return pop_locked();
  }

  std::pair<ReceiveStatus, std::optional<T>> receive_for(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    if (!item_cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || receive_closed(); })) {
      return {ReceiveStatus::timed_out, std::nullopt};
    }
    if (queue_.empty()) return {ReceiveStatus::closed, std::nullopt};
    return {ReceiveStatus::value, pop_locked()};
  }

  boost::asio::awaitable<std::optional<T>> async_receive() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (!queue_.empty()) co_return pop_locked();
        if (receive_closed()) co_return std::nullopt;
      }
      co_await wait_on(recv_waiters_);
    }
  }

  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    notify_all_locked();
  }

  // The receiver is gone: drop what is queued and refuse sends.
  void close_receiver() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    queue_.clear();
    notify_all_locked();
  }

  void add_sender() {
    std::unique_lock lock(mutex_);
    ++senders_;
  }

  void remove_sender() {
    std::unique_lock lock(mutex_);
    if (--senders_ == 0) notify_all_locked();
  }

  std::size_t size() const {
    std::unique_lock lock(mutex_);
    return queue_.size();
  }

  bool is_closed() const {
    std::unique_lock lock(mutex_);
    return closed_;
  }

  std::size_t capacity() const { return capacity_; }

 private:
  bool receive_closed() const { return closed_ || senders_ == 0; }

  T pop_locked() {
    T v = std::move(queue_.front());
    queue_.pop_front();
    space_cv_.notify_one();
    send_waiters_.wake_all();
    return v;
  }

  void notify_receivers() {
    item_cv_.notify_one();
    recv_waiters_.wake_all();
  }

  void notify_all_locked() {
    item_cv_.notify_all();
    space_cv_.notify_all();
    recv_waiters_.wake_all();
    send_waiters_.wake_all();
  }

  boost::asio::awaitable<void> wait_on(AsyncWaiters& waiters) {
    auto self = this->shared_from_this();
    // A cancelled wait throws system_error(operation_aborted) out of here.
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [&](auto handler) {
          std::unique_lock lock(mutex_);
          // State may have changed between the check and here: re-check before parking.
          const bool ready = (&waiters == &recv_waiters_) ? (!queue_.empty() || receive_closed())
                                                          : (closed_ || queue_.size() < capacity_);
          if (ready) {
            // Unlocked first: the posted handler may end the waiting frame, and with it the last
            // reference to this core, before this function returns.
            lock.unlock();
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
            return;
          }
          waiters.park(std::move(handler), mutex_, self);
        },
        boost::asio::use_awaitable);
  }

  mutable std::mutex mutex_;
  std::condition_variable item_cv_;
  std::condition_variable space_cv_;
  std::deque<T> queue_;
  const std::size_t capacity_;
  bool closed_ = false;
  std::size_t senders_ = 0;
  AsyncWaiters recv_waiters_;
  AsyncWaiters send_waiters_;
};

}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    if (core_) core_->add_sender();
  }
  Sender(const Sender& o) : Sender(o.core_) {}
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { reset(); }

  void reset() {
    if (core_) core_->remove_sender();
    core_.reset();
  }

  explicit operator bool() const { return static_cast<bool>(core_); }

  // Without waiting; the value is consumed only when sent.
  TrySend try_send(T& value) const { return core_ ? core_->try_send(value) : TrySend::closed; }
  TrySend try_send(T&& value) const { return try_send(value); }
  // Wait while full; false when the channel is closed or its receiver is gone.
  bool send(T value) const { return core_ && core_->send_blocking(std::move(value)); }
  boost::asio::awaitable<bool> async_send(T value) const {
    if (!core_) co_return false;
    co_return co_await core_->async_send(std::move(value));
  }
  bool is_closed() const { return !core_ || core_->is_closed(); }
  std::size_t size() const { return core_ ? core_->size() : 0; }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  void reset() {
    if (core_) core_->close_receiver();
    core_.reset();
  }

  explicit operator bool() const { return static_cast<bool>(core_); }

  // nullopt once the channel is closed (or every sender gone) and drained.
  std::optional<T> receive() { return core_ ? core_->receive_blocking() : std::nullopt; }
  std::optional<T> try_receive(bool* closed = nullptr) {
    if (!core_) {
      if (closed != nullptr) *closed = true;
      return std::nullopt;
    }
    return core_->try_receive(closed);
  }
  std::pair<ReceiveStatus, std::optional<T>> receive_for(std::chrono::steady_clock::duration timeout) {
    if (!core_) return {ReceiveStatus::closed, std::nullopt};
    return core_->receive_for(timeout);
  }
  boost::asio::awaitable<std::optional<T>> async_receive() {
    if (!core_) co_return std::nullopt;
    co_return co_await core_->async_receive();
  }
  // Refuse further sends; what is queued can still be received.
  void close() {
    if (core_) core_->close();
  }
  std::size_t size() const { return core_ ? core_->size() : 0; }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;
};

template <typename T>
Channel<T> make_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return Channel<T>{Sender<T>(core), Receiver<T>(core)};
}

}  // namespace loomview

#pragma once

// Starting coroutines of our own from a coroutine, without two faults of Asio's co_spawn in this
// Boost: awaiting co_spawn(..., use_awaitable) forwards the caller's cancellation as a raw pointer
// that may outlive the spawned coroutine, and a spawned coroutine cancelled before it first
// suspends throws "co_await: Operation canceled" out of the run time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

namespace loomview {

// The body for a co_spawn that may see a cancellation: the body's outcome, error included, passes
// unchanged, but the spawn's own closing steps no longer throw for a cancellation.
boost::asio::awaitable<void> settled(boost::asio::awaitable<void> body);

// Runs body on strand and waits for it; its error is rethrown. A cancellation of the caller is
// carried onto the strand through shared state, so it never reaches into a body that has ended,
// and a body cancelled before it first suspends ends with its error instead of ending the process.
boost::asio::awaitable<void> run_on_strand(boost::asio::strand<boost::asio::any_io_executor> strand,
                                           boost::asio::awaitable<void> body);

}  // namespace loomview

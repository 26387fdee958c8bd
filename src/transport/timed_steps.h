#pragma once

// Every network wait of a session runs under a deadline chosen by its caller, and a wait that is
// not met fails with "<label> timed out" (kind NetErrorKind::timed_out). The steps run inside the
// caller's coroutine; nothing here owns a thread.

#include "proto/session_message.h"
#include "transport/frame_stream.h"
#include "transport/tls_stream.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace loomview::transport {

// A labelled wait and the deadline its callers give it.
struct TimedStep {
  std::string_view label;
  std::chrono::seconds deadline;
};

// Controller session.
inline constexpr TimedStep kConnectingToHost{"Connecting to host", std::chrono::seconds(15)};
inline constexpr TimedStep kVerifyingHost{"Verifying encrypted host connection", std::chrono::seconds(20)};
inline constexpr TimedStep kWaitingForHostAuthentication{"Waiting for host authentication", std::chrono::seconds(20)};
inline constexpr TimedStep kWaitingForAuthenticationResult{"Waiting for authentication result",
                                                           std::chrono::seconds(20)};
inline constexpr TimedStep kWaitingForFirstScreenFrame{"Waiting for first screen frame", std::chrono::seconds(30)};
// Host side.
inline constexpr TimedStep kWaitingForAuthenticationResponse{"Waiting for authentication response",
                                                             std::chrono::seconds(20)};
inline constexpr TimedStep kWaitingForApprovedController{"Waiting for approved controller", std::chrono::seconds(60)};
inline constexpr TimedStep kVerifyingController{"Verifying encrypted controller connection", std::chrono::seconds(20)};
// The accept loop's handshake deadline; it has no label (a time-out is logged like a failed handshake).
inline constexpr std::chrono::seconds kHostTlsHandshakeDeadline{20};

namespace detail {

// Runs op against a deadline of now + duration, taken when first awaited. The op's own error passes
// unchanged; an op that has finished counts as finished even when the deadline passed meanwhile.
boost::asio::awaitable<void> run_timed(std::string label, std::chrono::steady_clock::duration duration,
                                       boost::asio::awaitable<void> op);

template <typename T>
boost::asio::awaitable<void> keep_result(boost::asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

}  // namespace detail

// The operation's value or its error; at the deadline the operation is cancelled (and whatever it
// owned is closed) and the step fails with "<label> timed out".
template <typename T>
boost::asio::awaitable<T> run_timed_step(std::string label, std::chrono::steady_clock::duration duration,
                                         boost::asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await detail::run_timed(std::move(label), duration, std::move(op));
  } else {
    std::optional<T> out;
    co_await detail::run_timed(std::move(label), duration, detail::keep_result(std::move(op), out));
    co_return std::move(*out);
  }
}

template <typename T>
boost::asio::awaitable<T> run_timed_step(const TimedStep& step, boost::asio::awaitable<T> op) {
  return run_timed_step(std::string(step.label), step.deadline, std::move(op));
}

// "host:port". A literal IPv4 or bracketed IPv6 address is used as is; anything else is resolved
// and its addresses tried in the resolver's order until one connects. Every failure is wrapped in
// "Failed to connect to {}" (kind connect_failed) with the reason as its cause. No socket option set,
// but for a given local address: the socket is bound to it (reusing it) before connecting.
boost::asio::awaitable<boost::asio::ip::tcp::socket> connect_tcp(
    std::string address, std::optional<boost::asio::ip::tcp::endpoint> local = std::nullopt);

// The client handshake for TLS_SERVER_NAME over the connected stream (see transport_tls_connect).
boost::asio::awaitable<TlsStream> connect_tls(ClientConfig config, boost::asio::ip::tcp::socket tcp);

struct AcceptedConnection {
  boost::asio::ip::tcp::socket socket;
  boost::asio::ip::tcp::endpoint peer;
};

// Takes exactly one connection from the listener. Throws the accept's error.
boost::asio::awaitable<AcceptedConnection> accept_tcp_connection(boost::asio::ip::tcp::acceptor& listener);

// The server handshake over the accepted stream.
boost::asio::awaitable<TlsStream> accept_tls(ServerConfig config, boost::asio::ip::tcp::socket tcp);

// One frame, whatever its payload (or none); the caller checks the kind. Throws the TransportError of
// read_message unchanged (a loomview::Error whose kind is its TransportErrorKind).
boost::asio::awaitable<proto::SessionMessage> read_message_with_timeout(ByteStream& reader);

// Reads frames until one carries a VideoPacket and returns that packet; the frames before it
// (control, clipboard, file messages or none) are dropped unread.
boost::asio::awaitable<proto::VideoPacket> read_first_video_packet(ByteStream& reader);

}  // namespace loomview::transport

/*
 * Exercises the TLS configurations, handshakes and error kinds over real loopback connections.
 * Server and client coroutines run together on one io_context, joined by the && awaitable
 * operator, which cancels the other side when one throws. The cases cover both protocol versions,
 * message frames under timed steps, refused certificates, a peer that vanishes during the
 * handshake, and unusable input to the builders.
 */
#include "common/error.h"
#include "transport/frame_codec.h"
#include "transport/host_identity.h"
#include "transport/timed_steps.h"
#include "transport/tls_config.h"
#include "transport/tls_error.h"
#include "transport/tls_test_support.h"
#include "tests/support/temp_dir.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

namespace loomview::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using testing::openssl_identity;
using testing::run;
using namespace std::chrono_literals;

// Port 0 lets the system pick a free port, and address() reads back the real one. The listener is
// built from io, so io must stay declared first.
struct Loopback {
  asio::io_context io;
  tcp::acceptor listener{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::string address() const { return "127.0.0.1:" + std::to_string(listener.local_endpoint().port()); }
};

// What the server learned from the handshake. serve_once fills it through a reference, so it must
// outlive the run.
struct ServerSeen {
  std::string server_name;
  int version = 0;
};

// Accepts one connection, completes TLS, and answers one byte with another.
asio::awaitable<void> serve_once(tcp::acceptor& listener, ServerConfig config, ServerSeen& seen) {
  auto accepted = co_await accept_tcp_connection(listener);
  TlsStream tls = co_await accept_tls(config, std::move(accepted.socket));
  // The name is null when the client sent none, and a std::string must not be built from null.
  const char* name = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
  seen.server_name = name ? name : "";
  seen.version = SSL_version(tls.native_handle());
  char byte = 0;
  co_await asio::async_read(tls, asio::buffer(&byte, 1), asio::use_awaitable);
  byte = static_cast<char>(byte + 1);
  co_await asio::async_write(tls, asio::buffer(&byte, 1), asio::use_awaitable);
}

// Takes its arguments by value so that the coroutine owns them: callers pass the temporary
// returned by address().
asio::awaitable<char> client_once(std::string address, ClientConfig config) {
  tcp::socket socket = co_await connect_tcp(address);
  TlsStream tls = co_await connect_tls(config, std::move(socket));
  char byte = 'a';
  co_await asio::async_write(tls, asio::buffer(&byte, 1), asio::use_awaitable);
  co_await asio::async_read(tls, asio::buffer(&byte, 1), asio::use_awaitable);
  co_return byte;
}

// Runs the server and the client together; returns the client's error or nothing.
std::optional<Error> handshake(Loopback& net, ServerConfig server, ClientConfig client, ServerSeen& seen) {
  // Swallowing the server's Error lets && go on waiting for the client, whose error is the one
  // wanted. If both sides threw, && would raise multiple_exceptions, which the catch for Error
  // below would miss.
  auto server_task = [&]() -> asio::awaitable<void> {
    try {
      co_await serve_once(net.listener, server, seen);
    } catch (const Error&) {
      // The server's side of a refused handshake is not what these tests look at.
    }
  };
  try {
    // The coroutine uses captures stored in this temporary lambda, which lives until the end of
    // the full expression. That is long enough because run finishes the coroutine before it
    // returns.
    run(net.io, [&]() -> asio::awaitable<void> { co_await (server_task() && client_once(net.address(), client)); }());
  } catch (const Error& e) {
    return e;
  }
  return std::nullopt;
}

TEST(Tls, PinnedClientConnectsByIpAddressWithTheFixedServerName) {
  SelfSignedIdentity host = generate_self_signed_identity();
  for (int max_version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(max_version);
    Loopback net;
    ClientConfig client = client_config_for_host(host.cert_der);
    // The cap must be set before a connection is made, since each connection copies the context's
    // limits. The server accepts 1.2 and 1.3, so the cap alone decides the version: with TLS 1.2
    // as the maximum, 1.2 is the only one left.
    SSL_CTX_set_max_proto_version(client->context().native_handle(), max_version);
    ServerSeen seen;
    char reply = 0;
    auto server = server_config_from_identity(host);
    run(net.io, [&]() -> asio::awaitable<void> {
      // serve_once yields nothing, so the combined result is just the client's char.
      auto both = co_await (serve_once(net.listener, server, seen) && client_once(net.address(), client));
      reply = both;
    }());
    // The client sends 'a' and the server returns that byte plus one.
    EXPECT_EQ(reply, 'b');
    EXPECT_EQ(seen.server_name, TLS_SERVER_NAME);
    EXPECT_EQ(seen.version, max_version);
  }
}

TEST(Tls, FramesCrossThePinnedConnectionUnderTimedReads) {
  SelfSignedIdentity host = generate_self_signed_identity();
  ServerConfig server = server_config_from_identity(host);
  ClientConfig client = client_config_for_host(host.cert_der);
  Loopback net;
  proto::SessionMessage received;
  // Each network step on both sides runs under its own time limit, so a stalled peer fails the
  // test instead of hanging it.
  run(net.io, [&]() -> asio::awaitable<void> {
    auto host_side = [&]() -> asio::awaitable<void> {
      auto accepted = co_await run_timed_step(std::string(kWaitingForApprovedController.label), 5s,
                                              accept_tcp_connection(net.listener));
      TlsStream tls = co_await run_timed_step(std::string(kVerifyingController.label), 5s,
                                              accept_tls(server, std::move(accepted.socket)));
      // The writer takes over the stream, so tls must not be used after this.
      FrameWriter writer = new_frame_writer(make_tls_stream(std::move(tls)));
      co_await write_message(writer, proto::control_message(proto::ControlCommand::Ping));
    };
    auto controller_side = [&]() -> asio::awaitable<void> {
      tcp::socket socket = co_await run_timed_step(kConnectingToHost, connect_tcp(net.address()));
      TlsStream tls = co_await run_timed_step(kVerifyingHost, connect_tls(client, std::move(socket)));
      StreamPtr stream = make_tls_stream(std::move(tls));
      // The read works on *stream, which this coroutine's frame keeps alive until the step ends.
      // The message goes into a variable outside the coroutines so that it can be checked after
      // run.
      received = co_await run_timed_step(kWaitingForHostAuthentication, read_message_with_timeout(*stream));
    };
    co_await (host_side() && controller_side());
  }());
  EXPECT_TRUE(received.has_control());
}

TEST(Tls, CertificateFailuresAreNotBrokenConnections) {
  // openssl_identity writes the same file names on each call, but reads the bytes back before
  // returning, so the cases can share one folder.
  loomview::testing::TempDir dir;
  const std::string san = "subjectAltName=DNS:" + std::string(TLS_SERVER_NAME);
  struct Case {
    const char* name;
    SelfSignedIdentity host;
    std::vector<std::uint8_t> pinned;  // empty: the host's own certificate
    bool connects;
  };
  SelfSignedIdentity ours = generate_self_signed_identity();
  SelfSignedIdentity other = generate_self_signed_identity();
  // The tool-made control case must connect. It shows that the refusals of the other tool-made
  // certificates come from their names or extensions and not from the tool.
  Case cases[] = {
      {"another host's certificate pinned", ours, other.cert_der, false},
      {"tool-made end-entity certificate (control)", openssl_identity(dir.path(), "/CN=x", {san}), {}, true},
      {"certificate for another name", openssl_identity(dir.path(), "/CN=x", {"subjectAltName=DNS:other.local"}),
       {}, false},
      {"name only in the common name", openssl_identity(dir.path(), "/CN=" + std::string(TLS_SERVER_NAME), {}), {},
       false},
      {"certification authority certificate",
       openssl_identity(dir.path(), "/CN=x", {san, "basicConstraints=critical,CA:TRUE"}), {}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // openssl_identity returns an empty identity when the tool fails; stopping here reports that
    // instead of a parse error from the builders.
    ASSERT_FALSE(c.host.cert_der.empty()) << "openssl could not make the certificate";
    Loopback net;
    ServerSeen seen;
    // The server presents the case's own certificate; only the first case pins a different one on
    // the client.
    auto error = handshake(net, server_config_from_identity(c.host),
                           client_config_for_host(c.pinned.empty() ? c.host.cert_der : c.pinned), seen);
    if (c.connects) {
      // The message is evaluated only when the expectation fails, which is when error holds a
      // value to dereference.
      EXPECT_FALSE(error.has_value()) << error->chain();
      continue;
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->is(NetErrorKind::certificate)) << error->chain();
    // A caller may try another route after a broken connection, so a wrong certificate must not
    // look like one.
    EXPECT_FALSE(is_broken_connection(*error)) << error->chain();
    EXPECT_NE(error->chain().find("certificate verify failed"), std::string::npos) << error->chain();
  }
}

TEST(Tls, PeerThatGoesAwayDuringTheHandshakeIsABrokenConnection) {
  SelfSignedIdentity host = generate_self_signed_identity();
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "end of stream");
    Loopback net;
    auto peer = [&]() -> asio::awaitable<void> {
      auto accepted = co_await accept_tcp_connection(net.listener);
      char hello[5];
      // Waiting for the first five bytes of the client's hello makes sure that TCP is connected
      // and the handshake has begun, so the failure falls inside the handshake.
      co_await asio::async_read(accepted.socket, asio::buffer(hello), asio::use_awaitable);
      if (reset) {
        // Linger with a zero timeout makes close send a reset instead of an orderly end.
        accepted.socket.set_option(asio::socket_base::linger(true, 0));
        accepted.socket.close();
      } else {
        // Ends only the sending side, so the client sees an end of stream while this socket stays
        // open.
        accepted.socket.shutdown(tcp::socket::shutdown_send);
        char rest[4096];
        // Reads the rest of the hello, since closing with unread data can send a reset and spoil
        // this case. as_tuple returns an error or cancellation as a value, so the peer does not
        // throw alongside the client.
        co_await accepted.socket.async_read_some(asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
      }
    };
    ClientConfig client = client_config_for_host(host.cert_der);
    try {
      run(net.io, [&]() -> asio::awaitable<void> {
        co_await (peer() && client_once(net.address(), client));
      }());
      FAIL() << "handshake succeeded";
    } catch (const Error& e) {
      EXPECT_TRUE(is_broken_connection(e)) << e.chain();
      // Both ways count as broken, but each must keep its own kind.
      EXPECT_TRUE(e.is(reset ? NetErrorKind::connection_reset : NetErrorKind::unexpected_eof)) << e.chain();
    }
  }
}

TEST(Tls, ConfigurationsRefuseUnusableInput) {
  SelfSignedIdentity a = generate_self_signed_identity();
  SelfSignedIdentity b = generate_self_signed_identity();
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  // In the first case both parts are valid alone and only fail to match; the others fail on a
  // single input.
  const Case cases[] = {
      {"key of another certificate", [&] { server_config_from_identity({a.cert_der, b.key_der}); }},
      {"key that is not PKCS#8", [&] { server_config_from_identity({a.cert_der, {0x30, 0x03, 0x02, 0x01, 0x00}}); }},
      {"certificate that does not parse", [&] { server_config_from_identity({{1, 2, 3}, a.key_der}); }},
      {"empty trust anchor", [&] { client_config_for_host({}); }},
      {"key bytes as trust anchor", [&] { client_config_for_host(a.key_der); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      // Records the failure and goes on with the next case, where FAIL would leave the test.
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(e.is(NetErrorKind::tls)) << e.chain();
      EXPECT_FALSE(e.message().empty());
    }
  }
  // The same identity is accepted when its parts belong together, so the refusals above come from
  // what each case changed.
  EXPECT_NO_THROW(server_config_from_identity(a));
  EXPECT_NO_THROW(client_config_for_host(a.cert_der));
}

}  // namespace
}  // namespace loomview::transport

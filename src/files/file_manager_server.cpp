/*
 * Answers the window's JSON requests over HTTP on the loopback address. start_file_manager_server
 * opens the listener first, because the port becomes part of the origin in the state, and then
 * starts the accept loop on the server's strand. Each connection gets its own strand and a place,
 * carries one request through serve_connection and Exchange, and is closed afterwards. The actions
 * themselves run through run_blocking, away from the network code. The state is shared as const,
 * so connections read it without a lock. Stopping closes the listener and does not interrupt
 * requests being served.
 */
#include "files/file_manager_server.h"

#include "common/blocking.h"
#include "common/connection_places.h"
#include "common/error.h"
#include "common/hex.h"
#include "common/log.h"
#include "common/media_type.h"
#include "common/one_shot.h"
#include "common/random.h"
#include "common/strict_json.h"
#include "files/file_manager_actions.h"
#include "platform/stream_socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/crypto.h>

#include <array>
#include <cstdio>

namespace loomview::files {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Response = http::response<http::string_body>;
using Parser = http::request_parser<http::string_body>;

// Makes a co_await return its error code as the first tuple element instead of throwing, so that
// each caller can choose between an answer and a silent close.
constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);

Response plain(http::status status, std::string text) {
  Response res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text);
  return res;
}

// Without the replace handler dump would throw on invalid bytes, and the client would get no
// answer. Replies of actions are marked no-store because they show the state of one moment.
Response json_reply(http::status status, const nlohmann::json& value, bool no_store) {
  Response res{status, 11};
  res.set(http::field::content_type, "application/json");
  if (no_store) res.set(http::field::cache_control, "no-store");
  // Names from the peer may hold bytes that are not UTF-8; they are written as U+FFFD.
  res.body() = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return res;
}

// Accepts tab and 0x20 to 0x7e. The characters are taken as unsigned so that bytes from 0x80 up
// compare as large values instead of negative ones.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, but needs equal lengths,
// so these are compared first. Only the length can show in the timing, and a token's length is
// fixed.
bool equal_constant_time(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The view points into the request's own storage and is valid only while the parser keeps the
// message.
std::optional<std::string_view> first_field(const Parser::value_type& req, http::field f) {
  auto it = req.find(f);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// The whole answer to one request whose header has been read. The body is read here once the
// request has passed routing and its content type.
class Exchange {
 public:
  // Stream, buffer and parser are held by reference. They live in serve_connection's frame, which
  // waits for answer() to finish.
  Exchange(std::shared_ptr<const FileManagerState> state, beast::tcp_stream& stream, beast::flat_buffer& buffer,
           Parser& parser)
      : state_(std::move(state)), stream_(stream), buffer_(buffer), parser_(parser) {}

  // nullopt: the client went away or stalled; the connection is just closed.
  net::awaitable<std::optional<Response>> answer(bool over_limit) {
    const auto& req = parser_.get();
    std::string_view target(req.target().data(), req.target().size());
    // Cuts the query off before routing, so "/api?x=1" is "/api". Without a '?' find returns npos
    // and the target stays whole.
    target = target.substr(0, target.find('?'));
    if (target != "/api") co_return plain(http::status::not_found, "Not Found");
    if (req.method() != http::verb::post) {
      auto res = plain(http::status::method_not_allowed, "Method Not Allowed");
      res.set(http::field::allow, "POST");
      co_return res;
    }
    auto type = first_field(req, http::field::content_type);
    if (!type || !is_json_content_type(*type)) {
      co_return plain(http::status::unsupported_media_type, "Expected request with `Content-Type: application/json`");
    }
    // The header alone already announced too large a body. This is reported only after path,
    // method and content type, so a wrong path gets its 404 whatever its size.
    if (over_limit) co_return too_large();
    // A request without a body is complete once its header has been read, and there is nothing
    // more to wait for.
    if (!parser_.is_done()) {
      auto [ec, n] = co_await http::async_read(stream_, buffer_, parser_, kAsTuple);
      (void)n;
      if (ec == http::error::body_limit) co_return too_large();
      // These errors mean that the client left or stopped sending, so no one would read an answer.
      // Other faults, such as a malformed chunk, still get a 400.
      if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == net::error::eof ||
          ec == net::error::connection_reset || ec == http::error::partial_message) {
        co_return std::nullopt;
      }
      if (ec) co_return plain(http::status::bad_request, "Failed to buffer the request body: " + ec.message());
    }
    Request request;
    // Two levels keep two faults apart: text that is not JSON is a 400, while sound JSON that
    // makes no request is a 422. "{}" parses but lacks the action, so it is a 422.
    try {
      const JsonValue body = parse_json(parser_.get().body(), JsonParseOptions{kMaxRequestNesting});
      try {
        request = read_file_manager_request(body);
      } catch (const Error& e) {
        co_return plain(http::status::unprocessable_entity,
                        "Failed to deserialize the JSON body into the target type: " + e.message());
      }
    } catch (const Error& e) {
      co_return plain(http::status::bad_request, "Failed to parse the request body as JSON: " + e.message());
    }
    // Comes after the reading and directly before the action. Up to here the request has only been
    // parsed, and none of it has been carried out.
    if (!check_file_manager_headers(first_field(req, http::field::authorization),
                                    first_field(req, http::field::origin), *state_)) {
      co_return json_reply(http::status::unauthorized, {{"error", kFileManagerUnauthorized}}, false);
    }
    // The work owns its request and a reference to the state, so it does not depend on this
    // object's members while it runs elsewhere.
    nlohmann::json value = co_await run_blocking([state = state_, request = std::move(request)]() -> nlohmann::json {
      try {
        return handle_file_manager_action(*state, request);
      } catch (const Error& e) {
        // A refused action is still a 200: the window finds the fault in the "error" member, not
        // in the HTTP status.
        return {{"error", e.message()}};
      } catch (...) {
        // Exceptions of other types get a fixed text, so they end neither the coroutine nor the
        // connection without an answer.
        return {{"error", kFileManagerRequestFailed}};
      }
    });
    co_return json_reply(http::status::ok, value, true);
  }

 private:
  static Response too_large() {
    return plain(http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
  }

  std::shared_ptr<const FileManagerState> state_;
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
};

net::awaitable<void> serve_connection(std::shared_ptr<const FileManagerState> state,
                                      std::chrono::steady_clock::duration deadline,
                                      std::shared_ptr<beast::tcp_stream> connection,
                                      std::unique_ptr<ConnectionPlaces::Place> place) {
  beast::tcp_stream& stream = *connection;
  beast::flat_buffer buffer;
  Parser parser;
  // Must be set before the header is read, since a Content-Length above the limit is already
  // reported there.
  parser.body_limit(kFileManagerBodyLimit);
  // One deadline for the whole request: a stalled client holds no handler past it.
  stream.expires_after(deadline);
  auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kAsTuple);
  (void)n;
  // The place stops counting as waiting for a head as soon as that wait is over, whether it
  // succeeded or not, and before the body or the action takes its time.
  place->awaiting_head(false);
  const bool over_limit = ec == http::error::body_limit;
  std::optional<Response> res;
  if (!ec || over_limit) {
    Exchange exchange(state, stream, buffer, parser);
    res = co_await exchange.answer(over_limit);
  } else if (ec.category() == beast::error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
             ec != http::error::partial_message) {
    // Reached for faults in the HTTP text itself. end_of_stream and partial_message belong to the
    // same error category but mean that the client left, so they are excluded and get no answer,
    // as do timeouts and socket errors.
    res = plain(http::status::bad_request, "Bad Request");
  }
  if (res) {
    res->keep_alive(false);
    // Sets Content-Length from the finished body, so it has to follow the last change to the
    // response.
    res->prepare_payload();
    // The action may have used up the first deadline, so the write gets a fresh one; otherwise a
    // slow action's reply would time out at once.
    stream.expires_after(deadline);
    auto [wec, wn] = co_await http::async_write(stream, *res, kAsTuple);
    (void)wec;
    (void)wn;
  }
  place.reset();  // given back before the peer can see the close
  beast::error_code ignored;
  // Ends the sending side first, so the peer sees the end of the stream after the response. Errors
  // do not matter here: the peer may already be gone.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

class Server final : public FileManagerServer, public std::enable_shared_from_this<Server> {
 public:
  Server(net::any_io_executor executor, FileManagerServerOptions options)
      : executor_(std::move(executor)),
        strand_(net::make_strand(executor_)),
        acceptor_(strand_),
        options_(options),
        places_(options.max_connections) {}

  ~Server() override { stop(); }

  void listen() {
    // Close-on-exec from the start: a window started meanwhile must not hold the port open.
    platform::OwnedFd fd;
    try {
      fd = platform::open_tcp_v4_socket();
    } catch (const Error& e) {
      throw Error("Cannot open the file manager's listener: " + e.message());
    }
    beast::error_code ec;
    // Until release() is called fd still owns the descriptor, so a failed assign closes it on the
    // way out. Releasing earlier would leak it, and not releasing would close it twice.
    acceptor_.assign(tcp::v4(), fd.get(), ec);
    if (ec) throw Error("Cannot open the file manager's listener: " + ec.message());
    fd.release();  // the acceptor's now
    acceptor_.bind(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0), ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) throw Error("Cannot open the file manager's listener: " + ec.message());
    port_ = acceptor_.local_endpoint().port();
  }

  // Needs listen() to have succeeded, and a shared_ptr that owns the server, because
  // shared_from_this is used below.
  void start(FileManagerState state) {
    state_ = std::make_shared<const FileManagerState>(std::move(state));
    // The token stands behind '#': browsers keep the fragment to themselves and do not send it
    // with a page request.
    session_url_ = state_->origin + "/#" + state_->token;
    // The loop holds a reference to the server until it ends. done_ is copied into the handler
    // because the server may be gone when it runs, and it fires even if the loop ended with an
    // exception.
    net::co_spawn(strand_, accept_loop(shared_from_this()), [done = done_](std::exception_ptr) { done.fire(); });
  }

  const std::string& session_url() const override { return session_url_; }
  std::uint16_t port() const override { return port_; }

  void stop() override {
    // Only the first call does the work. Repeated calls are normal: the handle's destructor and
    // the server's own both come here.
    if (stopping_.exchange(true)) return;
    // The acceptor belongs to its strand; closing it there ends the accept loop.
    net::post(strand_, [self = weak_from_this(), acceptor = &acceptor_] {
      // When stop() runs from the destructor the weak pointer has already expired. The lock then
      // fails, and the pointer to the acceptor is not touched.
      if (auto s = self.lock()) {
        beast::error_code ignored;
        acceptor->close(ignored);
      }
    });
  }

  // Tells that the accept loop has ended; connections accepted before may still be at work.
  bool wait_stopped(std::chrono::steady_clock::duration limit) override { return done_.wait_for(limit); }

 private:
  static net::awaitable<void> accept_loop(std::shared_ptr<Server> self) {
    for (;;) {
      if (self->stopping_) break;
      // Waits only until a connection is ready. accept_connection then takes it, so the descriptor
      // is created by the platform's own call.
      auto [ec] = co_await self->acceptor_.async_wait(tcp::acceptor::wait_read, kAsTuple);
      // stopping_ is tested again because stop() may have been called during the wait.
      if (ec || self->stopping_ || !self->acceptor_.is_open()) break;
      platform::OwnedFd fd = platform::accept_connection(self->acceptor_.native_handle());
      if (!fd) continue;  // the client went away, or no descriptor is free right now
      // A strand per connection keeps its handlers in sequence without making connections wait for
      // each other or for the accept loop.
      tcp::socket socket(net::make_strand(self->executor_));
      beast::error_code aec;
      // As with the listener, fd keeps the descriptor until the assign has succeeded, so the
      // continue below closes it.
      socket.assign(tcp::v4(), fd.get(), aec);
      if (aec) continue;
      fd.release();  // the socket's now
      auto connection = std::make_shared<beast::tcp_stream>(std::move(socket));
      // Shed for a newer one: its wait for the head ends, and with it the connection.
      auto place = self->places_.take([connection] {
        net::post(connection->get_executor(), [connection] { connection->cancel(); });
      });
      // No place was given, so the connection is closed without an HTTP answer and the loop goes
      // on accepting.
      if (!place) {
        beast::error_code ignored;
        connection->socket().close(ignored);
        continue;
      }
      net::co_spawn(connection->get_executor(),
                    serve_connection(self->state_, self->options_.request_deadline, connection, std::move(place)),
                    net::detached);
    }
    // The loop can also end through a failed wait, with no stop() before it; the port is given up
    // in that case too.
    beast::error_code ignored;
    self->acceptor_.close(ignored);
  }

  // Members are built in this order: the strand from the executor, the acceptor from the strand.
  // Moving one above its source would build it from an unconstructed member.
  net::any_io_executor executor_;
  net::strand<net::any_io_executor> strand_;
  tcp::acceptor acceptor_;
  FileManagerServerOptions options_;
  ConnectionPlaces places_;
  std::shared_ptr<const FileManagerState> state_;
  std::string session_url_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  OneShot done_;
};

// The server's own reference keeps it alive while the accept loop runs; callers hold this wrapper,
// whose end stops the server.
class ServerHandle final : public FileManagerServer {
 public:
  explicit ServerHandle(std::shared_ptr<Server> server) : server_(std::move(server)) {}
  // Only requests the stop and does not wait for it; a caller that must know the port is closed
  // uses wait_stopped first.
  ~ServerHandle() override { server_->stop(); }
  const std::string& session_url() const override { return server_->session_url(); }
  std::uint16_t port() const override { return server_->port(); }
  void stop() override { server_->stop(); }
  bool wait_stopped(std::chrono::steady_clock::duration limit) override { return server_->wait_stopped(limit); }

 private:
  std::shared_ptr<Server> server_;
};

}  // namespace

// The token is required, while the origin is checked only if the header was sent; a wrong or empty
// Origin is refused although the token is right.
bool check_file_manager_headers(std::optional<std::string_view> authorization, std::optional<std::string_view> origin,
                                const FileManagerState& state) {
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization || !visible_ascii(*authorization)) return false;
  // The scheme is matched exactly, with one space: "bearer " in lower case is refused.
  if (!authorization->starts_with(kBearer)) return false;
  bool ok = equal_constant_time(authorization->substr(kBearer.size()), state.token);
  if (origin) ok = ok && visible_ascii(*origin) && *origin == state.origin;
  return ok;
}

std::string make_file_manager_token() {
  // 32 random bytes become 64 hexadecimal digits. If they cannot be drawn, the start fails instead
  // of going on with the zeros of the initializer.
  std::array<unsigned char, 32> bytes{};
  fill_random(bytes, "Cannot draw a random token");
  return to_hex(bytes);
}

FileManagerServerPtr start_file_manager_server(boost::asio::any_io_executor executor,
                                               std::filesystem::path default_folder,
                                               WorkerFileSessionPtr file_session, FileManagerServerOptions options) {
  auto server = std::make_shared<Server>(std::move(executor), options);
  server->listen();
  FileManagerState state;
  state.origin = "http://127.0.0.1:" + std::to_string(server->port());
  state.token = make_file_manager_token();
  state.default_folder = std::move(default_folder);
  state.file_session = std::move(file_session);
  server->start(std::move(state));
  // The caller gets the handle, not the server. The accept loop's reference keeps the server
  // alive, so only the end of the handle, or its stop(), shuts it down.
  return std::make_shared<ServerHandle>(std::move(server));
}

}  // namespace loomview::files

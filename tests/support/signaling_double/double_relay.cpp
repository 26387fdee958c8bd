/*
 * Joins two WebSocket connections into one relay session and copies binary messages between them.
 * Each upgrade runs serve: it applies the chosen fault, checks the credentials, accepts the
 * WebSocket, waits for the other side and then pumps its own messages across, so a paired session
 * has two pumps running. Sessions come from a test control or, on first use, from the lookup of
 * connection parties. The session object is shared by both coroutines and the map; its fields have
 * no lock and rely on all of this running on one thread.
 */
#include "tests/support/signaling_double/double_relay.h"

#include "common/one_shot.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace loomview::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::use_awaitable;
using asio::ip::tcp;
using Json = nlohmann::ordered_json;
using Ws = websocket::stream<asio::ssl::stream<tcp::socket>>;

// The largest message a side may send: 65536 bytes pass, and one byte more makes the read fail,
// which ends the session.
constexpr std::size_t kMessageMax = 65536;

// The two fields follow each other: joined is set before the upgrade is answered, ws only once the
// connection is ready to be written to by the other side.
struct Side {
  std::shared_ptr<Ws> ws;
  bool joined = false;
  int delay_ms = 0;
};

// Both arrays are indexed by role_index, so 1 - role is always the other side. Once cut is true,
// no further message is forwarded.
struct RelaySession {
  std::string tokens[2];  // controller, host
  Side sides[2];
  OneShot paired;
  bool close_mid = false;
  bool cut = false;
};

// Returns -1 for anything else; callers must test for it before using the result as an index.
int role_index(std::string_view role) {
  if (role == "controller") return 0;
  if (role == "host") return 1;
  return -1;
}

const char* role_name(int index) { return index == 0 ? "controller" : "host"; }

std::string random_session_id() {
  static std::mt19937_64 generator{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 32; ++i) id += digits[generator() % 16];
  return id;
}

// Closes the TCP socket with neither a WebSocket close nor a TLS shutdown. A read pending on it
// then completes with an error, which is how the pump of that side learns of the end. A side that
// has not connected, or is closed already, is no problem.
void cut(Side& side) {
  if (!side.ws) return;
  boost::system::error_code ignored;
  beast::get_lowest_layer(*side.ws).close(ignored);
}

class Relay final : public DoubleRelay {
 public:
  Relay(asio::io_context& io, std::function<void(RecordedRequest)> record, RelayPartiesLookup parties)
      : io_(io), record_(std::move(record)), parties_(std::move(parties)) {}

  // The tunnel path is not answered here, because an upgrade needs the stream itself and goes
  // through serve.
  std::optional<DoubleReply> api(const DoubleRequest&) override { return std::nullopt; }

  std::optional<DoubleReply> control(const DoubleRequest& request) override {
    if (request.path == "/__double/relay-cut" && request.method == "POST") return cut_running();
    if (request.path != "/__double/relay-session") return std::nullopt;
    // The type checks come after the presence checks, since reading a missing key of a const JSON
    // object is not allowed. The tokens are taken as given.
    if (request.method != "POST" || !request.body.is_object() || !request.body.contains("controller") ||
        !request.body.contains("host") || !request.body["controller"].is_string() || !request.body["host"].is_string()) {
      return DoubleReply{400, "relay-session takes {\"controller\":TOKEN,\"host\":TOKEN}"};
    }
    auto session = std::make_shared<RelaySession>();
    session->tokens[0] = request.body["controller"].get<std::string>();
    session->tokens[1] = request.body["host"].get<std::string>();
    const std::string id = random_session_id();
    {
      std::lock_guard lock(mutex_);
      sessions_[id] = session;
    }
    return DoubleReply{200, Json{{"sessionId", id}}.dump()};
  }

  bool knows_session(const std::string&) const override { return false; }

  asio::awaitable<void> serve(asio::ssl::stream<tcp::socket> stream, http::request<http::string_body> request,
                              std::optional<DoubleFault> fault) override {
    const std::string name = fault ? fault->fault : "";
    // Keeps reading and dropping bytes without an answer, so the connection stays open until the
    // client gives up.
    if (name == "silence") {
      char scratch[256];
      for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(use_awaitable));
        (void)n;
        if (ec) co_return;
      }
    }
    const int delay = name == "delay" ? fault->ms : 0;
    // The wait comes before the checks, so refusals are delayed as well.
    if (delay > 0) co_await sleep(delay);

    const std::string token(request["X-Device-Token"]);
    const std::string session_id(request["X-Session-ID"]);
    const int role = role_index(request["X-Session-Role"]);
    if (!websocket::is_upgrade(request)) {
      co_await refuse(stream, http::status::bad_request, "Expected a WebSocket upgrade");
      co_return;
    }
    if (token.empty() || session_id.empty() || role < 0) {
      co_await refuse(stream, http::status::unauthorized, "Missing relay credentials");
      co_return;
    }
    // The role has been checked by now, so it can index the session's arrays below.
    std::shared_ptr<RelaySession> session = find_session(session_id);
    if (!session) {
      co_await refuse(stream, http::status::unauthorized, "Unknown relay session");
      co_return;
    }
    if (session->tokens[role] != token) {
      co_await refuse(stream, http::status::forbidden, "Not a party to this session");
      co_return;
    }
    if (session->sides[role].joined) {
      co_await refuse(stream, http::status::forbidden, "This side has joined already");
      co_return;
    }
    // Set before the handshake suspends this coroutine, so a second upgrade for the same role that
    // arrives meanwhile is refused.
    session->sides[role].joined = true;

    // The stream moves to shared ownership because the other side's pump writes to it. It must not
    // be used directly after this.
    auto ws = std::make_shared<Ws>(std::move(stream));
    ws->read_message_max(kMessageMax);
    // Sends each message as a single frame instead of splitting it.
    ws->auto_fragment(false);
    auto [accept_ec] = co_await ws->async_accept(request, asio::as_tuple(use_awaitable));
    if (accept_ec) co_return;

    // These faults are written before the socket is put into the session. The other side's pump
    // cannot see it yet, so two writes never overlap on it, which Beast does not permit.
    if (name == "ping") {
      co_await ws->async_ping({}, asio::as_tuple(use_awaitable));
    } else if (name == "text") {
      ws->text(true);
      co_await ws->async_write(asio::buffer(std::string("not binary")), asio::as_tuple(use_awaitable));
    } else if (name == "oversize") {
      ws->binary(true);
      const std::vector<char> big(kMessageMax + 1, 'x');
      co_await ws->async_write(asio::buffer(big), asio::as_tuple(use_awaitable));
    } else if (name == "close-mid") {
      session->close_mid = true;
    }
    // Undoes the text mode of the "text" fault; relayed messages must go out as binary.
    ws->binary(true);

    Side& mine = session->sides[role];
    mine.ws = ws;
    mine.delay_ms = delay;
    // The first side finds no partner and waits; the second finds the first one's socket and
    // releases both. Neither pump starts before both sockets are set.
    if (session->sides[1 - role].ws) session->paired.fire();
    co_await session->paired.async_wait();
    co_await pump(session, role, session_id);
  }

 private:
  // A session of the control, else a connection session that may be relayed (made on its first
  // upgrade and kept from then on).
  std::shared_ptr<RelaySession> find_session(const std::string& id) {
    {
      std::lock_guard lock(mutex_);
      auto it = sessions_.find(id);
      if (it != sessions_.end()) return it->second;
    }
    // Called with the mutex released, as the lookup may take locks of its own. A failed lookup is
    // not remembered, so a later upgrade asks again.
    const auto parties = parties_ ? parties_(id) : std::nullopt;
    if (!parties) return nullptr;
    auto made = std::make_shared<RelaySession>();
    made->tokens[0] = parties->controller_token;
    made->tokens[1] = parties->host_token;
    std::lock_guard lock(mutex_);
    // If an entry for this ID was added in the meantime, emplace keeps it and returns it, so both
    // sides end up with the same session object.
    return sessions_.emplace(id, made).first->second;
  }

  // Runs on the double's one thread, like every pump, so the sides can be closed here.
  DoubleReply cut_running() {
    int count = 0;
    std::lock_guard lock(mutex_);
    for (auto& [id, session] : sessions_) {
      // Sessions already cut, or with only one side connected, are neither touched nor counted.
      // With one full session, one half-joined and one cut earlier, the reply is {"cut":1}.
      if (session->cut || !session->sides[0].ws || !session->sides[1].ws) continue;
      session->cut = true;
      cut(session->sides[0]);
      cut(session->sides[1]);
      ++count;
    }
    return DoubleReply{200, Json{{"cut", count}}.dump()};
  }

  asio::awaitable<void> sleep(int ms) {
    asio::steady_timer timer(io_, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::as_tuple(use_awaitable));
  }

  // Takes the text by value, because a coroutine's reference parameter could dangle across the
  // suspension. The socket is closed once the write ends, whether it succeeded or not.
  template <typename Stream>
  asio::awaitable<void> refuse(Stream& stream, http::status status, std::string text) {
    http::response<http::string_body> response{status, 11};
    response.set(http::field::connection, "close");
    response.body() = std::move(text);
    response.prepare_payload();
    co_await http::async_write(stream, response, asio::as_tuple(use_awaitable));
    boost::system::error_code ignored;
    stream.lowest_layer().close(ignored);
  }

  // Reads what this side sends and writes it to the other side, in order.
  asio::awaitable<void> pump(std::shared_ptr<RelaySession> session, int role, std::string session_id) {
    Side& from = session->sides[role];
    Side& to = session->sides[1 - role];
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await from.ws->async_read(buffer, asio::as_tuple(use_awaitable));
      // The flag is tested again after the wait, so a message that arrives as the session is being
      // cut is neither recorded nor forwarded.
      if (ec || session->cut) break;
      if (!from.ws->got_binary()) break;
      RecordedRequest r;
      r.method = "BINARY";
      r.target = std::string(kDoubleTunnelPath);
      r.header_lines = {std::string("X-Session-Role: ") + role_name(role), "X-Session-ID: " + session_id};
      r.message_bytes = n;
      // Recorded before the delay and the write, so a message counts as sent even when it never
      // reaches the other side.
      record_(std::move(r));
      // The next read starts only after this wait and the write. With a delay of 100 ms, three
      // messages sent at once arrive after about 100, 200 and 300 ms, still in order.
      if (from.delay_ms > 0) co_await sleep(from.delay_ms);
      auto [write_ec, written] = co_await to.ws->async_write(buffer.data(), asio::as_tuple(use_awaitable));
      (void)written;
      // Empties the buffer; otherwise the next message would be appended to this one and both sent
      // again.
      buffer.consume(buffer.size());
      if (write_ec) break;
      // The flag belongs to the session, so the first message from either side triggers it, after
      // that message has been delivered.
      if (session->close_mid) {
        session->cut = true;
        break;
      }
    }
    // One side ending ends the other.
    session->cut = true;
    // Closing both sockets makes the other pump's pending read or write fail, so it ends too. It
    // then runs these same lines, and closing again does nothing.
    cut(from);
    cut(to);
  }

  asio::io_context& io_;
  std::function<void(RecordedRequest)> record_;
  RelayPartiesLookup parties_;
  // Guards the map alone, not the contents of the sessions in it.
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<RelaySession>> sessions_;
};

}  // namespace

std::unique_ptr<DoubleRelay> make_double_relay(asio::io_context& io, std::function<void(RecordedRequest)> record,
                                               RelayPartiesLookup parties) {
  return std::make_unique<Relay>(io, std::move(record), std::move(parties));
}

}  // namespace loomview::testing

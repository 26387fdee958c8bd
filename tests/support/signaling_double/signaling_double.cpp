/*
 * Runs a small HTTP or HTTPS server on one background thread, answering one request per
 * connection. The accept loop starts a coroutine for each socket; serve_stream reads the request
 * and sends it to the controls, the relay, a planned fault or the normal checks in handle, which
 * asks the extensions before the built-in routes. Recorded requests, faults, notice and added
 * sessions are shared with the caller's thread under one mutex, while extensions lock for
 * themselves. With a state file, the extensions' state is saved before a handled answer is
 * written, and read back in the constructor before the thread starts.
 */
#include "tests/support/signaling_double/signaling_double.h"

#include "common/web_url.h"
#include "tests/support/signaling_double/double_accounts.h"
#include "tests/support/signaling_double/double_body.h"
#include "tests/support/signaling_double/double_connections.h"
#include "tests/support/signaling_double/double_relay.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace loomview::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using Json = nlohmann::ordered_json;

constexpr std::size_t kReplyLimit = 65536;

// What a handler answers; the writer adds the length and closes the connection afterwards.
struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::string> extra_headers;
};

Answer text_answer(int status, std::string body) { return {status, std::move(body), {}}; }
Answer json_answer(const Json& value) { return {200, value.dump(), {}}; }

struct Call {
  const http::request<http::string_body>& request;
  std::string path;
  FormPairs query;
  Json body;  // null for an empty body
};

struct Route {
  std::string method;
  std::string path;
  // Every key the body must have, with its type; none for a GET, which must come without a body.
  std::vector<BodyField> body;
  std::function<Answer(const Call&)> handle;
};

bool is_device_token(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Exactly the route's keys, each of its type, in ascending byte order as the client writes them.
bool body_fits(const Json& body, const std::vector<BodyField>& fields) {
  // Equal sizes, strictly rising keys and a match for each key together mean that no field is
  // missing or repeated. Json is the ordered kind here, which keeps the keys as sent:
  // {"b":1,"a":2} fails at "a", because "b" < "a" is false. A sorting type would hide the wrong
  // order.
  if (!body.is_object() || body.size() != fields.size()) return false;
  std::string previous;
  bool first = true;
  for (const auto& item : body.items()) {
    const std::string key = item.key();
    if (!first && !(previous < key)) return false;
    first = false;
    previous = key;
    const auto it = std::find_if(fields.begin(), fields.end(), [&](const BodyField& f) { return f.name == key; });
    if (it == fields.end() || !has_body_type(item.value(), it->type)) return false;
  }
  return true;
}

std::string reason_of(int status) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return reason.empty() ? "Status" : std::string(reason);
}

std::string response_head(int status, std::size_t length, const std::vector<std::string>& extra) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
  out += "content-type: application/json\r\n";
  for (const auto& h : extra) out += h + "\r\n";
  if (status != 204 && status != 304 && !(status >= 100 && status < 200)) {
    out += "content-length: " + std::to_string(length) + "\r\n";
  }
  out += "connection: close\r\n\r\n";
  return out;
}

}  // namespace

DoubleFault parse_fault_option(const std::string& text) {
  DoubleFault f;
  const auto colon = text.find(':');
  // With "status:409:Busy" the name is "status" and arg is "409:Busy"; the second colon then
  // splits it into status 409 and body "Busy". Later colons stay in the body.
  f.fault = text.substr(0, colon);
  const std::string arg = colon == std::string::npos ? "" : text.substr(colon + 1);
  if (f.fault == "delay" || f.fault == "slow-body") {
    f.ms = arg.empty() ? 0 : std::stoi(arg);
  } else if (f.fault == "status") {
    const auto second = arg.find(':');
    f.status = std::stoi(arg.substr(0, second));
    f.body = second == std::string::npos ? "" : arg.substr(second + 1);
  } else if (f.fault == "oversize" || f.fault == "non-utf8") {
    if (!arg.empty()) f.status = std::stoi(arg);
  } else if (!arg.empty()) {
    throw std::invalid_argument("fault " + f.fault + " takes no argument");
  }
  // A fault added to serve_stream must be listed here too, or it is refused. "text" and "ping"
  // have no branch in serve_stream, so off the tunnel path they close the connection with no
  // reply.
  static const std::set<std::string> kKnown = {"drop",   "silence",   "delay",     "5xx",      "malformed", "oversize",
                                               "status", "slow-body", "close-mid", "non-utf8", "none",
                                               "huge-head", "cut-head",
                                               "text",   "ping"};
  if (!kKnown.count(f.fault)) throw std::invalid_argument("unknown fault " + f.fault);
  return f;
}

struct SignalingDouble::Impl {
  DoubleOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  std::thread thread;

  // The coroutines share the one thread that runs io, so this lock is there for callers of the
  // public methods on other threads. It is not held across a co_await.
  mutable std::mutex mutex;
  // Guarded by mutex.
  std::vector<RecordedRequest> recorded;
  std::vector<DoubleFault> faults;
  // JSON text that is pasted into replies as it stands, so it has to be valid JSON.
  std::string notice = "{}";
  bool refuse = false;
  std::set<std::string> sessions;

  std::vector<Route> routes;
  // Accounts, devices and whatever else other files add; each has its own lock.
  std::vector<std::unique_ptr<DoubleExtension>> extensions;
  DoubleRelay* relay = nullptr;  // one of extensions

  explicit Impl(DoubleOptions o) : options(std::move(o)) {
    if (options.tls) {
      tls.emplace(asio::ssl::context::tls_server);
      tls->use_certificate_chain_file(options.tls->cert.string());
      tls->use_private_key_file(options.tls->key.string(), asio::ssl::context::pem);
    }
    // Listening starts before the extensions are built: with port 0 the system picks the port at
    // bind, and origin() reads it from the acceptor. A failure here throws on the caller's thread.
    const tcp::endpoint at(asio::ip::make_address(options.bind), options.port);
    acceptor.open(at.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen();
    add_routes();
    auto accounts = make_double_accounts([this] { return origin(); }, options.otp);
    // This reference and the raw pointers below stay good after the moves, since moving a
    // unique_ptr leaves the object where it is.
    const DoubleDirectory& directory = *accounts;
    extensions.push_back(std::move(accounts));
    // Sessions offer the relay only with TLS, because serve_stream answers 400 on the tunnel path
    // of a plain connection.
    auto connections = make_double_connections(directory, {options.request_timeout, tls && !options.no_relay});
    DoubleConnections* pairing = connections.get();
    extensions.push_back(std::move(connections));
    auto tunnel = make_double_relay(
        io,
        [this](RecordedRequest r) {
          std::lock_guard lock(mutex);
          recorded.push_back(std::move(r));
        },
        [pairing](const std::string& id) { return pairing->relay_parties(id); });
    relay = tunnel.get();
    extensions.push_back(std::move(tunnel));
    // Restoring comes after all extensions exist, as the file holds one entry for each, and before
    // the thread starts, so no request sees half-read state. It can throw, and a joinable
    // std::thread member would then end the process.
    restore_state();
    asio::co_spawn(io, accept_loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  ~Impl() {
    // The acceptor is not made for use from two threads, so it is closed on the io thread.
    // Stopping io drops connections still held by silence or a delay, and the join makes sure that
    // no coroutine runs while members are destroyed.
    asio::post(io, [this] {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      io.stop();
    });
    thread.join();
  }

  std::string origin() const {
    const auto address = acceptor.local_endpoint().address();
    // An IPv6 address such as ::1 needs brackets, or its colons would run into the port.
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(acceptor.local_endpoint().port());
  }

  void add_routes() {
    routes.push_back({"GET", "/api/client/update", {}, [this](const Call&) {
                        std::lock_guard lock(mutex);
                        return Answer{200, notice, {}};
                      }});
  }

  awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
      // Small writes leave at once, as a real server's do: with Nagle a relayed small message (a
      // file chunk's acknowledgement) waited for the client's delayed ACK, some 40 ms each.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      if (tls) {
        asio::co_spawn(io, serve_tls(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(io, serve(std::move(socket)), asio::detached);
      }
    }
  }

  awaitable<void> serve_tls(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    // as_tuple hands back errors as values instead of throwing. A failed handshake just closes the
    // connection and leaves no record.
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(use_awaitable));
    if (ec) co_return;
    co_await serve_stream(stream, peer_of(stream.next_layer()));
  }

  awaitable<void> serve(tcp::socket socket) { co_await serve_stream(socket, peer_of(socket)); }

  static std::string peer_of(const tcp::socket& socket) {
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    return ec ? std::string() : peer.address().to_string();
  }

  template <typename Stream>
  awaitable<void> serve_stream(Stream& stream, const std::string& peer) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // 1 << 20 is 1048576 bytes. A longer body fails the read, and the connection closes without a
    // reply or a record.
    parser.body_limit(1 << 20);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
    (void)n;
    if (ec) co_return;
    const auto& request = parser.get();
    const std::string target(request.target());
    const std::string path = target.substr(0, target.find('?'));

    // Controls come before recording and fault lookup, so a fault on "*" cannot block the request
    // that clears it, nor can a control use up a fault's count.
    if (path.rfind("/__double/", 0) == 0) {
      const Answer answer = control(request, path);
      save_state();
      co_await write_answer(stream, answer);
      co_return;
    }
    // Recorded ahead of the fault, so a dropped request still shows up in the list.
    record(request);
    const std::optional<DoubleFault> fault = take_fault(path);
    if (path == kDoubleTunnelPath) {
      // Both stream types instantiate this template, and if constexpr keeps the relay call out of
      // the plain one. The relay takes over the stream and the request, so neither may be used
      // afterwards, and it gets the request without the checks in handle.
      if constexpr (std::is_same_v<Stream, asio::ssl::stream<tcp::socket>>) {
        co_await relay->serve(std::move(stream), parser.release(), fault);
      } else {
        co_await write_answer(stream, text_answer(400, "The relay needs TLS"));
      }
      co_return;
    }
    if (!fault) {
      co_await write_answer(stream, handled(request, target, path, peer));
      co_return;
    }
    const std::string& name = fault->fault;
    // From here on only delay runs the request; the other faults leave the state as it was.
    // Returning destroys the stream and so closes the connection.
    if (name == "drop") co_return;
    if (name == "silence") {
      // Keep the connection open and answer nothing until the client gives up.
      char scratch[256];
      for (;;) {
        auto [read_ec, got] = co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(use_awaitable));
        (void)got;
        if (read_ec) co_return;
      }
    }
    if (name == "delay") {
      // The wait comes first, so the request takes effect only once it is over.
      co_await sleep(fault->ms);
      co_await write_answer(stream, handled(request, target, path, peer));
    } else if (name == "5xx") {
      co_await write_answer(stream, text_answer(500, "Internal double error"));
    } else if (name == "malformed") {
      co_await write_answer(stream, text_answer(200, "{\"complete\": tru"));
    } else if (name == "oversize") {
      co_await write_answer(stream, text_answer(fault->status ? fault->status : 200, std::string(kReplyLimit + 1, 'x')));
    } else if (name == "status") {
      Answer a = text_answer(fault->status, fault->body);
      if (fault->status >= 300 && fault->status < 400) a.extra_headers.push_back("location: /api/moved");
      co_await write_answer(stream, a);
    } else if (name == "huge-head") {
      Answer a = text_answer(200, "{}");
      a.extra_headers.push_back("x-padding: " + std::string(2 * 1024 * 1024, 'p'));
      co_await write_answer(stream, a);
    } else if (name == "cut-head") {
      // No blank line ends the head, so the client meets the end of the connection inside it.
      const std::string start = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n";
      co_await asio::async_write(stream, asio::buffer(start), asio::as_tuple(use_awaitable));
    } else if (name == "non-utf8") {
      co_await write_answer(stream, text_answer(fault->status ? fault->status : 400, "bad \xff\xfe bytes"));
    } else if (name == "slow-body" || name == "close-mid") {
      // The head promises 100 bytes and 10 go out at once. close-mid stops there; slow-body sends
      // the other 90 after its wait, which is 60000 ms when none is given.
      const std::string body(100, '{');
      const std::string start = response_head(200, body.size(), {}) + body.substr(0, 10);
      auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(start), asio::as_tuple(use_awaitable));
      (void)written;
      if (write_ec || name == "close-mid") co_return;
      co_await sleep(fault->ms > 0 ? fault->ms : 60000);
      co_await asio::async_write(stream, asio::buffer(body.substr(10)), asio::as_tuple(use_awaitable));
    }
  }

  // The answer, with the state it leaves saved before the client can see it.
  Answer handled(const http::request<http::string_body>& request, const std::string& target, const std::string& path,
                 const std::string& peer) {
    Answer answer = handle(request, target, path, peer);
    save_state();
    return answer;
  }

  // Written to a new file and renamed over the old one, so a kill leaves one whole state or the other.
  void save_state() {
    if (!options.state_file) return;
    // Entries go by position, in the order the constructor adds the extensions. Reordering them
    // there would hand an extension the state of another on the next start.
    Json all = Json::array();
    for (const auto& e : extensions) all.push_back(e->saved_state());
    const std::filesystem::path& file = *options.state_file;
    // Kept in the same directory, since a rename replaces the old file in one step only within a
    // file system.
    std::filesystem::path temporary = file;
    temporary += ".new";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << all.dump();
      // A failed write must stop here, or the rename would put a broken file over the whole one.
      // The block closes the stream before the rename.
      if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
    }
    std::filesystem::rename(temporary, file);
  }

  void restore_state() {
    if (!options.state_file || !std::filesystem::exists(*options.state_file)) return;
    std::ifstream in(*options.state_file, std::ios::binary);
    // With exceptions off, broken text parses to a discarded value, which is not an array and so
    // meets the same error.
    const Json all = Json::parse(in, nullptr, false);
    if (!all.is_array() || all.size() != extensions.size()) {
      throw std::runtime_error("unreadable state file " + options.state_file->string());
    }
    for (std::size_t i = 0; i < extensions.size(); ++i) extensions[i]->restore_state(all[i]);
  }

  awaitable<void> sleep(int ms) {
    asio::steady_timer timer(io, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::as_tuple(use_awaitable));
  }

  template <typename Stream>
  awaitable<void> write_answer(Stream& stream, const Answer& answer) {
    const std::string bytes =
        response_head(answer.status, answer.body.size(), answer.extra_headers) + (answer.status == 204 ? "" : answer.body);
    co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(use_awaitable));
  }

  void record(const http::request<http::string_body>& request) {
    RecordedRequest r;
    r.method = std::string(request.method_string());
    r.target = std::string(request.target());
    for (const auto& field : request) {
      r.header_lines.push_back(std::string(field.name_string()) + ": " + std::string(field.value()));
    }
    r.body = request.body();
    std::lock_guard lock(mutex);
    recorded.push_back(std::move(r));
  }

  std::optional<DoubleFault> take_fault(const std::string& path) {
    std::lock_guard lock(mutex);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->path != "*" && it->path != path) continue;
      // The oldest match wins. With a count of 2 the first hit leaves 1, and the second reaches 0
      // and erases the fault; a count of 0 still fires once. The copy is made first because erase
      // destroys the entry.
      DoubleFault f = *it;
      if (it->count && --*it->count <= 0) faults.erase(it);
      return f;
    }
    return std::nullopt;
  }

  // The caller holds mutex, which cannot be locked twice, so this must not lock it. An extension
  // must not record a message from knows_session either, as that callback locks the same mutex.
  bool session_known(const std::string& session) const {
    if (sessions.count(session)) return true;
    for (const auto& e : extensions) {
      if (e->knows_session(session)) return true;
    }
    return false;
  }

  DoubleRequest extension_request(const http::request<http::string_body>& request, const std::string& path,
                                  FormPairs query, Json body, const std::string& peer) {
    DoubleRequest r;
    r.method = std::string(request.method_string());
    r.path = path;
    r.query = std::move(query);
    // Tells a missing body from the JSON text null, since both leave body null.
    r.body_empty = request.body().empty();
    r.body = std::move(body);
    r.device_token = std::string(request["X-Device-Token"]);
    const std::string authorization(request[http::field::authorization]);
    if (authorization.rfind("Bearer ", 0) == 0) r.bearer = authorization.substr(7);
    r.platform = std::string(request["X-Zelvan-Platform"]);
    r.peer_ip = peer;
    return r;
  }

  Answer handle(const http::request<http::string_body>& request, const std::string& target, const std::string& path,
                const std::string& peer) {
    // The first failed check decides the answer, so with refusal switched on a bad device token
    // still gets 400 and not 426.
    if (path.rfind("/api/", 0) != 0) return text_answer(404, "Not found");
    const std::string device_token(request["X-Device-Token"]);
    if (!is_device_token(device_token)) return text_answer(400, "Missing or invalid device token");

    const auto question = target.find('?');
    const FormPairs query = question == std::string::npos ? FormPairs{} : parse_form_pairs(target.substr(question + 1));
    for (const auto& [name, value] : query) {
      if (name == "token" && value != device_token) return text_answer(403, "Token does not match the device");
    }
    Json body;
    if (!request.body().empty()) {
      body = Json::parse(request.body(), nullptr, false);
      if (body.is_discarded()) return text_answer(400, "Request body is not JSON");
      if (body.is_object() && body.contains("token") &&
          (!body["token"].is_string() || body["token"].get<std::string>() != device_token)) {
        return text_answer(403, "Token does not match the device");
      }
    }
    const auto authorization = request.find(http::field::authorization);
    if (authorization != request.end()) {
      const std::string value(authorization->value());
      std::lock_guard lock(mutex);
      if (value.rfind("Bearer ", 0) != 0 || !session_known(value.substr(7))) {
        return text_answer(401, "Unknown or revoked session");
      }
    }
    {
      std::lock_guard lock(mutex);
      if (refuse) return text_answer(426, "{\"update\":" + notice + "}");
    }
    {
      const DoubleRequest r = extension_request(request, path, query, body, peer);
      // Extensions are asked in the order they were added, and the first to reply wins; no reply
      // lets the request go on to the next one and then to the routes. The mutex is free by now.
      for (const auto& e : extensions) {
        if (auto reply = e->api(r)) return text_answer(reply->status, std::move(reply->body));
      }
    }
    bool path_known = false;
    for (const auto& route : routes) {
      if (route.path != path) continue;
      // Separates a wrong method from a wrong path: when no extension answers, POST
      // /api/client/update gives 405 and an unknown path 404.
      path_known = true;
      if (route.method != std::string(request.method_string())) continue;
      if (route.body.empty() ? !request.body().empty() : !body_fits(body, route.body)) {
        return text_answer(400, "Invalid request body");
      }
      return route.handle(Call{request, path, query, body});
    }
    return path_known ? text_answer(405, "Method not allowed") : text_answer(404, "Not found");
  }

  Answer control(const http::request<http::string_body>& request, const std::string& path) {
    const Json body = request.body().empty() ? Json::object() : Json::parse(request.body(), nullptr, false);
    if (body.is_discarded() || !body.is_object()) return text_answer(400, "Control body must be a JSON object");
    try {
      if (path == "/__double/update" && request.method() == http::verb::post) {
        std::lock_guard lock(mutex);
        if (body.contains("notice")) notice = body["notice"].dump();
        // refuse falls back to false when left out, while notice keeps its value: {"notice":{}}
        // alone also ends a refusal.
        refuse = body.value("refuse", false);
        return json_answer(Json::object());
      }
      if (path == "/__double/fault" && request.method() == http::verb::post) {
        DoubleFault f = parse_fault_option(body.at("fault").get<std::string>());
        f.path = body.value("path", std::string("*"));
        // Separate keys win over the fault text: "delay:250" with "ms":100 waits 100 ms.
        if (body.contains("ms")) f.ms = body["ms"].get<int>();
        if (body.contains("status")) f.status = body["status"].get<int>();
        if (body.contains("body")) f.body = body["body"].get<std::string>();
        if (body.contains("count")) f.count = body["count"].get<int>();
        add_fault(std::move(f));
        return json_answer(Json::object());
      }
      if (path == "/__double/requests" && request.method() == http::verb::get) {
        std::lock_guard lock(mutex);
        Json list = Json::array();
        for (const auto& r : recorded) {
          list.push_back({{"method", r.method}, {"target", r.target}, {"headers", r.header_lines}, {"body", r.body}});
          if (r.method == "BINARY") list.back()["bytes"] = r.message_bytes;
        }
        // Recorded bodies may hold bytes that are not UTF-8, on which a plain dump throws; replace
        // writes U+FFFD for them.
        return {200, list.dump(-1, ' ', false, Json::error_handler_t::replace), {}};
      }
    } catch (const std::exception& e) {
      return text_answer(400, e.what());
    }
    const std::string target(request.target());
    const auto question = target.find('?');
    const FormPairs query = question == std::string::npos ? FormPairs{} : parse_form_pairs(target.substr(question + 1));
    const DoubleRequest r = extension_request(request, path, query, body, "");
    for (const auto& e : extensions) {
      if (auto reply = e->control(r)) return text_answer(reply->status, std::move(reply->body));
    }
    return text_answer(404, "Unknown control");
  }

  void add_fault(DoubleFault f) {
    std::lock_guard lock(mutex);
    if (f.fault == "none") {
      // "*" clears the whole list; a single path removes its own faults, and one set on "*" goes
      // on hitting that path.
      std::erase_if(faults, [&](const DoubleFault& g) { return f.path == "*" || g.path == f.path; });
      return;
    }
    faults.push_back(std::move(f));
  }
};

SignalingDouble::SignalingDouble(DoubleOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
SignalingDouble::~SignalingDouble() = default;

std::string SignalingDouble::origin() const { return impl_->origin(); }
std::uint16_t SignalingDouble::port() const { return impl_->acceptor.local_endpoint().port(); }

void SignalingDouble::set_update(std::string notice_json, bool refuse) {
  std::lock_guard lock(impl_->mutex);
  impl_->notice = std::move(notice_json);
  impl_->refuse = refuse;
}

void SignalingDouble::add_fault(DoubleFault fault) { impl_->add_fault(std::move(fault)); }

void SignalingDouble::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
}

void SignalingDouble::add_session(const std::string& session_token) {
  std::lock_guard lock(impl_->mutex);
  impl_->sessions.insert(session_token);
}

// Takes back only what add_session gave; a session that an extension knows is still accepted.
void SignalingDouble::revoke_session(const std::string& session_token) {
  std::lock_guard lock(impl_->mutex);
  impl_->sessions.erase(session_token);
}

std::vector<RecordedRequest> SignalingDouble::requests() const {
  // The caller gets a copy made under the lock and can read it while the double goes on recording.
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

void SignalingDouble::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

}  // namespace loomview::testing

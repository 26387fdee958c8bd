// The one file of the UI server that speaks to the network. Heads are read with our own parser
// (the one the guard, the tests and the fuzz target share); Beast writes the answers.

#include "web_ui/ui_server.h"

#include "common/blocking.h"
#include "common/connection_places.h"
#include "common/error.h"
#include "web_ui/launcher_page.h"
#include "web_ui/ui_assets.h"
#include "web_ui/ui_routes.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <variant>

namespace loomview::web_ui {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct UiServerCore {
  UiServerCore(asio::any_io_executor executor, tcp::acceptor bound)
      : ex(std::move(executor)), acceptor(std::move(bound)) {}

  asio::any_io_executor ex;
  tcp::acceptor acceptor;
  launcher::LauncherHandle launcher;
  Sender<NativeRequest> native;
  UiServerOptions options;
  GuardIdentity id;
  std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LastPoll> last_poll = std::make_shared<LastPoll>();
  PermitPool permits;
  std::unique_ptr<ConnectionPlaces> places;
};

namespace {

struct Answer {
  int status = 200;
  std::string content_type;
  std::string body;
  bool bare = false;   // status alone: no security headers
  bool close = false;  // end the connection after this answer
};

Answer bare(int status) { return Answer{status, "", "", true, true}; }

Answer text_refusal(const BodyRefusal& r) { return Answer{r.status, "text/plain; charset=utf-8", r.reason, false, true}; }

// One connection: its socket and the timer that cancels it when a phase overruns.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer timer;
  bool timed_out = false;
  bool shed = false;  // its place was taken by a newer connection
  std::uint64_t armed = 0;  // a timer that fired for an earlier phase must not end this one
  std::string buffer;
};

void arm(const std::shared_ptr<Connection>& c, Clock::time_point deadline) {
  c->timed_out = false;
  const std::uint64_t phase = ++c->armed;
  c->timer.expires_at(deadline);
  c->timer.async_wait([c, phase](boost::system::error_code ec) {
    if (ec || phase != c->armed) return;
    c->timed_out = true;
    boost::system::error_code ignored;
    c->socket.cancel(ignored);
  });
}

// False when the read failed (closed, reset or over time).
asio::awaitable<bool> read_more(const std::shared_ptr<Connection>& c) {
  std::array<char, 8192> chunk;
  auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
  // A deadline that fired after this read had completed cancelled nothing; it still ends the phase.
  if (ec || c->timed_out) co_return false;
  c->buffer.append(chunk.data(), n);
  co_return true;
}

asio::awaitable<bool> write_answer(const std::shared_ptr<Connection>& c, const UiServerCore& core, Answer a) {
  http::response<http::string_body> res;
  res.version(11);
  res.result(static_cast<http::status>(a.status));
  if (!a.bare) {
    if (!a.content_type.empty()) res.set(http::field::content_type, a.content_type);
    for (const auto& [name, value] : security_headers(core.id.nonce)) res.set(name, value);
  }
  res.body() = std::move(a.body);
  res.content_length(res.body().size());
  if (a.close) res.set(http::field::connection, "close");
  auto [ec, n] = co_await http::async_write(c->socket, res, asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return !ec;
}

// The state body on the blocking pool; nothing when the deadline passes first (the job then
// finishes there and its result is dropped).
asio::awaitable<std::optional<Answer>> state_answer(const std::shared_ptr<UiServerCore>& core,
                                                    Clock::time_point deadline) {
  core->last_poll->record(Clock::now());
  struct Job {
    bool done = false;
    std::optional<std::string> body;
  };
  auto ex = co_await asio::this_coro::executor;
  auto job = std::make_shared<Job>();
  auto wake = std::make_shared<asio::steady_timer>(ex, deadline);
  asio::co_spawn(
      ex,
      [core, job, wake]() -> asio::awaitable<void> {
        try {
          job->body = co_await run_blocking(
              [core] { return build_state_body(launcher::snapshot_launcher_state(core->launcher)); });
        } catch (...) {
          job->body.reset();
        }
        job->done = true;
        wake->cancel();
      },
      asio::detached);
  co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
  if (!job->done) co_return std::nullopt;
  if (!job->body) co_return Answer{500, "", ""};
  co_return Answer{200, std::string(route_content_type(UiRoute::state)), std::move(*job->body)};
}

// Read under the state lock; the action needs no more of the state than this one flag.
bool signed_in(const launcher::LauncherHandle& backend) {
  std::lock_guard lock(backend.shared->mutex);
  return backend.shared->state.authenticated;
}

Answer action_answer(UiServerCore& core, std::string_view body) {
  auto read = read_page_action(body);
  if (auto* refusal = std::get_if<BodyRefusal>(&read)) return text_refusal(*refusal);
  auto& action = std::get<launcher::Action>(read);
  const std::string ok = "{\"ok\":true}";
  const std::string json(route_content_type(UiRoute::action));
  switch (gate_ui_action(action.action, signed_in(core.launcher))) {
    case ActionGate::refused:
      return Answer{403, "", ""};
    case ActionGate::view_recordings:
    case ActionGate::choose_recording_folder: {
      NativeRequest request = action.action == "view_recordings" ? NativeRequest::view_recordings
                                                                 : NativeRequest::choose_recording_folder;
      if (core.native.try_send(request) != TrySend::sent) return Answer{409, "", ""};
      return Answer{200, json, ok};
    }
    case ActionGate::submit:
      // Never waits; a full queue shows in the status line, and the page is told ok all the same.
      launcher::submit_launcher_action(core.launcher, std::move(action));
      return Answer{200, json, ok};
  }
  return Answer{500, "", ""};
}

// Reads the body of an /action post within the armed deadline; an Answer when it cannot be had.
asio::awaitable<std::variant<std::string, Answer>> read_body(const std::shared_ptr<Connection>& c,
                                                             const RequestHead& head) {
  using Result = std::variant<std::string, Answer>;
  const Answer too_slow{408, "", "", false, true};
  if (head.chunked) {
    while (true) {
      ChunkedBody decoded = decode_chunked(c->buffer, kMaxBodyBytes);
      if (decoded.status == ChunkedStatus::complete) {
        c->buffer.erase(0, decoded.consumed);
        co_return Result(std::move(decoded.body));
      }
      if (decoded.status == ChunkedStatus::too_large) {
        co_return Result(text_refusal({413, std::string(kReasonBuffer) + ": length limit exceeded"}));
      }
      if (decoded.status == ChunkedStatus::malformed) co_return Result(text_refusal({400, std::string(kReasonBuffer)}));
      if (!co_await read_more(c)) co_return Result(c->timed_out ? too_slow : bare(400));
    }
  }
  std::size_t length = head.content_length.value_or(0);
  while (c->buffer.size() < length) {
    if (!co_await read_more(c)) co_return Result(c->timed_out ? too_slow : bare(400));
  }
  std::string body = c->buffer.substr(0, length);
  c->buffer.erase(0, length);
  co_return Result(std::move(body));
}

bool has_body(const RequestHead& head) { return head.chunked || head.content_length.value_or(0) > 0; }

asio::awaitable<void> serve_connection(std::shared_ptr<UiServerCore> core, std::shared_ptr<Connection> c,
                                       ConnectionPlaces::Place& place) {
  try {
    while (true) {
      arm(c, Clock::now() + core->options.head_deadline);
      place.awaiting_head(true);
      HeadParse parsed;
      while (true) {
        parsed = parse_request_head(c->buffer);
        if (parsed.status != HeadStatus::incomplete) break;
        if (c->shed || !co_await read_more(c)) {
          // A head that has begun and stalls is told so; an idle connection, or one shed for a
          // newer one, just ends.
          if (c->timed_out && !c->buffer.empty()) co_await write_answer(c, *core, bare(408));
          co_return;
        }
      }
      place.awaiting_head(false);
      if (parsed.status == HeadStatus::too_large) {
        co_await write_answer(c, *core, bare(431));
        co_return;
      }
      if (parsed.status == HeadStatus::malformed) {
        co_await write_answer(c, *core, bare(400));
        co_return;
      }
      c->buffer.erase(0, parsed.head_bytes);
      const RequestHead& head = parsed.head;

      if (auto refusal = guard_refusal(head, core->id, core->closing->load())) {
        co_await write_answer(c, *core, bare(*refusal));
        co_return;
      }
      PermitPool::Permit permit = core->permits.try_acquire();
      if (!permit) {
        co_await write_answer(c, *core, bare(429));
        co_return;
      }
      const Clock::time_point deadline = Clock::now() + core->options.route_deadline;
      arm(c, deadline);

      Answer answer;
      RouteLookup route = match_route(head);
      // The guard let it through with the token (the only routes that ask for one).
      if (route.route == UiRoute::state || route.route == UiRoute::action) place.trusted();
      if (!route.route) {
        answer = Answer{route.status, "", ""};
      } else {
        switch (*route.route) {
          case UiRoute::page:
            answer = Answer{200, std::string(route_content_type(UiRoute::page)), render_launcher_page(core->id.nonce)};
            break;
          case UiRoute::bridge:
            answer = Answer{200, std::string(route_content_type(UiRoute::bridge)),
                            std::string(find_ui_asset("bridge.js").value_or(""))};
            break;
          case UiRoute::favicon:
            answer = Answer{200, std::string(route_content_type(UiRoute::favicon)),
                            std::string(find_ui_asset("favicon.ico").value_or(""))};
            break;
          case UiRoute::state: {
            auto state = co_await state_answer(core, deadline);
            answer = state ? std::move(*state) : Answer{408, "", "", false, true};
            break;
          }
          case UiRoute::action: {
            if (auto refusal = action_head_refusal(head)) {
              answer = text_refusal(*refusal);
              break;
            }
            auto body = co_await read_body(c, head);
            if (auto* early = std::get_if<Answer>(&body)) {
              answer = std::move(*early);
            } else {
              answer = action_answer(*core, std::get<std::string>(body));
            }
            break;
          }
        }
      }
      // A body this route did not read cannot be told from the next request.
      if (route.route != UiRoute::action && has_body(head)) answer.close = true;
      if (!head.keep_alive) answer.close = true;
      permit.release();
      arm(c, Clock::now() + core->options.route_deadline);
      const bool close = answer.close;
      bool written = co_await write_answer(c, *core, std::move(answer));
      if (!written || close) co_return;
    }
  } catch (...) {
    // One request's failure never stops the server.
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<UiServerCore> core) {
  while (true) {
    auto [ec, socket] =
        co_await core->acceptor.async_accept(asio::make_strand(core->ex), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!core->acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      continue;
    }
    auto c = std::make_shared<Connection>(std::move(socket));
    // Shed for a newer one: its wait for a head ends, and with it the connection.
    auto place = core->places->take([c] {
      asio::post(c->socket.get_executor(), [c] {
        c->shed = true;
        boost::system::error_code ignored;
        c->socket.cancel(ignored);
      });
    });
    if (!place) {
      boost::system::error_code ignored;
      c->socket.close(ignored);
      continue;
    }
    asio::co_spawn(
        c->socket.get_executor(),
        [core, c, place = std::shared_ptr<ConnectionPlaces::Place>(std::move(place))]() mutable -> asio::awaitable<void> {
          co_await serve_connection(core, c, *place);
          // Given back before the peer can see the close, so a client that saw it may connect again.
          place.reset();
          boost::system::error_code ignored;
          c->timer.cancel();
          c->socket.shutdown(tcp::socket::shutdown_both, ignored);
          c->socket.close(ignored);
        },
        asio::detached);
  }
}

}  // namespace

UiServerHandle run_browser_ui_server(asio::any_io_executor ex, launcher::LauncherHandle backend,
                                     Sender<NativeRequest> native_requests, UiServerOptions options) {
  auto strand = asio::make_strand(ex);
  std::shared_ptr<UiServerCore> core;
  std::uint16_t port = 0;
  try {
    tcp::acceptor acceptor(strand, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    core = std::make_shared<UiServerCore>(ex, std::move(acceptor));
    port = core->acceptor.local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    throw Error("Cannot listen on 127.0.0.1", Error(e.code().message()));
  }
  std::string token = new_session_token();
  std::string nonce = new_session_token();
  core->id = make_guard_identity(port, std::move(token), std::move(nonce));
  core->launcher = std::move(backend);
  core->native = std::move(native_requests);
  core->options = options;
  core->places = std::make_unique<ConnectionPlaces>(options.max_connections);

  UiServerHandle handle;
  handle.open_url = core->id.origin + "/#" + core->id.token;
  handle.closing = core->closing;
  handle.last_poll = core->last_poll;
  handle.serve_task = core;
  handle.port = port;
  OneShot shutdown;
  handle.shutdown = shutdown;
  asio::co_spawn(
      core->acceptor.get_executor(),
      [core, shutdown]() -> asio::awaitable<void> {
        co_await shutdown.async_wait();
        boost::system::error_code ignored;
        core->acceptor.close(ignored);
      },
      asio::detached);
  asio::co_spawn(core->acceptor.get_executor(), accept_loop(core), asio::detached);
  return handle;
}

void stop_ui_server(UiServerHandle& handle) {
  if (handle.closing) handle.closing->store(true);
  if (handle.shutdown) handle.shutdown->fire();
  handle.shutdown.reset();
  if (auto core = handle.serve_task) {
    asio::post(core->acceptor.get_executor(), [core] {
      boost::system::error_code ignored;
      core->acceptor.close(ignored);
    });
  }
  handle.serve_task.reset();
  handle.last_poll.reset();
  handle.closing.reset();
}

}  // namespace loomview::web_ui

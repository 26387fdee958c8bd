#include "routes/route_selection.h"

#include "common/atomic_file.h"
#include "common/error.h"
#include "common/spawn.h"
#include "routes/direct_route.h"
#include "routes/relay_route.h"
#include "routes/route_thread.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <mutex>

namespace loomview::routes {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct LabelCell {
  std::once_flag once;
  std::atomic<const std::string*> value{nullptr};
};

LabelCell& label_cell() {
  static LabelCell cell;
  return cell;
}

// The race below must not see an operand's error (see run_host_worker_session).
template <typename T>
asio::awaitable<void> keep_outcome(asio::awaitable<T> body, std::optional<T>* out, std::exception_ptr* error) {
  try {
    out->emplace(co_await std::move(body));
  } catch (...) {
    *error = std::current_exception();
  }
}

}  // namespace

void set_route_label(std::string_view label) {
  auto& cell = label_cell();
  // Never freed: readers on any thread may hold the pointer for the life of the process.
  std::call_once(cell.once, [&] { cell.value.store(new std::string(label), std::memory_order_release); });
}

std::optional<std::string> route_label() {
  const std::string* value = label_cell().value.load(std::memory_order_acquire);
  if (!value) return std::nullopt;
  return *value;
}

std::string route_selection_line(std::string_view session_id, std::string_view word) {
  std::string id(session_id);
  for (char& c : id) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return "session " + id + ": selected " + std::string(word) + "\n";
}

void append_route_selection_log(const std::filesystem::path& root, std::string_view session_id,
                                std::string_view word) {
  try {
    append_private_log_line(root / "logs" / "client.log", route_selection_line(session_id, word));
  } catch (const Error&) {
    // The log never stops a session.
  }
}

asio::awaitable<SessionRoute> connect_session_route(RouteSelection selection) {
  if (selection.direct) {
    auto direct = selection.certificate_der
                      ? co_await commit_direct_route(std::move(*selection.direct), std::move(*selection.certificate_der))
                      : co_await commit_direct_route(std::move(*selection.direct), std::move(selection.certificate));
    if (direct) {
      set_route_label(kDirectRouteLabel);
      append_route_selection_log(selection.root, selection.session_id, kDirectRouteWord);
      co_return std::move(*direct);
    }
  }
  auto relay = co_await connect_relay(std::move(selection.relay));
  set_route_label(kRelayRouteLabel);
  append_route_selection_log(selection.root, selection.session_id, kRelayRouteWord);
  co_return relay;
}

void SelectedRoute::abort() const {
  route_bridge.abort();
  local_bridge.abort();
}

namespace {

asio::awaitable<SelectedRoute> select_here(RouteSelection selection, OneShot stop) {
  const auto executor = co_await asio::this_coro::executor;
  std::optional<SessionRoute> route;
  std::exception_ptr error;
  bool stopped = false;
  // The race on a strand of its own: on the bare pool a stop emitted on one thread while selection
  // ran between two operations on another was lost until the step's deadline.
  co_await run_on_strand(asio::make_strand(executor), [](RouteSelection s, OneShot st, std::optional<SessionRoute>* r,
                                                         std::exception_ptr* e, bool* stopped_first)
                                                          -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    const auto first = co_await (keep_outcome(connect_session_route(std::move(s)), r, e) || st.async_wait());
    *stopped_first = first.index() == 1;
  }(std::move(selection), std::move(stop), &route, &error, &stopped));
  if (stopped) throw Error(std::string(kClosedDuringSelection));
  if (error) std::rethrow_exception(error);

  SelectedRoute selected;
  selected.route_bridge = route->bridge;
  try {
    tcp::acceptor runner = bind_loopback_listener(executor);
    const tcp::endpoint local = listener_address(runner);
    selected.endpoint = local.address().to_string() + ":" + std::to_string(local.port());
    // The controller's socket is bound here, before anything listens for it, so that its source
    // address is known to the bridge; the controller session binds it again from this address.
    BridgeSocket reserved = bind_bridge_socket(executor);
    selected.controller_source = reserved.source;
    boost::system::error_code ignored;
    reserved.socket.close(ignored);
    selected.local_bridge = BridgeTask::spawn(
        executor, launcher_local_bridge(std::move(runner), selected.controller_source, std::move(*route)));
  } catch (...) {
    selected.route_bridge.abort();
    throw;
  }
  co_return selected;
}

}  // namespace

asio::awaitable<SelectedRoute> select_session_route(RouteSelection selection, OneShot stop) {
  co_return co_await on_route_thread(select_here(std::move(selection), std::move(stop)));
}

asio::awaitable<void> launcher_local_bridge(tcp::acceptor runner_listener, tcp::endpoint controller_source,
                                            SessionRoute route) {
  tcp::socket controller = co_await accept_bridge(runner_listener, controller_source);
  tcp::socket routed = co_await accept_bridge(route.listener, route.bridge_source);
  co_await copy_both_ways(controller, routed);
}

}  // namespace loomview::routes

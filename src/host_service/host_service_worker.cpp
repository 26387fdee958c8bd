/*
 * Runs one client's worker thread: it asks the host service for a start-up status, then takes
 * commands off a queue and turns them into requests on a connection that Worker owns. A command
 * that finds no connection opens one, and each command runs to its end before the next is
 * received. Failures travel as values to the command's reply channel, where it has one, and those
 * that may leave the stream out of step also close the connection. The agent_active flag, shared
 * through WorkerArgs, is raised by a successful enrollment check and lowered whenever a command
 * path closes the connection.
 */
#include "host_service/host_service_worker.h"

#include "common/clock.h"
#include "common/log.h"
#include "host_service/service_connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>

namespace loomview::host_service {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "loomview_host_service";

// A null error means success. An empty body is not a failure, so callers test error and not body.
struct RequestResult {
  std::vector<std::uint8_t> body;
  std::exception_ptr error;
};

// An exception_ptr can only be inspected by rethrowing it, so it must not be null. A stage comes
// back only for a StartupReportError, which host_service_request() throws for a failure reply it
// can decode; time-outs and other errors give nullopt.
std::optional<StartupStage> report_stage(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const StartupReportError& report) {
    return report.report().stage;
  } catch (...) {
    return std::nullopt;
  }
}

std::string error_text(const std::exception_ptr& error) { return to_error(error).chain(); }

template <typename T>
std::exception_ptr make_error(T&& text) {
  return std::make_exception_ptr(Error(std::forward<T>(text)));
}

// The caller may have stopped waiting; its answer is then dropped.
template <typename T, typename V>
void answer(const Sender<T>& reply, V&& value) {
  // Naming T lets callers pass a bare value or an exception_ptr, which becomes the matching
  // Outcome alternative.
  reply.try_send(T(std::forward<V>(value)));
}

template <typename T>
T run_to_end(asio::io_context& io, asio::awaitable<T> task) {
  // A run() that ran out of work leaves the context stopped. Without restart() the next run()
  // would return at once and done.get() would wait for ever.
  io.restart();
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  // use_future stores what the task threw, and get() rethrows it here on the worker thread.
  return done.get();
}

class Worker {
 public:
  explicit Worker(WorkerArgs& args) : args_(args) {}

  // True when the command loop should run.
  asio::awaitable<bool> startup() {
    if (!args_.use_service) {
      args_.status.try_send(StartupStatus{});
      co_return false;
    }
    if (!co_await connect()) {
      args_.status.try_send(StartupStatus{});
      co_return false;
    }
    RequestResult status = co_await request(kKindStatus, {});
    // This connection serves the status request only; the first command that needs the service
    // opens a new one.
    close_connection();
    if (status.error) {
      log::debug(kTarget, "host service status request failed: {}", error_text(status.error));
      args_.status.try_send(StartupStatus{});
      co_return false;
    }
    // A body starting with 5 gives {true, 5} and an empty one gives {false, 0}. The command loop
    // runs in both cases, since the request itself succeeded.
    args_.status.try_send(StartupStatus{!status.body.empty(), status.body.empty() ? std::uint8_t{0} : status.body[0]});
    co_return true;
  }

  asio::awaitable<void> handle(HostServiceCommand command) {
    // Tested before connecting, so commands still queued when closing is set cannot open a new
    // connection.
    if (args_.closing->load()) {
      co_await closing_mode(command);
      co_return;
    }
    if (!pipe_) {
      // Without a connection there is nothing to stop, so none is opened just to end it.
      if (std::holds_alternative<StopCommand>(command)) co_return;
      if (!co_await connect()) {
        answer_unavailable(command);
        co_return;
      }
    }
    if (auto* c = std::get_if<QueryCommand>(&command)) {
      co_await query(*c);
    } else if (auto* e = std::get_if<CheckEnrollmentCommand>(&command)) {
      co_await check_enrollment(*e);
    } else if (auto* f = std::get_if<SigninFrameCommand>(&command)) {
      co_await signin_frame(*f);
    } else if (auto* i = std::get_if<SigninInputCommand>(&command)) {
      co_await signin_input(*i);
    } else if (auto* d = std::get_if<CtrlAltDelCommand>(&command)) {
      co_await ctrl_alt_del(*d);
    } else if (auto* m = std::get_if<ConsoleMoveCommand>(&command)) {
      co_await console_move(*m);
    } else {
      co_await stop();
    }
  }

  // The queue is gone: no stop request on this path.
  void finish() { drop(); }

  // Lowers the flag together with the connection, so later sign-in input is discarded until an
  // enrollment check succeeds again.
  void drop() {
    args_.agent_active->store(false);
    close_connection();
  }

 private:
  asio::awaitable<bool> connect() {
    try {
      pipe_.emplace(co_await connect_host_service_pipe(*args_.settings));
      co_return true;
    } catch (const std::exception& e) {
      log::debug(kTarget, "cannot connect to the host service: {}", e.what());
      co_return false;
    }
  }

  // Does nothing when no connection is open. reset() matters as much as close(): handle() connects
  // again only when pipe_ is empty.
  void close_connection() {
    if (!pipe_) return;
    boost::system::error_code ignored;
    pipe_->close(ignored);
    pipe_.reset();
  }

  // Needs an open pipe_. The body is only a view, so its bytes must last until the request ends;
  // those of signin_input() live in the command held by handle().
  asio::awaitable<RequestResult> request(std::uint8_t kind, std::span<const std::uint8_t> body) {
    RequestResult result;
    try {
      result.body = co_await host_service_request(*pipe_, kind, body, *args_.settings);
    } catch (...) {
      result.error = std::current_exception();
    }
    co_return result;
  }

  // Closing: a connection still open gets its stop request, then nothing touches the service.
  asio::awaitable<void> closing_mode(HostServiceCommand& command) {
    args_.agent_active->store(false);
    if (pipe_) {
      // The result is ignored because the connection is closed either way. Later commands find
      // pipe_ empty and just get their answer.
      co_await request(kKindStop, {});
      close_connection();
    }
    if (auto* c = std::get_if<QueryCommand>(&command)) {
      answer(c->reply, std::uint8_t{0});
    } else if (auto* e = std::get_if<CheckEnrollmentCommand>(&command)) {
      answer(e->reply, make_error("Windows sign-in connection closed"));
    } else if (auto* f = std::get_if<SigninFrameCommand>(&command)) {
      answer(f->reply, make_error("Connection closed"));
    } else if (auto* d = std::get_if<CtrlAltDelCommand>(&command)) {
      answer(d->reply, false);
    } else if (auto* m = std::get_if<ConsoleMoveCommand>(&command)) {
      answer(m->reply, make_error("Connection closed"));
    }
  }

  // The command is refused and not retried; the next one tries to connect again. Input and stop
  // commands carry no reply channel, so they have no branch here.
  void answer_unavailable(HostServiceCommand& command) {
    if (auto* c = std::get_if<QueryCommand>(&command)) {
      answer(c->reply, std::uint8_t{0});
    } else if (auto* e = std::get_if<CheckEnrollmentCommand>(&command)) {
      answer(e->reply, make_error("Windows sign-in service is unavailable"));
    } else if (auto* f = std::get_if<SigninFrameCommand>(&command)) {
      answer(f->reply, make_error("Host service unavailable"));
    } else if (auto* d = std::get_if<CtrlAltDelCommand>(&command)) {
      answer(d->reply, false);
    } else if (auto* m = std::get_if<ConsoleMoveCommand>(&command)) {
      answer(m->reply, make_error("Host service unavailable"));
    }
  }

  asio::awaitable<void> query(QueryCommand& command) {
    RequestResult r = co_await request(kKindStatus, {});
    if (r.error) {
      drop();
      answer(command.reply, std::uint8_t{0});
      co_return;
    }
    // Only 0 to 4 pass through: a second byte of 3 answers 3, while 9 or a one-byte body answers
    // 0, the same value a failed request gives.
    const std::uint8_t lock_state = (r.body.size() >= 2 && r.body[1] <= 4) ? r.body[1] : 0;
    answer(command.reply, lock_state);
  }

  asio::awaitable<void> check_enrollment(CheckEnrollmentCommand& command) {
    RequestResult r = co_await request(kKindStartAgent, {});
    // closing can be set while the request is in flight. The late success then becomes an error,
    // so agent_active is not raised for a client that is going away.
    if (!r.error && args_.closing->load()) r.error = make_error("Windows sign-in connection closed");
    if (r.error) {
      drop();
      answer(command.reply, r.error);
      co_return;
    }
    // Raised before the answer goes out, so input posted in response to it passes the check in
    // signin_input().
    args_.agent_active->store(true);
    answer(command.reply, std::monostate{});
  }

  asio::awaitable<void> signin_frame(SigninFrameCommand& command) {
    RequestResult r = co_await request(kKindSigninFrame, {});
    if (!r.error) {
      try {
        // Stamped at reception, before anything else is done with the picture.
        DesktopFrame frame = decode_desktop_frame(r.body, system_clock().unix_millis());
        answer(command.reply, std::move(frame));
        co_return;
      } catch (...) {
        r.error = std::current_exception();
      }
    }
    // Reached by failed requests and undecodable pictures alike. Even a refusal with a report
    // closes the connection here, unlike in console_move().
    drop();
    answer(command.reply, r.error);
  }

  asio::awaitable<void> signin_input(SigninInputCommand& command) {
    // Input has no reply channel, so events that come before enrollment or after a drop vanish
    // silently.
    if (!args_.agent_active->load()) co_return;
    RequestResult r = co_await request(kKindSigninInput, command.body);
    if (!r.error) co_return;
    // The agent refusing one event leaves the stream in step; anything else may not.
    const auto stage = report_stage(r.error);
    // An empty stage equals neither value, so time-outs and socket errors go on to drop().
    if (stage == StartupStage::AgentInput || stage == StartupStage::AgentInputInvalid) co_return;
    log::debug(kTarget, "sign-in input failed: {}", error_text(r.error));
    drop();
  }

  asio::awaitable<void> ctrl_alt_del(CtrlAltDelCommand& command) {
    RequestResult r = co_await request(kKindCtrlAltDel, {});
    if (r.error) {
      log::debug(kTarget, "Ctrl+Alt+Del request failed: {}", error_text(r.error));
      drop();
    }
    answer(command.reply, !r.error);
  }

  asio::awaitable<void> console_move(ConsoleMoveCommand& command) {
    const std::uint8_t kind = command.on_request ? kKindConsoleMoveRequested : kKindConsoleMove;
    RequestResult r = co_await request(kind, {});
    if (r.error) {
      // A report means a complete failure reply was read, so the connection and agent_active are
      // kept. Any other error drops both.
      if (!report_stage(r.error)) drop();
      answer(command.reply, r.error);
      co_return;
    }
    try {
      answer(command.reply, decode_console_move(r.body));
    } catch (...) {
      // The whole reply has been read by now, so a bad outcome byte is reported without closing
      // the connection.
      answer(command.reply, std::current_exception());
    }
  }

  // handle() calls this only with a connection open. A failed stop request is ignored, and the
  // connection closes regardless.
  asio::awaitable<void> stop() {
    args_.agent_active->store(false);
    co_await request(kKindStop, {});
    close_connection();
  }

  // Refers to the parameter of host_service_worker(), which outlives the Worker declared inside
  // it.
  WorkerArgs& args_;
  std::optional<PipeSocket> pipe_;
};

}  // namespace

asio::awaitable<std::vector<std::uint8_t>> host_service_request(PipeSocket& pipe, std::uint8_t kind,
                                                                std::span<const std::uint8_t> body,
                                                                const HostServiceSettings& settings) {
  // Runs before the timer starts and before anything is written, so a malformed request never
  // reaches the stream.
  validate_pipe_request(kind, body);
  // With the default settings a console move gets 25 seconds and other kinds get 4, for the write
  // and read together.
  const auto limit = (kind == kKindConsoleMove || kind == kKindConsoleMoveRequested) ? settings.console_request_timeout
                                                                                      : settings.request_timeout;
  // The timer abandons the pending write or read by cancelling the socket's operations.
  struct Race {
    bool finished = false;
    bool expired = false;
  };
  // Shared with the timer's handler, which may run after this coroutine has ended. Both run on the
  // worker's single thread, so plain bools are enough.
  auto race = std::make_shared<Race>();
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  timer.async_wait([race, &pipe](const boost::system::error_code& ec) {
    if (ec || race->finished) return;
    race->expired = true;
    boost::system::error_code ignored;
    pipe.cancel(ignored);
  });
  PipeFrame reply;
  std::exception_ptr failure;
  try {
    reply = co_await pipe_round_trip(pipe, kind, body);
  } catch (...) {
    failure = std::current_exception();
  }
  // If the timer has already expired, its handler may be queued where cancel() cannot recall it.
  // This flag stops that handler from cancelling a later request on the same pipe.
  race->finished = true;
  timer.cancel();
  // Tested before failure, because the cancelled read or write shows up there as an ordinary error
  // that would hide the time-out.
  if (race->expired) throw Error(HostServiceErrorKind::timed_out, "Host service timed out");
  if (failure) std::rethrow_exception(failure);

  if (reply.kind == kFailureReply) {
    // The exception type carries the distinction that report_stage() looks for: a readable report
    // keeps its stage, anything else becomes a plain Error.
    if (auto report = decode_status_report(reply.body)) throw StartupReportError(*report);
    throw Error("Host service operation unavailable");
  }
  if (reply.kind != kind) throw Error("Unexpected host service response");
  co_return std::move(reply.body);
}

void host_service_worker(WorkerArgs args) {
  // Declared before the worker so that it is destroyed after it, and with it after any connection
  // made on this context.
  std::optional<asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const std::exception& e) {
    log::error(kTarget, "cannot build the host service run time: {}", e.what());
    return;
  }
  Worker worker(args);
  try {
    if (!run_to_end(*io, worker.startup())) return;
  } catch (const std::exception& e) {
    log::error(kTarget, "host service start-up failed: {}", e.what());
    return;
  }
  for (;;) {
    std::optional<HostServiceCommand> command = args.commands.receive();
    if (!command) break;
    try {
      run_to_end(*io, worker.handle(std::move(*command)));
    } catch (const std::exception& e) {
      log::error(kTarget, "host service command failed: {}", e.what());
      // The handlers did not deal with this exception, so the stream may be mid-message. Dropping
      // it makes the next command start on a new connection.
      worker.drop();
    }
  }
  worker.finish();
}

}  // namespace loomview::host_service

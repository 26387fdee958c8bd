// A controller that sends one file to a host or asks one of the host's shared files, over the real
// connection, reader, writer and file session. It prints each new status text of the file session
// and exits 0 when the transfer completed, else 1.
//
//   file_peer --connect A [--trust-cert C] [--receive-dir D] [--ignore-grant] [--timestamps]
//             (--send PATH | --request NAME | --action JSON... | --file-manager)
//   file_peer file-window
//
// --action (repeatable) runs each file-manager action in turn on the live session, as the File
// Transfer window would, with the session's default local folder, and prints its reply as one JSON
// line ({"error": text} when it fails). A reply with a "revision" or a "generation" is followed by
// the status once that command's result is in. Exits 0 once every action ran.
//
// --timestamps puts the milliseconds since the start before each status text, and the
// milliseconds an action took before its reply, for benchmarks.
//
// --file-manager serves the File Transfer window's interface instead (file_manager_mode.h);
// "file-window" is the stand-in for that window (tests/support/file_window_stand_in.h).
// The password comes from LOOMVIEW_PASSWORD. --ignore-grant keeps the file switch on whatever the
// host granted, as a hostile controller may.

#include "common/channel.h"
#include "common/error.h"
#include "common/strict_json.h"
#include "controller/controller_session.h"
#include "files/file_manager_actions.h"
#include "files/file_session.h"
#include "tests/support/file_peer/file_manager_mode.h"
#include "tests/support/file_window_stand_in.h"
#include "transport/frame_pumps.h"
#include "transport/trusted_certs.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iomanip>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace loomview;
namespace asio = boost::asio;

struct Args {
  std::string connect;
  std::optional<std::string> trust_cert;
  std::optional<std::string> receive_dir;
  bool ignore_grant = false;
  bool timestamps = false;
  std::optional<std::string> send;
  std::optional<std::string> request;
  std::vector<std::string> actions;
  bool file_manager = false;
};

[[noreturn]] void usage() {
  std::cerr << "usage: file_peer --connect A [--trust-cert C] [--receive-dir D] [--ignore-grant] [--timestamps] "
               "(--send PATH | --request NAME | --action JSON... | --file-manager)\n";
  std::exit(2);
}

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (arg == "--connect") a.connect = value();
    else if (arg == "--trust-cert") a.trust_cert = value();
    else if (arg == "--receive-dir") a.receive_dir = value();
    else if (arg == "--ignore-grant") a.ignore_grant = true;
    else if (arg == "--timestamps") a.timestamps = true;
    else if (arg == "--send") a.send = value();
    else if (arg == "--request") a.request = value();
    else if (arg == "--action") a.actions.push_back(value());
    else if (arg == "--file-manager") a.file_manager = true;
    else usage();
  }
  const int modes =
      int(a.send.has_value()) + int(a.request.has_value()) + int(!a.actions.empty()) + int(a.file_manager);
  if (a.connect.empty() || modes != 1) usage();
  return a;
}

bool finished(const std::string& outcome) {
  return outcome == "completed" || outcome == "failed" || outcome == "cancelled" || outcome == "disconnected";
}

// Prints each new status text until the transfer has an outcome; true when it completed.
bool watch(files::WorkerFileSession& session, const std::shared_ptr<std::atomic<bool>>& lost, bool timestamps) {
  const auto started = std::chrono::steady_clock::now();
  std::string shown;
  for (;;) {
    std::string status;
    std::string outcome;
    bool closed = false;
    bool busy = false;
    {
      std::lock_guard lock(session.shared().mutex);
      status = session.shared().record.status;
      outcome = session.shared().record.outcome;
      closed = session.shared().record.closed;
      busy = session.shared().record.busy;
    }
    if (status != shown) {
      if (timestamps) {
        const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        std::cout << std::fixed << std::setprecision(1) << ms << ' ';
      }
      std::cout << status << std::endl;
      shown = status;
    }
    if (closed || (finished(outcome) && !busy)) return outcome == "completed";
    // The connection is gone: the session ends, and its worker says so.
    if (lost->load()) files::cancel_file_session(session);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

asio::awaitable<void> forward(Receiver<transport::SessionEvent> events, files::WorkerFileSessionPtr session) {
  for (;;) {
    auto event = co_await events.async_receive();
    if (!event) break;
    if (auto* m = std::get_if<proto::FileTransferMessage>(&*event)) files::queue_file_command(*session, std::move(*m));
  }
}

asio::awaitable<void> drain(Receiver<proto::VideoPacket> video) {
  while (co_await video.async_receive()) {
  }
}

struct Running {
  files::WorkerFileSessionPtr session;
  std::shared_ptr<std::atomic<bool>> lost;
  std::filesystem::path default_folder;
};

void print_json(const nlohmann::json& value) {
  std::cout << value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

// Polls the status until done says the command's result is in (or the session closed), and
// prints it.
template <typename Done>
void print_status_when(files::WorkerFileSession& session, Done done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(70);
  for (;;) {
    nlohmann::json status = files::file_session_status(session);
    if (done(status) || status.at("closed").get<bool>() || std::chrono::steady_clock::now() > limit) {
      print_json(status);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void run_actions(const Running& running, const std::vector<std::string>& actions, bool timestamps) {
  files::FileManagerState state;
  state.default_folder = running.default_folder;
  state.file_session = running.session;
  for (const std::string& text : actions) {
    const auto started = std::chrono::steady_clock::now();
    nlohmann::json reply;
    try {
      const files::Request request =
          files::read_file_manager_request(parse_json(text, {files::kMaxRequestNesting}));
      reply = files::handle_file_manager_action(state, request);
    } catch (const std::exception& e) {
      reply = {{"error", e.what()}};
    }
    if (timestamps) {
      const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      std::cout << std::fixed << std::setprecision(1) << ms << ' ';
    }
    print_json(reply);
    // A command's receipt holds its number alone (a status reply has a revision too).
    if (reply.size() == 1 && reply.contains("revision")) {
      const auto revision = reply.at("revision").get<std::uint64_t>();
      print_status_when(*running.session, [&](const nlohmann::json& s) {
        return s.at("revision").get<std::uint64_t>() > revision && !s.at("busy").get<bool>();
      });
    } else if (reply.size() == 1 && reply.contains("generation")) {
      const auto generation = reply.at("generation").get<std::uint64_t>();
      print_status_when(*running.session, [&](const nlohmann::json& s) {
        return s.at("browser_generation").get<std::uint64_t>() > generation;
      });
    }
  }
}

// Connects, authenticates, starts the session's tasks and the file session, and queues the command.
asio::awaitable<Running> start(Args args) {
  controller::ControllerOptions options;
  options.address = args.connect;
  if (args.trust_cert) {
    options.tls = transport::client_config_for_host(transport::load_trusted_host_certificate(*args.trust_cert));
  }
  if (const char* password = std::getenv("LOOMVIEW_PASSWORD")) options.password = password;
  options.file_transfer = files::default_file_transfer_options();
  if (args.receive_dir) options.file_transfer.receive_dir = *args.receive_dir;
  options.headless = true;

  controller::AuthenticatedSession session = co_await controller::connect_and_authenticate(std::move(options));
  files::FileTransferOptions file_transfer = session.options.file_transfer;
  if (args.ignore_grant) file_transfer.transfer_enabled = true;

  auto executor = co_await asio::this_coro::executor;
  auto outgoing = make_channel<proto::SessionMessage>(transport::kOutgoingChannelCapacity);
  auto video = make_channel<proto::VideoPacket>(transport::kScreenChannelCapacity);
  auto events = make_channel<transport::SessionEvent>(transport::kEventChannelCapacity);
  auto lost = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(executor,
                 transport::controller_framed_writer_task(transport::new_frame_writer(session.stream),
                                                          std::move(outgoing.receiver)),
                 asio::detached);
  asio::co_spawn(executor,
                 [stream = session.stream, lost, screen = std::move(video.sender),
                  ev = std::move(events.sender)]() mutable -> asio::awaitable<void> {
                   co_await transport::framed_reader_task(stream, lost, std::move(screen), std::move(ev));
                   lost->store(true);  // a reader that ended for any reason ends the session
                 },
                 asio::detached);
  asio::co_spawn(executor, drain(std::move(video.receiver)), asio::detached);

  files::WorkerFileSessionPtr file_session = files::start_file_session(outgoing.sender, file_transfer, false);
  outgoing.sender.reset();
  asio::co_spawn(executor, forward(std::move(events.receiver), file_session), asio::detached);
  if (args.send) {
    files::queue_file_command(*file_session, files::command::SendFile{*args.send});
  } else if (args.request) {
    files::queue_file_command(*file_session, files::command::RequestSharedFile{*args.request});
  }
  co_return Running{std::move(file_session), std::move(lost), files::default_local_folder(file_transfer)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "file-window") return loomview::testing::run_file_window_stand_in();
  const Args args = parse(argc, argv);
  // The connection's tasks share one thread, as a session's tasks would on a strand; the main thread
  // watches the file session.
  asio::io_context context(1);
  auto guard = asio::make_work_guard(context);
  std::thread io([&] { context.run(); });
  std::promise<Running> ready;
  asio::co_spawn(context, start(args), [&](std::exception_ptr e, Running running) {
    if (e) {
      ready.set_exception(e);
    } else {
      ready.set_value(std::move(running));
    }
  });
  int code = 1;
  try {
    Running running = ready.get_future().get();
    if (args.file_manager) {
      code = loomview::testing::run_file_manager_mode(context.get_executor(), running.session, running.default_folder);
    } else if (args.actions.empty()) {
      code = watch(*running.session, running.lost, args.timestamps) ? 0 : 1;
    } else {
      run_actions(running, args.actions, args.timestamps);
      code = 0;
    }
    files::cancel_file_session(*running.session);
  } catch (...) {
    std::cerr << "Error: " << to_error(std::current_exception()).chain() << std::endl;
  }
  std::fflush(stdout);
  std::_Exit(code);
}

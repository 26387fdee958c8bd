#pragma once

// A stand-in for the viewer's loopback file service: POST /api on 127.0.0.1 with a bearer token.
// It keeps two small in-memory trees (side 0 local, side 1 remote) and answers the window's requests
// from them: locations, the explorer operations (list in pages, info, capabilities, mkdir, rename,
// delete), copy with a status that advances one step per "status" request, pause, resume and cancel.
// A script may answer any request first: a canned JSON body, raw bytes, a closed connection, or a
// stall until released. Every request is logged.

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace loomview::testing {

class FakeFileService {
 public:
  struct Reply {
    enum class Kind { json, raw, close, stall };
    Kind kind = Kind::json;
    nlohmann::json body;
    std::string raw;
  };
  static Reply json_reply(nlohmann::json body) { return Reply{Reply::Kind::json, std::move(body), {}}; }
  static Reply error_reply(const std::string& text) { return json_reply({{"error", text}}); }
  static Reply raw_reply(std::string bytes) { return Reply{Reply::Kind::raw, {}, std::move(bytes)}; }
  static Reply close_reply() { return Reply{Reply::Kind::close, {}, {}}; }
  // Holds the connection until release_stalls() or the end of the service, then closes it.
  static Reply stall_reply() { return Reply{Reply::Kind::stall, {}, {}}; }

  // Sees each request (its parsed body) before the trees do; nullopt lets the trees answer.
  using Script = std::function<std::optional<Reply>(const nlohmann::json& request)>;

  struct Item {
    std::string name;
    std::uint64_t size = 0;
    bool directory = false;
    std::uint64_t modified = 0;
  };

  FakeFileService();
  ~FakeFileService();
  FakeFileService(const FakeFileService&) = delete;
  FakeFileService& operator=(const FakeFileService&) = delete;

  std::uint16_t port() const { return port_; }
  std::string host() const;  // "127.0.0.1:port"
  const std::string& token() const { return token_; }
  std::string session_url() const;

  // Trees: POSIX paths; parents are made as needed. Side 0's default folder is "/local", side 1's
  // home "/remote".
  void add_folder(int side, const std::string& path);
  void add_file(int side, const std::string& path, std::uint64_t size, std::uint64_t modified = 0);
  // count files "<prefix><i>" in a folder, quickly (no check for names already there).
  void add_many_files(int side, const std::string& folder, const std::string& prefix, std::size_t count,
                      std::uint64_t size = 1);
  std::optional<Item> find(int side, const std::string& path) const;
  std::vector<std::string> names_in(int side, const std::string& folder) const;

  void set_script(Script script);
  void release_stalls();

  void set_page_size(std::size_t n);
  void set_supports_pause(bool on);
  void set_user(int side, std::string user);
  void set_roots(int side, std::vector<std::string> roots);
  // Status requests a copy needs before it completes (default 1).
  void set_transfer_steps(unsigned steps);
  // While held, copies make no progress.
  void set_transfers_held(bool held);
  // The file session has ended: status says closed, and further work fails.
  void set_closed(bool closed);

  // The log: parsed bodies and raw request bytes, in arrival order.
  std::vector<nlohmann::json> requests() const;
  std::vector<std::string> raw_requests() const;
  // Requests with this "action" (and, for "operation", this operation name).
  std::size_t count(const std::string& action, const std::string& operation = "") const;
  void clear_log();

 private:
  struct Transfer {
    int source_side = 0;
    std::string source;       // full path
    std::string destination;  // full path
    std::uint64_t size = 0;
    bool replace = false;
    unsigned steps_done = 0;
  };

  void accept_loop();
  void serve(int fd);
  nlohmann::json answer(const nlohmann::json& request);
  nlohmann::json operation(const nlohmann::json& request);
  nlohmann::json copy(const nlohmann::json& request);
  nlohmann::json status();
  void finish_transfer();
  std::vector<Item>* folder_of(int side, const std::string& path);
  const std::vector<Item>* folder_of(int side, const std::string& path) const;
  void add_item(int side, const std::string& path, const Item& item);
  void make_folder(int side, const std::string& path);
  std::optional<Item> lookup(int side, const std::string& path) const;

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string token_;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::uint64_t stall_epoch_ = 0;
  int connections_ = 0;
  Script script_;
  std::vector<nlohmann::json> log_;
  std::vector<std::string> raw_log_;

  std::map<std::string, std::vector<Item>> trees_[2];
  std::size_t page_size_ = 2000;
  bool supports_pause_ = true;
  std::string users_[2] = {"local-user", "remote-user"};
  std::vector<std::string> roots_[2] = {{"/local", "/"}, {"/remote", "/"}};
  unsigned transfer_steps_ = 1;
  bool held_ = false;
  bool closed_ = false;
  bool paused_ = false;
  bool busy_ = false;
  std::uint64_t revision_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t total_ = 0;
  std::string outcome_;
  std::string status_text_ = "Receive folder: /local";
  std::optional<Transfer> transfer_;
};

}  // namespace loomview::testing

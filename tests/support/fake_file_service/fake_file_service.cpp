/*
 * Serves the file manager's HTTP interface on a loopback port from two folder trees held in
 * memory, side 0 local and side 1 remote. One thread accepts connections and hands each to a
 * detached thread, which reads a single request, logs it, checks the session token, offers it to
 * the test's script and otherwise answers from the stored state. Tests change and inspect that
 * state through the public methods while requests are running, so both sides take mutex_, and cv_
 * wakes stalled connections and the destructor. A transfer has no thread of its own: it moves one
 * step on each status request.
 */
#include "tests/support/fake_file_service/fake_file_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <stdexcept>

namespace loomview::testing {
namespace {

using nlohmann::json;

// Tested before each received block is appended, so the buffer can pass this limit by at most one
// block of 65536 bytes.
constexpr std::size_t kMaxRequestBytes = 1024 * 1024;

// Thrown by the action handlers to refuse a request; serve() catches it and turns the text into an
// error reply.
struct Refusal {
  std::string text;
};

std::string random_token() {
  std::random_device device;
  std::string out;
  const char* digits = "0123456789abcdef";
  for (int i = 0; i < 64; ++i) out.push_back(digits[device() % 16]);
  return out;
}

std::string join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Gives folder and name: "/local/a.txt" becomes {"/local", "a.txt"}, "/local" becomes {"/",
// "local"}, and a path without a slash counts as lying in the root.
std::pair<std::string, std::string> split(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {"/", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// "/local//" becomes "/local", while "/" stays whole. Empty input stays empty, which lets
// operation() put in its default folder.
std::string trimmed_folder(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// A name becomes the last part of a tree key, so a slash in it would make split() find a different
// folder.
bool valid_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// A missing key and a value of the wrong type both give the empty text, so handlers need to test
// only for that.
std::string text_of(const json& request, const char* key) {
  auto it = request.find(key);
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts; the number 1 or the text "true" gives false.
bool bool_of(const json& request, const char* key) {
  auto it = request.find(key);
  return it != request.end() && it->is_boolean() && it->get<bool>();
}

json entry_json(const FakeFileService::Item& item) {
  return {{"directory", item.directory}, {"modified", item.modified}, {"name", item.name}, {"size", item.size}};
}

// MSG_NOSIGNAL turns a write to a client that has hung up into an error, where SIGPIPE would by
// default end the whole test process. The rest of the reply is then dropped.
void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string http_reply(int status, const std::string& reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

FakeFileService::FakeFileService() : token_(random_token()) {
  trees_[0]["/"];
  trees_[1]["/"];
  make_folder(0, "/local");
  make_folder(1, "/remote");
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, so several services can run at once; getsockname
  // below reads back which one it was.
  address.sin_port = 0;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 128) != 0) {
    throw std::runtime_error("fake file service cannot listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, because the loop uses the listener and the trees must be filled before the first
  // request.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: stopping_ and the notify free stalled connections, the shutdown wakes the
// blocked accept, and the listener is closed only after the join so that its number is not reused
// under the loop. The last wait is needed because the detached threads still use this object. A
// client that has gone quiet in mid-request can hold it up until its receive timeout.
FakeFileService::~FakeFileService() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return connections_ == 0; });
}

std::string FakeFileService::host() const { return "127.0.0.1:" + std::to_string(port_); }
std::string FakeFileService::session_url() const { return "http://" + host() + "/#" + token_; }

void FakeFileService::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These errors concern one call or one connection, so the loop goes on; other errors,
      // including the one caused by the destructor's shutdown, end it.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      // Counted before the thread starts, so the destructor cannot see zero while a connection is
      // about to be served.
      ++connections_;
    }
    std::thread([this, fd] {
      serve(fd);
      ::close(fd);
      std::lock_guard lock(mutex_);
      --connections_;
      // Notified with the lock still held: the destructor cannot return from its wait, and so
      // destroy cv_, until this thread lets go of the mutex.
      cv_.notify_all();
    }).detach();
  }
}

void FakeFileService::serve(int fd) {
  // Applies to each recv: after ten seconds without data the connection is dropped with no reply
  // and no log entry.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string bytes;
  std::size_t head_end = std::string::npos;
  std::size_t body_length = 0;
  char buffer[65536];
  for (;;) {
    // The 4 is the blank line's "\r\n\r\n": a head of 100 bytes with a body of 20 is complete at
    // 124 bytes. Without a Content-Length the body counts as empty.
    if (head_end != std::string::npos && bytes.size() >= head_end + 4 + body_length) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || bytes.size() > kMaxRequestBytes) return;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (head_end == std::string::npos && (head_end = bytes.find("\r\n\r\n")) != std::string::npos) {
      const std::string head = lower(bytes.substr(0, head_end));
      // The leading line break keeps a longer header name that merely ends in "content-length"
      // from matching. The 17 below is the length of this search text.
      const auto at = head.find("\r\ncontent-length:");
      if (at != std::string::npos) body_length = std::stoul(head.substr(at + 17));
    }
  }
  const std::string head = bytes.substr(0, head_end);
  const std::string body = bytes.substr(head_end + 4, body_length);
  json request;
  try {
    request = json::parse(body);
  } catch (const json::exception&) {
    // A body that is not JSON is logged as null and, once past the token check, refused with
    // status 400.
    request = json();
  }
  Script script;
  {
    // Logging comes before the checks, so refused requests appear in both logs. The script is
    // copied out to run without the lock, since it may call public methods that take it.
    std::lock_guard lock(mutex_);
    raw_log_.push_back(bytes.substr(0, head_end + 4 + body_length));
    log_.push_back(request);
    script = script_;
  }
  if (head.find("\r\nAuthorization: Bearer " + token_ + "\r\n") == std::string::npos) {
    write_all(fd, http_reply(401, "Unauthorized",
                             json{{"error", "This file manager belongs to another session. Reopen it from Files."}}.dump()));
    return;
  }
  if (!request.is_object()) {
    write_all(fd, http_reply(400, "Bad Request", "Failed to parse the request body as JSON"));
    return;
  }
  // A script can answer just the requests it cares about: returning nothing passes the request on
  // to the built-in answer.
  std::optional<Reply> reply;
  if (script) reply = script(request);
  if (!reply) {
    // Held for the whole answer, so each request sees and changes the state in one piece. The
    // handlers therefore use the unlocked helpers, such as lookup(), and not the public methods.
    std::lock_guard lock(mutex_);
    try {
      reply = json_reply(answer(request));
    } catch (const Refusal& refusal) {
      reply = error_reply(refusal.text);
    }
  }
  switch (reply->kind) {
    case Reply::Kind::json:
      write_all(fd, http_reply(200, "OK", reply->body.dump()));
      break;
    case Reply::Kind::raw:
      write_all(fd, reply->raw);
      break;
    case Reply::Kind::close:
      break;
    case Reply::Kind::stall: {
      std::unique_lock lock(mutex_);
      // Only a release after this point frees the connection: one that stalls at epoch 3 waits for
      // epoch 4, whatever releases came earlier. It then closes without a reply.
      const std::uint64_t epoch = stall_epoch_;
      cv_.wait(lock, [&] { return stopping_ || stall_epoch_ != epoch; });
      break;
    }
  }
}

json FakeFileService::answer(const json& request) {
  const std::string action = text_of(request, "action");
  if (action == "locations") return {{"roots", roots_[0]}, {"user", users_[0]}};
  if (action == "operation") return operation(request);
  if (action == "copy") return copy(request);
  if (action == "status") return status();
  if (action == "pause" || action == "resume") {
    if (closed_) throw Refusal{"File session has closed"};
    paused_ = action == "pause";
    return {{"ok", true}};
  }
  // Accepted with no transfer running and after the session has closed: outcome and revision
  // change regardless, the status text only if a transfer was active.
  if (action == "cancel") {
    if (busy_) status_text_ = "Cancelled locally";
    busy_ = false;
    paused_ = false;
    transfer_.reset();
    outcome_ = "cancelled";
    ++revision_;
    return {{"ok", true}};
  }
  throw Refusal{"Unknown file manager action"};
}

json FakeFileService::operation(const json& request) {
  if (closed_) throw Refusal{"File session has closed"};
  const bool remote = bool_of(request, "remote");
  const int side = remote ? 1 : 0;
  // Remote requests carry their folder in "directory", local ones in "path".
  std::string folder = trimmed_folder(text_of(request, remote ? "directory" : "path"));
  if (folder.empty()) folder = remote ? "/remote" : "/local";
  const std::string op = text_of(request, "operation");
  const std::string name = text_of(request, "name");
  const std::string target = text_of(request, "target");
  json entries = json::array();
  bool more = false;
  std::string shown = folder;
  if (op == "capabilities") {
    shown = "";
  } else if (op == "list") {
    const auto* items = folder_of(side, folder);
    if (items == nullptr) throw Refusal{"Folder not found"};
    std::size_t offset = 0;
    if (auto it = request.find("offset"); it != request.end() && it->is_number_unsigned()) offset = *it;
    for (std::size_t i = offset; i < items->size(); ++i) {
      // The extra pass only detects that something remains: with five items, a page size of 2 and
      // offset 2, items 2 and 3 are sent and reaching item 4 sets more.
      if (entries.size() == page_size_) {
        more = true;
        break;
      }
      entries.push_back(entry_json((*items)[i]));
    }
  } else if (op == "info") {
    // An unknown name is not refused here; the reply just has no entries.
    if (auto item = lookup(side, join(folder, name))) entries.push_back(entry_json(*item));
  } else if (op == "mkdir") {
    if (!valid_name(name)) throw Refusal{"Invalid filename"};
    if (lookup(side, join(folder, name))) throw Refusal{"File exists"};
    // Checked here because make_folder() would otherwise create the missing parents itself.
    if (folder_of(side, folder) == nullptr) throw Refusal{"Folder not found"};
    make_folder(side, join(folder, name));
  } else if (op == "rename" || op == "delete") {
    auto* items = folder_of(side, folder);
    auto it = items == nullptr ? std::vector<Item>::iterator{}
                               : std::find_if(items->begin(), items->end(), [&](const Item& i) { return i.name == name; });
    if (items == nullptr || it == items->end()) throw Refusal{"File not found"};
    const std::string old_path = join(folder, name);
    // Takes out the folder's whole subtree, keyed by what follows its old path. Renaming /local/a
    // to b moves "/local/a" under "" and "/local/a/x" under "/x", then puts them back as
    // "/local/b" and "/local/b/x"; "/local/ab" is untouched. For a delete the collected part is
    // simply discarded. Erasing map entries leaves items and it valid, as the parent folder is not
    // among them.
    std::map<std::string, std::vector<Item>> moved;
    for (auto t = trees_[side].begin(); t != trees_[side].end();) {
      if (t->first == old_path || t->first.rfind(old_path + "/", 0) == 0) {
        moved.emplace(t->first.substr(old_path.size()), std::move(t->second));
        t = trees_[side].erase(t);
      } else {
        ++t;
      }
    }
    if (op == "delete") {
      items->erase(it);
    } else {
      if (!valid_name(target)) throw Refusal{"Invalid filename"};
      it->name = target;
      for (auto& [rest, content] : moved) trees_[side][join(folder, target) + rest] = std::move(content);
    }
  } else {
    throw Refusal{"Unsupported file operation"};
  }
  return {{"entries", entries},       {"home", remote ? "/remote" : ""}, {"more", more},
          {"native_paths", true},     {"path", shown},                   {"roots", roots_[side]},
          {"supports_pause", supports_pause_}, {"user", users_[side]}};
}

// Only records the transfer; status() does the moving. A missing source is not refused here but
// makes the transfer fail at its end.
json FakeFileService::copy(const json& request) {
  const std::string name = text_of(request, "name");
  const std::string target = text_of(request, "target");
  if (!valid_name(name) || !valid_name(target)) throw Refusal{"Invalid filename"};
  const std::string directory = text_of(request, "directory");
  if (directory.empty()) throw Refusal{"Open an authorized host folder first"};
  if (closed_) throw Refusal{"File queue busy; retry"};
  if (busy_) throw Refusal{"A transfer is already active"};
  const bool from_remote = bool_of(request, "remote");
  const std::string local = trimmed_folder(text_of(request, "path"));
  const std::string remote = trimmed_folder(directory);
  Transfer t;
  t.source_side = from_remote ? 1 : 0;
  t.source = join(from_remote ? remote : local, name);
  t.destination = join(from_remote ? local : remote, target);
  t.replace = bool_of(request, "replace");
  if (auto item = lookup(t.source_side, t.source)) t.size = item->size;
  transfer_ = t;
  busy_ = true;
  paused_ = false;
  outcome_ = "active";
  bytes_ = 0;
  total_ = t.size;
  return {{"revision", revision_}};
}

void FakeFileService::finish_transfer() {
  // Copied first, because the reset below destroys the stored transfer.
  const Transfer t = *transfer_;
  transfer_.reset();
  busy_ = false;
  ++revision_;
  const int destination_side = 1 - t.source_side;
  // Both ends are looked up now and not when the copy was requested, so changes a test makes
  // during the transfer decide the outcome.
  const auto source = lookup(t.source_side, t.source);
  const auto existing = lookup(destination_side, t.destination);
  if (!source || source->directory) {
    outcome_ = "failed";
    status_text_ = "File transfer failed: File not found";
  } else if (existing && (!t.replace || existing->directory)) {
    outcome_ = "failed";
    status_text_ = "File transfer failed: File already exists; confirm replacement";
  } else {
    add_item(destination_side, t.destination, Item{split(t.destination).second, source->size, false, source->modified});
    outcome_ = "completed";
    bytes_ = t.size;
    status_text_ = "Saved " + t.destination + " — SHA-256 verified";
  }
}

// Each call is one step of an active transfer, so progress depends on the number of polls and not
// on time. With size 1000 and 4 steps the replies show 250, 500, 750 and then 1000, the last
// already with the final outcome if the files allow it.
json FakeFileService::status() {
  if (busy_ && transfer_ && !paused_ && !held_ && !closed_) {
    ++transfer_->steps_done;
    bytes_ = transfer_->size * transfer_->steps_done / transfer_steps_;
    if (transfer_->steps_done >= transfer_steps_) finish_transfer();
  }
  return {{"browser_generation", 0}, {"busy", busy_},         {"bytes", bytes_},     {"closed", closed_},
          {"conflict", false},       {"outcome", outcome_},   {"paused", paused_},   {"remote", nullptr},
          {"revision", revision_},   {"status", status_text_}, {"total", total_}};
}

std::vector<FakeFileService::Item>* FakeFileService::folder_of(int side, const std::string& path) {
  auto it = trees_[side].find(path);
  return it == trees_[side].end() ? nullptr : &it->second;
}

// Uses find because operator[] would create the folder being asked about.
const std::vector<FakeFileService::Item>* FakeFileService::folder_of(int side, const std::string& path) const {
  auto it = trees_[side].find(path);
  return it == trees_[side].end() ? nullptr : &it->second;
}

// Creates missing parents by calling make_folder(), which calls back here for the folder's own
// entry; the recursion ends at "/". An item of the same name is overwritten in place and keeps its
// position in listings.
void FakeFileService::add_item(int side, const std::string& path, const Item& item) {
  const std::string folder = split(path).first;
  if (folder_of(side, folder) == nullptr) make_folder(side, folder);
  auto& items = trees_[side][folder];
  auto it = std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.name == item.name; });
  if (it == items.end()) {
    items.push_back(item);
  } else {
    *it = item;
  }
}

// A folder exists twice: as an item in its parent's list and as a key in the tree. Both must be
// kept in step, or it could be listed but not opened.
void FakeFileService::make_folder(int side, const std::string& path) {
  if (path == "/" || folder_of(side, path) != nullptr) return;
  add_item(side, path, Item{split(path).second, 0, true, 0});
  trees_[side][path];
}

void FakeFileService::add_folder(int side, const std::string& path) {
  std::lock_guard lock(mutex_);
  make_folder(side, path);
}

void FakeFileService::add_file(int side, const std::string& path, std::uint64_t size, std::uint64_t modified) {
  std::lock_guard lock(mutex_);
  add_item(side, path, Item{split(path).second, size, false, modified});
}

void FakeFileService::add_many_files(int side, const std::string& folder, const std::string& prefix,
                                     std::size_t count, std::uint64_t size) {
  std::lock_guard lock(mutex_);
  make_folder(side, folder);
  auto& items = trees_[side][folder];
  // Appends without looking for duplicates, which keeps large counts quick; the names, such as
  // prefix0 and prefix1, must not be in the folder yet.
  for (std::size_t i = 0; i < count; ++i) items.push_back(Item{prefix + std::to_string(i), size, false, 0});
}

std::optional<FakeFileService::Item> FakeFileService::find(int side, const std::string& path) const {
  std::lock_guard lock(mutex_);
  return lookup(side, path);
}

// Expects the caller to hold mutex_, and returns a copy that stays usable after the lock is gone.
std::optional<FakeFileService::Item> FakeFileService::lookup(int side, const std::string& path) const {
  const auto [folder, name] = split(path);
  const auto* items = folder_of(side, folder);
  if (items == nullptr) return std::nullopt;
  for (const auto& item : *items) {
    if (item.name == name) return item;
  }
  return std::nullopt;
}

std::vector<std::string> FakeFileService::names_in(int side, const std::string& folder) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  if (const auto* items = folder_of(side, folder)) {
    for (const auto& item : *items) out.push_back(item.name);
  }
  return out;
}

void FakeFileService::set_script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void FakeFileService::release_stalls() {
  {
    std::lock_guard lock(mutex_);
    ++stall_epoch_;
  }
  cv_.notify_all();
}

// With 0, a listing sends no entries and sets more whenever items remain.
void FakeFileService::set_page_size(std::size_t n) {
  std::lock_guard lock(mutex_);
  page_size_ = n;
}
void FakeFileService::set_supports_pause(bool on) {
  std::lock_guard lock(mutex_);
  supports_pause_ = on;
}
void FakeFileService::set_user(int side, std::string user) {
  std::lock_guard lock(mutex_);
  users_[side] = std::move(user);
}
void FakeFileService::set_roots(int side, std::vector<std::string> roots) {
  std::lock_guard lock(mutex_);
  roots_[side] = std::move(roots);
}
void FakeFileService::set_transfer_steps(unsigned steps) {
  std::lock_guard lock(mutex_);
  // At least one step, since status() divides by this number.
  transfer_steps_ = std::max(1u, steps);
}
// Unlike a pause, this does not show in the status reply: the client sees a busy transfer that
// makes no progress.
void FakeFileService::set_transfers_held(bool held) {
  std::lock_guard lock(mutex_);
  held_ = held;
}
void FakeFileService::set_closed(bool closed) {
  std::lock_guard lock(mutex_);
  closed_ = closed;
  if (closed) {
    // Clearing busy_ is enough to stop status() from advancing the transfer. Opening the session
    // again does not bring it back.
    busy_ = false;
    outcome_ = "disconnected";
    status_text_ = "Connection lost. Reconnect and reopen File Transfer. Partial files are removed.";
  }
}

std::vector<json> FakeFileService::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<std::string> FakeFileService::raw_requests() const {
  std::lock_guard lock(mutex_);
  return raw_log_;
}

// An empty operation matches any. Bodies that were not JSON objects are skipped, but refused
// requests count.
std::size_t FakeFileService::count(const std::string& action, const std::string& operation) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const json& r) {
    return r.is_object() && text_of(r, "action") == action && (operation.empty() || text_of(r, "operation") == operation);
  }));
}

// Both logs are emptied together, so the same index in each still means the same request.
void FakeFileService::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
  raw_log_.clear();
}

}  // namespace loomview::testing

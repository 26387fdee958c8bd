#include "signaling/exchange.h"

#include "common/log.h"
#include "common/unicode_text.h"
#include "common/web_url.h"
#include "platform/public_roots.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

namespace loomview::signaling {
namespace {

constexpr std::string_view kLogTarget = "loomview_signaling";

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the callbacks see of one exchange.
struct Reply {
  int status = 0;             // of the response whose head is being read
  bool head_received = false; // a final (not 1xx) status line and all its header lines
  std::string body;
};

// Called once per complete line of the head. A reply counts as arrived only with its whole head,
// as an HTTP client hands a response over: a head cut off, or refused for its size, is as
// unreachable as no answer at all.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<Reply*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const std::size_t space = line.find(' ');
    reply->status = space != std::string_view::npos && line.size() >= space + 4
                        ? std::atoi(std::string(line.substr(space + 1, 3)).c_str())
                        : 0;
  } else if ((line == "\r\n" || line == "\n") && reply->status >= 200) {
    reply->head_received = true;
  }
  return size * count;
}

// Keeps one byte beyond the limit, so that an oversized reply is known as such, then stops.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<Reply*>(user);
  const size_t n = size * count;
  const size_t room = kMaxReplyBytes + 1 - reply->body.size();
  if (n > room) {
    reply->body.append(data, room);
    return 0;
  }
  reply->body.append(data, n);
  return n;
}

void check_header_value(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 32 && c != '\t') || c == 127) throw Error("invalid HTTP header value");
  }
}

void check_method(std::string_view method) {
  static constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
  bool ok = !method.empty();
  for (char c : method) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    ok = ok && (alnum || kTokenPunctuation.find(c) != std::string_view::npos);
  }
  if (!ok) throw Error("invalid HTTP method");
}

std::string header(std::string_view name, std::string_view value) {
  // "name;" sends an empty value; "name:" with nothing after it would drop the header instead.
  if (value.empty()) return std::string(name) + ";";
  return std::string(name) + ": " + std::string(value);
}

bool is_loopback(const WebUrl& url) {
  if (!url.host) return false;
  const std::string& h = *url.host;
  if (url.host_kind == UrlHostKind::ipv4) return h.rfind("127.", 0) == 0;
  if (url.host_kind == UrlHostKind::ipv6) return h == "[::1]";
  return h == "localhost" || (h.size() > 10 && h.compare(h.size() - 10, 10, ".localhost") == 0);
}

void warn_plain_http_once(const WebUrl& url) {
  static std::atomic<bool> warned{false};
  if (url.scheme != "http" || is_loopback(url)) return;
  if (!warned.exchange(true)) {
    log::warn(kLogTarget, "The signaling origin uses plain HTTP to a host that is not loopback; "
                          "its tokens travel unencrypted");
  }
}

std::string curl_text(CURLcode code, const char* errbuf) {
  return errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
}

// The notice of a 426 body, or an empty one when the body holds none or cannot be read.
ClientUpdate notice_of_refusal(const std::string& body) {
  ClientUpdate notice;
  try {
    if (auto sent = read_reply(body, read_update_reply).update) notice = *sent;
  } catch (const Error&) {
  }
  notice.available = true;
  notice.required = true;
  notice.download_url = std::string(default_download_url());
  return notice;
}

template <typename T>
void set(CURL* curl, CURLoption option, T value) {
  if (curl_easy_setopt(curl, option, value) != CURLE_OK) throw Error("Cannot set up the HTTP client");
}

}  // namespace

void init_http_client() {
  static const CURLcode status = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (status != CURLE_OK) throw Error("Cannot set up the HTTP client", Error(curl_easy_strerror(status)));
}

std::string signaling_request(const SignalingClient& client, std::string_view method, std::string_view path,
                              std::string_view body, std::chrono::milliseconds timeout) {
  init_http_client();
  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) throw Error("Cannot set up the HTTP client");

  const std::string base =
      client.address.find("://") != std::string::npos ? client.address : "http://" + client.address;
  WebUrl url = parse_web_url(base + std::string(path));
  // Every query is read as form pairs and written back encoded, so values appended as plain text
  // reach the server encoded; a lone "?" disappears.
  if (url.query) {
    const FormPairs pairs = parse_form_pairs(*url.query);
    url.query.reset();
    if (!pairs.empty()) url.query = serialize_form_pairs(pairs);
  }
  if (url.scheme != "http" && url.scheme != "https") throw Error("Use an HTTP or HTTPS signaling origin");
  warn_plain_http_once(url);
  check_header_value(client.token);
  check_header_value(client.auth_session);
  check_method(method);

  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  Reply reply;
  const std::string target = url.serialize();
  const std::string roots = platform::public_roots_file();
  set(c, CURLOPT_URL, target.c_str());
  set(c, CURLOPT_PROTOCOLS_STR, "http,https");
  set(c, CURLOPT_ERRORBUFFER, errbuf);
  set(c, CURLOPT_NOSIGNAL, 1L);
  set(c, CURLOPT_PROXY, "");
  set(c, CURLOPT_FOLLOWLOCATION, 0L);
  set(c, CURLOPT_PATH_AS_IS, 1L);
  set(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
  set(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  set(c, CURLOPT_SSL_VERIFYPEER, 1L);
  set(c, CURLOPT_SSL_VERIFYHOST, 2L);
  set(c, CURLOPT_CAINFO, roots.c_str());
  set(c, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(c, CURLOPT_HEADERFUNCTION, on_header);
  set(c, CURLOPT_HEADERDATA, &reply);
  set(c, CURLOPT_WRITEFUNCTION, on_body);
  set(c, CURLOPT_WRITEDATA, &reply);

  const bool sends_body = method == "POST" || !body.empty();
  if (sends_body) {
    set(c, CURLOPT_POST, 1L);
    // Never null, so the body always comes from here and never from a read callback.
    set(c, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    set(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    set(c, CURLOPT_HTTPGET, 1L);
  }
  const std::string method_text(method);
  if (method_text != (sends_body ? "POST" : "GET")) set(c, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  if (method_text == "HEAD") set(c, CURLOPT_NOBODY, 1L);

  // Names in lower case, in this order. The HTTP library adds its host line (first); accept and
  // length are written here so that nothing else is added.
  std::vector<std::string> lines = {
      header("x-device-token", client.token),
      header("x-zelvan-client-version", kClientVersion),
      header("x-zelvan-platform", kClientPlatform),
  };
  if (!client.auth_session.empty()) lines.push_back(header("authorization", "Bearer " + client.auth_session));
  lines.push_back(header("content-type", "application/json"));
  lines.push_back(header("accept", "*/*"));
  if (sends_body) lines.push_back(header("content-length", std::to_string(body.size())));
  lines.emplace_back("expect:");
  std::unique_ptr<curl_slist, SlistFree> headers;
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) throw Error("Cannot set up the HTTP client");
    headers.release();
    headers.reset(next);
  }
  set(c, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode code = curl_easy_perform(c);
  if (reply.body.size() > kMaxReplyBytes) throw Error(std::string(kTooLargeText));
  if (code != CURLE_OK) {
    Error cause(curl_text(code, errbuf));
    if (!reply.head_received) throw Error(std::string(kUnreachableText), cause);
    throw cause;
  }
  // libcurl takes a connection that ends inside the head for a reply without a body.
  if (!reply.head_received) throw Error(std::string(kUnreachableText), Error("The reply ended inside its head"));

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status == 200) return std::move(reply.body);
  if (status == 401 && client.signed_in()) {
    throw Error(SignalingErrorKind::login_expired, std::string(kLoginExpiredText));
  }
  if (status == 426) throw update_required(notice_of_refusal(reply.body));
  throw Error(std::string(text::trim_white_space(text::replace_invalid_utf8(reply.body))));
}

bool is_login_expired(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->is(SignalingErrorKind::login_expired)) return true;
  }
  return false;
}

bool is_update_required(const Error& error) { return update_required_notice(error) != nullptr; }

const ClientUpdate* update_required_notice(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->is(SignalingErrorKind::update_required)) return e->detail<ClientUpdate>();
  }
  return nullptr;
}

Error update_required(ClientUpdate notice) {
  Error e(SignalingErrorKind::update_required, "Update required. Install Zelvan Loomview " + notice.latest +
                                                   " from " + std::string(default_download_url()));
  e.with_detail(std::move(notice));
  return e;
}

}  // namespace loomview::signaling

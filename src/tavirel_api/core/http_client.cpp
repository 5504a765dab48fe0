#include "tavirel_api/core/http_client.hpp"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "tavirel_api/core/text.hpp"

namespace tavirel_api {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl could not start");
  });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Notes when bytes last moved in either direction, so a stalled exchange can be ended.
struct StallWatch {
  std::chrono::milliseconds limit;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  curl_off_t down = 0, up = 0;
  bool stalled = false;
  bool cancelled = false;
};

std::atomic<bool>& transfers_cancelled() {
  static std::atomic<bool> cancelled{false};
  return cancelled;
}

int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* w = static_cast<StallWatch*>(user);
  if (transfers_cancelled().load()) {
    w->cancelled = true;
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  if (w->limit.count() <= 0) return 0;
  if (down != w->down || up != w->up) {
    w->down = down;
    w->up = up;
    w->last = now;
    return 0;
  }
  if (now - w->last < w->limit) return 0;
  w->stalled = true;
  return 1;  // makes curl stop
}

struct Receiver {
  HttpResponse* response;
  std::size_t max_body_bytes;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<Receiver*>(user);
  const std::size_t n = size * count;
  if (r->response->body.size() + n > r->max_body_bytes) {
    r->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  r->response->body.append(data, n);
  return n;
}

// One call per header line, status lines included; a new status line (a redirect or an
// interim 100 reply) starts the header list again so only the final reply's remain.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<Receiver*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    r->response->headers.clear();
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  r->response->headers.emplace_back(std::string(line.substr(0, colon)), text::trim(line.substr(colon + 1)));
  return n;
}

// Errors that happen before any byte of the request can have reached the server.
bool undelivered_code(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SEND_ERROR:
      return true;
    default:
      return false;
  }
}

template <class T>
void set(CURL* h, CURLoption option, T value) {
  const CURLcode code = curl_easy_setopt(h, option, value);
  if (code != CURLE_OK) throw HttpDeliveryError(curl_easy_strerror(code));
}

}  // namespace

HttpResponse http_send(const HttpRequest& request) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw HttpDeliveryError("libcurl could not create a handle");
  CURL* h = easy.get();

  HttpResponse response;
  Receiver receiver{&response, request.max_body_bytes};
  char error_text[CURL_ERROR_SIZE] = {0};

  set(h, CURLOPT_URL, request.url.c_str());
  set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_NOSIGNAL, 1L);  // time-outs must not use signals in a threaded server
  set(h, CURLOPT_ERRORBUFFER, error_text);
  set(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  set(h, CURLOPT_MAXREDIRS, 10L);
  set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (transfers_cancelled().load()) throw HttpDeliveryError("the server is stopping");
  // The progress check also ends a stalled exchange and a cancelled one.
  StallWatch watch{request.read_timeout};
  set(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  set(h, CURLOPT_XFERINFODATA, &watch);
  set(h, CURLOPT_NOPROGRESS, 0L);
  if (request.total_timeout.count() > 0) set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  set(h, CURLOPT_WRITEFUNCTION, on_body);
  set(h, CURLOPT_WRITEDATA, &receiver);
  set(h, CURLOPT_HEADERFUNCTION, on_header);
  set(h, CURLOPT_HEADERDATA, &receiver);

  if (request.method == "GET") {
    set(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    set(h, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") set(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    set(h, CURLOPT_POST, 1L);
    set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(h, CURLOPT_POSTFIELDS, request.body.data());
  }

  // Only the caller's headers beside the transport's own: no Accept, and no waiting for
  // "100 Continue" before a larger body.
  curl_slist* raw_list = curl_slist_append(nullptr, "Accept:");
  raw_list = curl_slist_append(raw_list, "Expect:");
  std::unique_ptr<curl_slist, ListDeleter> list(raw_list);
  for (const auto& [name, value] : request.headers) {
    // A line break inside a header would smuggle further headers into the request.
    if ((name + value).find_first_of("\r\n") != std::string::npos || name.find(':') != std::string::npos)
      throw HttpDeliveryError("invalid request header " + name.substr(0, name.find_first_of("\r\n")));
    const std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) throw HttpDeliveryError("out of memory for request headers");
    list.release();
    list.reset(next);
  }
  set(h, CURLOPT_HTTPHEADER, list.get());

  const CURLcode code = curl_easy_perform(h);
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    return response;
  }

  std::string reason = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
  if (receiver.too_large) reason = "reply body exceeds " + std::to_string(request.max_body_bytes) + " bytes";
  if (watch.stalled) reason = "timed out: no data for " + std::to_string(request.read_timeout.count()) + " ms";
  if (watch.cancelled) reason = "cancelled: the server is stopping";
  if (undelivered_code(code)) throw HttpDeliveryError(reason);
  // Otherwise the failure belongs to the reply once the whole request went out. (An unknown
  // scheme and a reply without a status line share one code, told apart the same way.)
  long header_bytes = 0;
  curl_off_t body_bytes = 0;
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &header_bytes);
  curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &body_bytes);
  const bool sent = header_bytes > 0 && static_cast<std::size_t>(body_bytes) >= request.body.size();
  if (!sent) throw HttpDeliveryError(reason);
  throw HttpReplyError(reason);
}

HttpTransport default_http_transport() { return http_send; }

void cancel_http_transfers() { transfers_cancelled().store(true); }

}  // namespace tavirel_api

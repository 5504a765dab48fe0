/*
 * Sends outbound HTTP over libcurl in two ways: http_send runs one request on a fresh easy handle,
 * and libcurl may follow its redirects; http_get runs its own redirect loop of single GET hops
 * through perform_hop. Both install on_progress, which ends a transfer that stalls or that
 * cancel_http_transfers flagged through a process-wide atomic. Both sort a failure into
 * HttpDeliveryError or HttpReplyError by its curl code and by how much of the request went out.
 * Callbacks reach per-transfer state on the caller's stack through libcurl's user pointers, and
 * public_seen is shared across the hops of one chain.
 */
#include "tavirel_api/core/http_client.hpp"

#include <curl/curl.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include "tavirel_api/core/text.hpp"
#include "tavirel_api/core/url.hpp"

namespace tavirel_api {
namespace {

// curl_global_init must run before any handle is made; call_once makes that hold across threads,
// and a throw from the lambda leaves the flag unset, so the next call tries again.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl could not start");
  });
}

// These let unique_ptr free the handle and header list on every exit path, including the throws
// from set().
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Notes when bytes last moved in either direction, so a stalled exchange can be ended.
struct StallWatch {
  // This is the longest time allowed with no byte moving; zero or less turns the stall check off,
  // but cancellation is still checked.
  std::chrono::milliseconds limit;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  // These are the byte counts at the last change; any difference from what libcurl reports moves
  // last forward.
  curl_off_t down = 0, up = 0;
  bool stalled = false;
  bool cancelled = false;
};

// A function-local static exists before first use from any thread; nothing in this file clears it,
// so once set, every later transfer is refused.
std::atomic<bool>& transfers_cancelled() {
  static std::atomic<bool> cancelled{false};
  return cancelled;
}

// libcurl calls this while a transfer runs, also when nothing moves, and a nonzero return aborts
// the transfer. Example: with a 30000 ms limit and counts unchanged since last, a call 29 s later
// returns 0, while a call 31 s later sets stalled and aborts.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* w = static_cast<StallWatch*>(user);
  if (transfers_cancelled().load()) {
    w->cancelled = true;
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  // This check comes after the cancellation check, so a zero read_timeout still lets a stop end
  // the transfer.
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

// on_body and on_header share this state through the same user pointer.
struct Receiver {
  HttpResponse* response;
  std::size_t max_body_bytes;
  bool too_large = false;
};

// Each chunk is appended unless it would take the body past max_body_bytes. Example: with a bound
// of 100, 90 bytes stored and a 20-byte chunk, 110 > 100, so the chunk is dropped, too_large is
// set and libcurl fails the transfer.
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
  // Lines without a colon, such as the blank line that ends the headers, are skipped; names stay
  // as written and values are trimmed.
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
    // A send error counts as undelivered here, so it becomes HttpDeliveryError whatever part of
    // the request had gone out.
    case CURLE_SEND_ERROR:
      return true;
    default:
      return false;
  }
}

// If libcurl refuses an option, this throws instead of going on with a half-configured handle; the
// owning unique_ptrs free the handle and list on the throw.
template <class T>
void set(CURL* h, CURLoption option, T value) {
  const CURLcode code = curl_easy_setopt(h, option, value);
  if (code != CURLE_OK) throw HttpDeliveryError(curl_easy_strerror(code));
}

}  // namespace

// A new easy handle is built for each call, set from the request, performed, and then either the
// reply is returned or an error is thrown. libcurl keeps the addresses of receiver, watch,
// error_text, the header list and request.body, so each must live until curl_easy_perform returns,
// and each does within this scope.
HttpResponse http_send(const HttpRequest& request) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw HttpDeliveryError("libcurl could not create a handle");
  CURL* h = easy.get();

  HttpResponse response;
  Receiver receiver{&response, request.max_body_bytes};
  // libcurl writes its detailed error text here; the zeroed first byte tells afterwards whether
  // anything was written.
  char error_text[CURL_ERROR_SIZE] = {0};

  set(h, CURLOPT_URL, request.url.c_str());
  set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_NOSIGNAL, 1L);  // time-outs must not use signals in a threaded server
  set(h, CURLOPT_ERRORBUFFER, error_text);
  set(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  set(h, CURLOPT_MAXREDIRS, 10L);
  set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  // on_progress checks the flag again during the transfer; this early check throws before any
  // connection is opened.
  if (transfers_cancelled().load()) throw HttpDeliveryError("the server is stopping");
  // The progress check also ends a stalled exchange and a cancelled one.
  StallWatch watch{request.read_timeout};
  set(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  set(h, CURLOPT_XFERINFODATA, &watch);
  set(h, CURLOPT_NOPROGRESS, 0L);
  // A zero or negative value sets no option, leaving libcurl with no overall limit.
  if (request.total_timeout.count() > 0) set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  set(h, CURLOPT_WRITEFUNCTION, on_body);
  set(h, CURLOPT_WRITEDATA, &receiver);
  set(h, CURLOPT_HEADERFUNCTION, on_header);
  set(h, CURLOPT_HEADERDATA, &receiver);

  // GET and HEAD send no body. Every other method posts request.body, and CUSTOMREQUEST only
  // renames the verb while the body handling stays that of POST.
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
  // The unique_ptr takes ownership after both blanking entries are appended, so the list is freed
  // on every throw below.
  std::unique_ptr<curl_slist, ListDeleter> list(raw_list);
  for (const auto& [name, value] : request.headers) {
    // A line break inside a header would smuggle further headers into the request.
    if ((name + value).find_first_of("\r\n") != std::string::npos || name.find(':') != std::string::npos)
      throw HttpDeliveryError("invalid request header " + name.substr(0, name.find_first_of("\r\n")));
    const std::string line = name + ": " + value;
    // curl_slist_append returns the same head for a non-empty list, so release followed by reset
    // keeps one owner without a free; on null the old list is still owned and is freed by the
    // throw.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) throw HttpDeliveryError("out of memory for request headers");
    list.release();
    list.reset(next);
  }
  set(h, CURLOPT_HTTPHEADER, list.get());

  const CURLcode code = curl_easy_perform(h);
  // Success means any complete reply, 4xx and 5xx included; the status comes from the final reply.
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    return response;
  }

  // libcurl's detailed text comes first, then the callbacks' findings overwrite it in order, so a
  // cancellation wins over a stall and a stall wins over a size overrun.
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
  // The request counts as sent once headers went out and the uploaded bytes reach the body's
  // length. Example: if the connection drops after 300 of 500 body bytes, that is a delivery
  // error; after all 500, it is a reply error.
  const bool sent = header_bytes > 0 && static_cast<std::size_t>(body_bytes) >= request.body.size();
  if (!sent) throw HttpDeliveryError(reason);
  throw HttpReplyError(reason);
}

// ---------------------------------------------------------------------------------------------
// GET with our own redirect loop

namespace {

// 308 is left out, so a 308 answer ends the chain as its result.
bool is_followed_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307; }

// One hop of a chain: what its callbacks learn.
struct Hop {
  const HttpGetRequest* request = nullptr;
  HttpGetResult* result = nullptr;
  bool* public_seen = nullptr;  // shared by the hops of one chain
  // This is set at the blank line that ends a non-1xx reply's headers; on_hop_body refuses any
  // data that arrives before it.
  bool headers_done = false;
  // This marks the deliberate stop in on_hop_header, so the CURLE_WRITE_ERROR it causes counts as
  // success in perform_hop.
  bool stopped_after_headers = false;
  // on_hop_connected sets this when the address rule aborts the hop; perform_hop then returns
  // false.
  bool refused = false;
  bool too_large = false;
  // This holds what on_body threw, so perform_hop can rethrow it after curl_easy_perform instead
  // of letting it unwind through libcurl.
  std::exception_ptr body_error;
};

// The status line is parsed here so the reason phrase is kept. Example: "HTTP/1.1 404 Not Found"
// leaves rest as "404 Not Found", which gives status 404 and reason "Not Found"; "HTTP/2 200"
// gives status 200 and no reason.
std::size_t on_hop_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  HttpGetResult& result = *hop->result;
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found": a new reply (an interim one, or the final one) starts afresh.
    result.headers.clear();
    result.reason.clear();
    result.status = 0;
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view rest = line.substr(space + 1);
      std::size_t digits = 0;
      while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
      for (std::size_t i = 0; i < digits; ++i) result.status = result.status * 10 + (rest[i] - '0');
      if (digits < rest.size()) result.reason = text::trim(rest.substr(digits));
    }
    return n;
  }
  if (line.empty()) {
    if (result.status >= 100 && result.status < 200) return n;  // an interim reply; the real one follows
    hop->headers_done = true;
    // Only a final 2xx answer's body is wanted, and only when someone takes it.
    if (!hop->request->on_body || !result.is_success()) {
      hop->stopped_after_headers = true;
      return 0;  // makes curl stop before the body
    }
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  result.headers.emplace_back(std::string(line.substr(0, colon)), text::trim(line.substr(colon + 1)));
  return n;
}

// Each chunk goes to on_body after the bound check, and any 0 return fails the transfer with
// CURLE_WRITE_ERROR. Example: with a limit of 1000, 900 bytes already passed and a 200-byte chunk,
// 1100 > 1000, so too_large is set and on_body never sees the chunk. body_bytes counts only the
// chunks that on_body accepted.
std::size_t on_hop_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t n = size * count;
  // Data that arrives before the headers end, or when nobody takes the body, fails the transfer
  // rather than being dropped.
  if (!hop->headers_done || !hop->request->on_body) return 0;
  const std::uint64_t limit = hop->request->max_body_bytes;
  if (limit > 0 && hop->result->body_bytes + n > limit) {
    hop->too_large = true;
    return 0;
  }
  try {
    hop->request->on_body(std::string_view(data, n));
  } catch (...) {
    hop->body_error = std::current_exception();
    return 0;
  }
  hop->result->body_bytes += n;
  return n;
}

// Called once the connection stands, before the request goes out: the place to judge the
// address actually connected to (a later name lookup can't change it).
int on_hop_connected(void* user, char* primary_ip, char*, int, int) {
  auto* hop = static_cast<Hop*>(user);
  // A missing address becomes empty text, which is_public_address reads as not public.
  const std::string_view ip = primary_ip ? primary_ip : "";
  const bool is_public = hop->request->is_public ? hop->request->is_public(ip) : is_public_address(ip);
  if (!is_public && *hop->public_seen && !hop->request->allow_redirect_to_private) {
    hop->refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  if (is_public) *hop->public_seen = true;
  return CURL_PREREQFUNC_OK;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A Location resolved against the address that gave it; spaces, controls and non-ASCII bytes
// percent-encoded first. None when it can't be read.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string encoded;
  for (char c : location) {
    const auto byte = static_cast<unsigned char>(c);
    // Example: a space (0x20) becomes %20 and a byte 0xC3 becomes %C3; '%' itself is kept, so a
    // Location that is already encoded is not encoded twice.
    if (byte <= 0x20 || byte >= 0x7F) {
      encoded.push_back('%');
      encoded.push_back(HEX[byte >> 4]);
      encoded.push_back(HEX[byte & 0x0F]);
    } else {
      encoded.push_back(c);
    }
  }
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  // Setting the base first and then the Location makes libcurl resolve a relative Location against
  // the base. CURLU_NON_SUPPORT_SCHEME lets other schemes parse, so that has_http_scheme is what
  // rejects them.
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, encoded.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* joined = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &joined, 0) != CURLUE_OK || !joined) return std::nullopt;
  std::string out(joined);
  // The string from curl_url_get is copied, then released with curl_free.
  curl_free(joined);
  return out;
}

// This is also false when url::try_split cannot read the address.
bool has_http_scheme(std::string_view url) {
  const auto split = url::try_split(url);
  return split && (split->scheme == "http" || split->scheme == "https");
}

// One GET of `url`. Returns false when the connection was refused by the address rule.
bool perform_hop(const HttpGetRequest& request, const std::string& url, bool& public_seen, HttpGetResult& result) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw HttpDeliveryError("libcurl could not create a handle");
  CURL* h = easy.get();
  // Each hop starts from an empty result; http_get keeps the earlier answer in a separate
  // variable.
  result = HttpGetResult{};
  result.final_url = url;
  Hop hop{&request, &result, &public_seen};
  char error_text[CURL_ERROR_SIZE] = {0};
  // The value is clamped to at least 1 ms, because zero would turn the stall check off in
  // on_progress. Example: a timeout of 0 becomes 1 ms for both the connect limit and the stall
  // limit.
  const long timeout_ms = std::max<long>(1, static_cast<long>(request.timeout.count()));

  set(h, CURLOPT_URL, url.c_str());
  set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_ERRORBUFFER, error_text);
  set(h, CURLOPT_FOLLOWLOCATION, 0L);
  set(h, CURLOPT_HTTPGET, 1L);
  set(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  if (transfers_cancelled().load()) throw HttpDeliveryError("the server is stopping");
  StallWatch watch{std::chrono::milliseconds(timeout_ms)};
  set(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  set(h, CURLOPT_XFERINFODATA, &watch);
  set(h, CURLOPT_NOPROGRESS, 0L);
  set(h, CURLOPT_HEADERFUNCTION, on_hop_header);
  set(h, CURLOPT_HEADERDATA, &hop);
  set(h, CURLOPT_WRITEFUNCTION, on_hop_body);
  set(h, CURLOPT_WRITEDATA, &hop);
  set(h, CURLOPT_PREREQFUNCTION, on_hop_connected);
  set(h, CURLOPT_PREREQDATA, &hop);

  curl_slist* raw_list = curl_slist_append(nullptr, "Accept:");
  std::unique_ptr<curl_slist, ListDeleter> list(raw_list);
  for (const auto& [name, value] : request.headers) {
    if ((name + value).find_first_of("\r\n") != std::string::npos || name.find(':') != std::string::npos)
      throw HttpDeliveryError("invalid request header " + name.substr(0, name.find_first_of("\r\n")));
    curl_slist* next = curl_slist_append(list.get(), (name + ": " + value).c_str());
    if (!next) throw HttpDeliveryError("out of memory for request headers");
    list.release();
    list.reset(next);
  }
  set(h, CURLOPT_HTTPHEADER, list.get());

  const CURLcode code = curl_easy_perform(h);
  // This is checked first, because a refused hop ends in an abort code that would otherwise be
  // thrown as an error.
  if (hop.refused) return false;
  // The exception from on_body comes next and reaches the caller unchanged, ahead of the write
  // error it caused.
  if (hop.body_error) std::rethrow_exception(hop.body_error);
  // A write error counts as success only when on_hop_header stopped after the headers; one caused
  // by the size bound or a body exception does not.
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && hop.stopped_after_headers)) {
    if (result.status == 0) {
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      result.status = static_cast<int>(status);
    }
    return true;
  }
  std::string reason = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
  // A size overrun is a reply error at once, before the delivery test below.
  if (hop.too_large) throw HttpReplyError("reply body exceeds " + std::to_string(request.max_body_bytes) + " bytes");
  if (watch.stalled) reason = "timed out: no data for " + std::to_string(timeout_ms) + " ms";
  if (watch.cancelled) reason = "cancelled: the server is stopping";
  if (undelivered_code(code)) throw HttpDeliveryError(reason);
  long header_bytes = 0;
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &header_bytes);
  // Only header bytes decide this, because a hop is a GET with no body.
  if (header_bytes <= 0) throw HttpDeliveryError(reason);
  throw HttpReplyError(reason);
}

}  // namespace

// This scans in received order, lower-casing both sides for each comparison, and returns the first
// match.
std::optional<std::string> HttpGetResult::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (text::ascii_lower(key) == text::ascii_lower(name)) return value;
  return std::nullopt;
}

// The URL is checked first, then hops run until an answer is not a followed redirect or a rule
// stops the chain; each stop returns an answer rather than throwing.
HttpGetResult http_get(const HttpGetRequest& request) {
  if (const auto split = url::try_split(request.url); !split) {
    try {
      // When try_split fails, url::split runs only to supply its error message for the delivery
      // error.
      url::split(request.url);
    } catch (const url::UrlError& error) {
      throw HttpDeliveryError(error.what());
    }
  }
  if (!has_http_scheme(request.url)) throw HttpDeliveryError("unknown url type: " + request.url);

  std::string current = request.url;
  std::map<std::string, int> visited;  // redirect targets and how often each was reached
  bool public_seen = false;
  HttpGetResult result;
  // This holds the answer of the previous hop, so a refused hop can return the redirect that led
  // to it.
  HttpGetResult previous;
  while (true) {
    // The first hop can never be refused, because public_seen starts false, so previous always
    // holds a real answer when this branch runs.
    if (!perform_hop(request, current, public_seen, result)) {
      // The address this hop connected to may not follow a public one: the redirect that led
      // here is the chain's answer.
      previous.reason += " - Redirection from a public to a private address is not allowed";
      return previous;
    }
    if (!is_followed_redirect(result.status)) return result;
    // The lookup ignores case, so a Location header in any case is found.
    const auto location = result.header("location");
    if (!location) return result;
    const auto next = resolve_location(current, *location);
    if (!next || !has_http_scheme(*next)) {
      result.reason += " - Redirection to url '" + (next ? *next : *location) + "' is not allowed";
      return result;
    }
    const auto known = visited.find(*next);
    const int seen = known == visited.end() ? 0 : known->second;
    // visited grows only with distinct targets. Example: with max_redirects 10, the chain stops at
    // the eleventh distinct target; a loop between two addresses stops at the fifth reach of
    // either one.
    if (static_cast<int>(visited.size()) >= request.max_redirects || seen >= 4) {
      result.reason =
          "The HTTP server returned a redirect error that would lead to an infinite loop.\n"
          "The last 30x error message was:\n" +
          result.reason;
      return result;
    }
    visited[*next] = seen + 1;
    // result is moved out because the next hop resets it at its start.
    previous = std::move(result);
    current = *next;
  }
}

HttpStatusError::HttpStatusError(int status, std::string url, const std::string& reason)
    : std::runtime_error("HTTP Error " + std::to_string(status) + ": " + reason), status_(status), url_(std::move(url)) {}

bool is_public_address(std::string_view ip) {
  // The text from the first '%' on, such as an IPv6 zone suffix, is cut off before parsing.
  const std::string address(ip.substr(0, ip.find('%')));
  unsigned char b[16];
  auto v4_public = [](const unsigned char* a) {
    if (a[0] == 0 || a[0] == 10 || a[0] == 127) return false;
    if (a[0] == 169 && a[1] == 254) return false;
    // Example: 172.31.x.x gives 31 & 0xF0 = 16, which is private; 172.32.x.x gives 32, which is
    // public.
    if (a[0] == 172 && (a[1] & 0xF0) == 16) return false;
    if (a[0] == 192 && a[1] == 168) return false;
    return true;
  };
  if (inet_pton(AF_INET, address.c_str(), b) == 1) return v4_public(b);
  if (inet_pton(AF_INET6, address.c_str(), b) != 1) return false;
  static constexpr unsigned char MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, MAPPED, 12) == 0) return v4_public(b + 12);
  static constexpr unsigned char ZERO[15] = {};
  if (std::memcmp(b, ZERO, 15) == 0 && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
  if ((b[0] & 0xFE) == 0xFC) return false;                                          // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;                          // fe80::/10
  return true;
}

// This returns http_send itself, so services use the real client unless a test passes another
// function.
HttpTransport default_http_transport() { return http_send; }

// on_progress and both senders read this flag, and nothing here resets it.
void cancel_http_transfers() { transfers_cancelled().store(true); }

}  // namespace tavirel_api

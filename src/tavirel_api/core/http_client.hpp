#pragma once
// Outbound HTTP: one blocking client over libcurl, injectable for tests.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavirel_api {

// Header lines in the order they are sent or were received.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http or https only
  HttpHeaders headers;  // sent in this order, after the client's own Host line
  std::string body;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Longest stall while sending the request or waiting for the next bytes of the reply
  // (zero: no limit). Checked about once a second while nothing moves.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  // Bound on the whole exchange; zero: none.
  std::chrono::milliseconds total_timeout{0};
  bool follow_redirects = false;
  std::size_t max_body_bytes = 64u << 20;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final reply; names as the server wrote them
  std::string body;     // bytes as received
};

// The request did not reach the server whole: a bad URL, name resolution, the connection,
// TLS, or sending failed or timed out. The message is the client's description of the reason.
class HttpDeliveryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The request went out but no whole reply came back: a time-out while waiting or reading,
// a connection closed early, a malformed reply, or a body over the size bound.
class HttpReplyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sends one request on a connection of its own and returns the reply, whatever its status.
// Throws HttpDeliveryError or HttpReplyError.
HttpResponse http_send(const HttpRequest& request);

// Ends every transfer under way at its next progress check (each fails as a reply error), and
// every later one at once: for a prompt stop of the server.
void cancel_http_transfers();

// The injectable form services take in their constructors.
using HttpTransport = std::function<HttpResponse(const HttpRequest&)>;
HttpTransport default_http_transport();

// ---------------------------------------------------------------------------------------------
// GET with a redirect loop of our own, for links that users and web pages hand in.

// One GET followed through its redirects: exactly 301, 302, 303 and 307, each a new GET of its
// Location (resolved against the address that gave it) with the same headers. A 308, another
// status, a missing Location, a Location that is not http or https, more than
// `max_redirects` hops, the fifth visit of one address or, after a public address, a hop to a
// loopback, private or link-local one ends the chain as that answer: an error answer from the
// address that gave it, not a failure.
struct HttpGetRequest {
  std::string url;      // http or https
  HttpHeaders headers;  // sent on every hop
  // Bounds each blocking step of every hop: connecting, and each wait for the next bytes.
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  // Receives the body of a final 2xx answer piece by piece; it may throw, which ends the
  // transfer and reaches the caller unchanged. Empty: no body is ever read (the connection is
  // closed once the headers are in). Bodies of other answers are never read.
  std::function<void(std::string_view chunk)> on_body;
  // A longer body ends the transfer with HttpReplyError; zero: no bound.
  std::uint64_t max_body_bytes = 0;
  int max_redirects = 10;
  // Whether the addresses a chain connects to may step from public to loopback, private or
  // link-local ones (a redirect to such an address is refused when this is false).
  bool allow_redirect_to_private = false;
  // Tells a public address from the others; empty: is_public_address. For tests.
  std::function<bool(std::string_view ip)> is_public;
};

struct HttpGetResult {
  int status = 0;
  std::string final_url;  // the address that gave this answer
  std::string reason;     // the status line's phrase, or why the loop stopped at a redirect
  HttpHeaders headers;    // of this answer
  std::uint64_t body_bytes = 0;  // handed to on_body
  bool is_success() const { return status >= 200 && status <= 299; }
  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// Throws HttpDeliveryError or HttpReplyError when a hop gets no answer (a bad address, name
// resolution, connection, TLS, a time-out, a dropped connection, a body over the bound), and
// whatever on_body throws. Every answer, whatever its status, is a result.
HttpGetResult http_get(const HttpGetRequest& request);

// An error answer, for callers that treat one as a failure: "HTTP Error 404: Not Found".
class HttpStatusError : public std::runtime_error {
 public:
  HttpStatusError(int status, std::string url, const std::string& reason);
  int status() const { return status_; }
  const std::string& url() const { return url_; }

 private:
  int status_;
  std::string url_;
};

// Whether an IPv4 or IPv6 address (text, as connected to) is public: not loopback, private
// (10/8, 172.16/12, 192.168/16, fc00::/7), link-local (169.254/16, fe80::/10) or unspecified;
// IPv4-mapped IPv6 addresses are judged by their IPv4 address. Unreadable text is not public.
bool is_public_address(std::string_view ip);

}  // namespace tavirel_api

#pragma once
// Outbound HTTP: one blocking client over libcurl, injectable for tests.
#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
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

}  // namespace tavirel_api

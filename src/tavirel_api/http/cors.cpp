/*
 * Answers CORS preflights, adds Access-Control-Allow-Origin to ordinary answers, and refuses
 * requests whose Host or Origin should not reach a loopback-bound API. CorsRule holds one origin
 * pattern, and preflight, decorate and loopback_guard all go through admitted, so one pattern
 * governs all three.
 */
#include "tavirel_api/http/cors.hpp"

#include "tavirel_api/core/text.hpp"

namespace tavirel_api::http {

namespace {
// Checked by exact, case-sensitive comparison, so a preflight asking for "get" is refused.
constexpr std::string_view ALL_METHODS[] = {"DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT"};
// Sent whole in every preflight answer, whatever was asked, so it must list the same methods as
// ALL_METHODS.
constexpr std::string_view ALLOW_METHODS = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";
}  // namespace

CorsRule::CorsRule(std::string_view origin_pattern) : origin_(origin_pattern) {}

bool CorsRule::admitted(std::string_view origin) const { return origin_.full_match(origin); }

std::optional<Response> CorsRule::preflight(const Request& request) const {
  if (request.method() != "OPTIONS") return std::nullopt;
  auto origin = request.header("Origin");
  auto requested_method = request.header("Access-Control-Request-Method");
  if (!origin || !requested_method) return std::nullopt;

  Response r;
  r.content_type = "text/plain; charset=utf-8";
  std::string failures;
  // Both checks run before answering so the 400 body names every failure: a foreign origin asking
  // for TRACE gets "Disallowed CORS origin, method".
  const bool origin_ok = admitted(*origin);
  if (origin_ok) r.headers.emplace_back("Access-Control-Allow-Origin", *origin);
  else failures = "origin";
  bool method_ok = false;
  for (auto m : ALL_METHODS) method_ok = method_ok || m == *requested_method;
  if (!method_ok) failures += failures.empty() ? "method" : ", method";
  // These headers go out even with a 400, but Allow-Origin is absent when the origin failed.
  r.headers.emplace_back("Vary", "Origin");
  r.headers.emplace_back("Access-Control-Allow-Methods", std::string(ALLOW_METHODS));
  r.headers.emplace_back("Access-Control-Max-Age", "600");
  // The requested headers are echoed back as they came, so an admitted origin may send any header.
  if (auto requested_headers = request.header("Access-Control-Request-Headers"))
    r.headers.emplace_back("Access-Control-Allow-Headers", *requested_headers);
  if (failures.empty()) {
    r.status = 200;
    r.body = "OK";
  } else {
    r.status = 400;
    r.body = "Disallowed CORS " + failures;
  }
  return r;
}

void CorsRule::decorate(const Request& request, Response& response) const {
  auto origin = request.header("Origin");
  // A missing or unadmitted Origin leaves the answer as it was.
  if (!origin || !admitted(*origin)) return;
  response.headers.emplace_back("Access-Control-Allow-Origin", *origin);
  response.headers.emplace_back("Vary", "Origin");
}

bool is_loopback_host(std::string_view host) {
  std::string h = text::ascii_lower(host);
  // Lowercased first, so "LOCALHOST" passes.
  if (h == "localhost" || h == "[::1]" || h == "::1") return true;
  // Any address of 127.0.0.0/8.
  if (!text::starts_with(h, "127.")) return false;
  int dots = 0;
  for (char c : h) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

std::optional<Response> loopback_guard(const Request& request, const CorsRule& cors, bool bound_to_loopback) {
  // The Host check applies only while bound to loopback, and a request without Host passes it.
  if (bound_to_loopback) {
    if (auto host = request.header("Host")) {
      std::string_view h = *host;
      // Strip the port: "[::1]:8001", "127.0.0.1:8001", "localhost".
      if (!h.empty() && h.front() == '[') {
        auto close = h.find(']');
        h = close == std::string_view::npos ? h : h.substr(0, close + 1);
      } else if (auto colon = h.rfind(':'); colon != std::string_view::npos) {
        h = h.substr(0, colon);
      }
      if (!is_loopback_host(h)) return error_response(403, "Host not allowed");
    }
  }
  const std::string& m = request.method();
  // GET, HEAD and OPTIONS skip the Origin check, and a request with no Origin header passes as
  // well.
  if (m != "GET" && m != "HEAD" && m != "OPTIONS") {
    if (auto origin = request.header("Origin"); origin && !cors.admitted(*origin))
      return error_response(403, "Origin not allowed");
  }
  return std::nullopt;
}

}  // namespace tavirel_api::http

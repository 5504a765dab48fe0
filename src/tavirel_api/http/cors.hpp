#pragma once
// The cross-origin rule and the loopback guard, applied before any route runs.
#include <optional>
#include <string>
#include <string_view>

#include "tavirel_api/core/regex.hpp"
#include "tavirel_api/http/router.hpp"

namespace tavirel_api::http {

class CorsRule {
 public:
  // `origin_pattern` must match the whole Origin header.
  explicit CorsRule(std::string_view origin_pattern);

  bool admitted(std::string_view origin) const;
  // The answer to a preflight request (OPTIONS with Access-Control-Request-Method and an Origin),
  // or none when the request is not one.
  std::optional<Response> preflight(const Request& request) const;
  // Adds the headers of an ordinary answer to a request with an admitted Origin.
  void decorate(const Request& request, Response& response) const;

 private:
  Regex origin_;
};

// The origins of the desktop user interface: http on 127.0.0.1 or localhost, ports 5173 to 5189.
inline constexpr std::string_view DESKTOP_ORIGIN_PATTERN = R"(^http://(127\.0\.0\.1|localhost):51(7[3-9]|8[0-9])$)";

// Refuses (403) what a web page could send to an unauthenticated loopback API: a foreign Host
// (DNS rebinding) while bound to loopback, and a state-changing request from a foreign Origin.
std::optional<Response> loopback_guard(const Request& request, const CorsRule& cors, bool bound_to_loopback);

bool is_loopback_host(std::string_view host);  // an address or name, without port

}  // namespace tavirel_api::http

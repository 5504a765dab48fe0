/*
 * Matches requests to routes and turns handler exceptions into answers. Paths split on '/' into
 * segments compared one to one with a route's segments, where a "{name}" segment captures any
 * non-empty part. dispatch and immediate both walk routes in registration order and let a GET
 * route answer HEAD. handler_error_answer maps known exceptions to responses for dispatch and for
 * answer_later, whose deferred work reports errors the same way.
 */
#include "tavirel_api/http/router.hpp"

#include "tavirel_api/core/log.hpp"
#include "tavirel_api/core/record.hpp"

namespace tavirel_api::http {

namespace {
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Using <= keeps a trailing empty segment: "/a/b" gives ["", "a", "b"] and "/a/" gives ["", "a",
  // ""], so the two never match the same route.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}
}  // namespace

void Router::add(std::string method, std::string pattern, Handler handler, bool immediate) {
  Route r;
  r.method = std::move(method);
  for (auto part : split_path(pattern)) r.segments.emplace_back(part);
  r.handler = std::move(handler);
  r.immediate = immediate;
  routes_.push_back(std::move(r));
}

bool Router::immediate(const Request& request) const {
  const auto parts = split_path(request.path());
  for (const auto& route : routes_) {
    const bool same_method =
        route.method == request.method() || (route.method == "GET" && request.method() == "HEAD");
    // Parameters are not captured here; only the first route matching both path and method
    // decides.
    if (same_method && match(route, parts, nullptr)) return route.immediate;
  }
  return false;
}

bool Router::match(const Route& route, const std::vector<std::string_view>& parts,
                   std::map<std::string, std::string>* params) {
  if (route.segments.size() != parts.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& seg = route.segments[i];
    // Requiring more than two characters leaves "{}" as a literal segment.
    if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
      // An empty part never fills a parameter, so "/items/" does not match "/items/{id}".
      if (parts[i].empty()) return false;
      // A name used twice in one pattern keeps the later part's value.
      if (params) (*params)[seg.substr(1, seg.size() - 2)] = std::string(parts[i]);
    } else if (seg != parts[i]) {
      return false;
    }
  }
  return true;
}

Response Router::dispatch(Request& request) const {
  const auto parts = split_path(request.path());
  const Route* partial = nullptr;
  for (const auto& route : routes_) {
    std::map<std::string, std::string> params;
    if (!match(route, parts, &params)) continue;
    const bool same_method =
        route.method == request.method() || (route.method == "GET" && request.method() == "HEAD");
    if (!same_method) {
      // Only the first path-only match is remembered; a later route that matches the method as
      // well still wins.
      if (!partial) partial = &route;
      continue;
    }
    request.set_path_params(std::move(params));
    try {
      return route.handler(request);
    } catch (...) {
      // Anything else reaches the server, which answers 500.
      if (auto answer = handler_error_answer(std::current_exception())) return std::move(*answer);
      // Bare rethrow keeps the original exception type for the server's 500 handling.
      throw;
    }
  }
  if (partial) {
    // The methods of the first route that matched the path.
    std::string allow;
    for (const auto& route : routes_) {
      if (!match(route, parts, nullptr)) continue;
      if (!allow.empty()) allow += ", ";
      allow += route.method;
      // HEAD is listed because a GET route also answers HEAD requests.
      if (route.method == "GET") allow += ", HEAD";
      break;
    }
    Response r = error_response(405, "Method Not Allowed");
    r.headers.emplace_back("Allow", allow);
    return r;
  }
  return error_response(404, "Not Found");
}

std::optional<Response> handler_error_answer(std::exception_ptr error) {
  try {
    // Rethrowing lets the catch clauses pick the answer by exception type.
    std::rethrow_exception(error);
  } catch (const rec::ValidationError& e) {
    return json_response(Json{{"detail", rec::failures_to_json(e.failures())}}, 422);
  } catch (const HttpError& e) {
    return error_response(e.status(), e.detail());
  } catch (const BodyReadError&) {
    return error_response(400, "There was an error parsing the body");
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

Response answer_of(const std::function<Response()>& work) {
  try {
    return work();
  } catch (...) {
    if (auto answer = handler_error_answer(std::current_exception())) return std::move(*answer);
    // Rethrowing inside the handler recovers a std::exception so its message reaches the log.
    try {
      throw;
    } catch (const std::exception& e) {
      log_error(std::string("a later answer failed: ") + e.what());
    } catch (...) {
      log_error("a later answer failed");
    }
    return text_response("Internal Server Error", 500);
  }
}

}  // namespace

Response answer_later(std::function<void(std::function<void()>)> run, std::function<Response()> work) {
  Response r;
  // run receives a task that copies work and deliver, so the answer is computed and delivered on
  // whatever thread run chooses.
  r.later = [run = std::move(run), work = std::move(work)](Deliver deliver) {
    run([work, deliver] { deliver(answer_of(work)); });
  };
  return r;
}

}  // namespace tavirel_api::http

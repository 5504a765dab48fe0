#pragma once
// The route table: the first route whose path and method both match runs; every error a
// handler raises becomes its answer.
#include <exception>
#include <functional>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/http/errors.hpp"
#include "tavirel_api/http/request.hpp"
#include "tavirel_api/http/response.hpp"

namespace tavirel_api::http {

using Handler = std::function<Response(Request&)>;

// First full match of path and method in registration order wins; a path that matches only
// with other methods answers 405, anything else 404.
class Router {
 public:
  // `immediate`: the handler never waits (no disk, no lock held long, no child process), so the
  // server runs it on the thread that read the request instead of handing it to a request thread.
  void add(std::string method, std::string pattern, Handler handler, bool immediate = false);
  void get(std::string pattern, Handler h) { add("GET", std::move(pattern), std::move(h)); }
  void post(std::string pattern, Handler h) { add("POST", std::move(pattern), std::move(h)); }
  void put(std::string pattern, Handler h) { add("PUT", std::move(pattern), std::move(h)); }
  void patch(std::string pattern, Handler h) { add("PATCH", std::move(pattern), std::move(h)); }
  void del(std::string pattern, Handler h) { add("DELETE", std::move(pattern), std::move(h)); }

  // Runs the matching handler and turns every error into its answer.
  Response dispatch(Request& request) const;
  // Whether the route that would answer `request` is immediate.
  bool immediate(const Request& request) const;
  std::size_t size() const { return routes_.size(); }

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" marks a parameter
    Handler handler;
    bool immediate = false;
  };
  static bool match(const Route& route, const std::vector<std::string_view>& parts,
                    std::map<std::string, std::string>* params);
  std::vector<Route> routes_;
};

// The answer to an error a handler raised: 422 with the failure list, its own answer for an
// HttpError, 400 for an unreadable body; none for any other error.
std::optional<Response> handler_error_answer(std::exception_ptr error);

// An answer worked out by `work` on a thread that `run` provides (a pool's submit); an error of
// `work` is answered as a handler's own error would be, any other as 500.
Response answer_later(std::function<void(std::function<void()>)> run, std::function<Response()> work);

}  // namespace tavirel_api::http

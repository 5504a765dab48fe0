#pragma once
// Request checks: path, query and body values read against their records, every failure kept
// for one 422 answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/record.hpp"
#include "tavirel_api/http/request.hpp"

namespace tavirel_api::http {

// Collects the failures of path, query and body checks, so one 422 answer lists them all
// before the handler does anything.
class Checks {
 public:
  explicit Checks(Request& request) : request_(request) {}

  std::string path(std::string_view name);
  template <rec::Enumeration E>
  E path_enum(std::string_view name) {
    return parse_param<E>("path", name, request_.path_param(name)).value_or(E{});
  }

  std::optional<std::string> query_text(std::string_view name) { return request_.query(name); }
  std::string query_text(std::string_view name, std::string fallback) {
    return request_.query(name).value_or(std::move(fallback));
  }
  std::optional<std::int64_t> query_int(std::string_view name, std::optional<std::int64_t> fallback,
                                        std::optional<std::int64_t> ge = {}, std::optional<std::int64_t> le = {});
  template <rec::Enumeration E>
  std::optional<E> query_enum(std::string_view name) {
    return parse_param<E>("query", name, request_.query(name));
  }

  // The JSON body checked as record R (required).
  template <rec::Record R>
  R body() {
    auto json = body_json();
    if (!json) return R{};
    R out{};
    if (!R::schema().read(*json, out, rec::root("body"), failures_)) return R{};
    return out;
  }
  // "Any JSON object" bodies.
  Json body_object();

  // Throws rec::ValidationError (answered 422) when anything failed.
  void done();
  rec::Failures& failures() { return failures_; }

 private:
  std::optional<Json> body_json();
  template <class T>
  std::optional<T> parse_param(std::string_view source, std::string_view name, const std::optional<std::string>& raw) {
    if (!raw) return std::nullopt;
    const rec::Path root = rec::root(source);
    const rec::Path path = root.child(name);
    T value{};
    if (!rec::read_value(Json(*raw), value, path, failures_)) return std::nullopt;
    return value;
  }

  Request& request_;
  rec::Failures failures_;
};

}  // namespace tavirel_api::http

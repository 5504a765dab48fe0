/*
 * Reads path, query and body values from the Request, converts each through the rec helpers under
 * a path such as ("query", name) or ("body"), and on failure records it in failures_ and returns a
 * fallback, so the handler can keep reading the rest. done then throws a single ValidationError
 * carrying every failure collected so far.
 */
#include "tavirel_api/http/checks.hpp"

#include "tavirel_api/core/text.hpp"
#include "tavirel_api/http/errors.hpp"

namespace tavirel_api::http {

// A missing path parameter yields an empty string and records no failure.
std::string Checks::path(std::string_view name) { return request_.path_param(name).value_or(std::string()); }

std::optional<std::int64_t> Checks::query_int(std::string_view name, std::optional<std::int64_t> fallback,
                                              std::optional<std::int64_t> ge, std::optional<std::int64_t> le) {
  auto raw = request_.query(name);
  // An absent query parameter is not a failure; the caller's fallback is returned.
  if (!raw) return fallback;
  const rec::Path root = rec::root("query");
  const rec::Path path = root.child(name);
  std::int64_t value = 0;
  // A value that doesn't convert to an integer is recorded under ("query", name) and the fallback
  // is returned instead of zero.
  if (!rec::read_value(Json(*raw), value, path, failures_)) return fallback;
  rec::Limits limits;
  if (ge) limits.ge = *ge;
  if (le) limits.le = *le;
  // Bounds are compared as a double; e.g. with ge 1 and le 100, "?limit=0" records a failure and
  // returns the fallback.
  if (!rec::check_number_limits(static_cast<double>(value), Json(*raw), limits, path, failures_)) return fallback;
  return value;
}

std::optional<Json> Checks::body_json() {
  const std::string& body = request_.body();
  const rec::Path root = rec::root("body");
  // An empty body is reported as a missing required field.
  if (body.empty()) {
    rec::add_failure(failures_, "missing", root, "Field required", nullptr);
    return std::nullopt;
  }
  // Only JSON content types are parsed; other bodies stay text and fail the record check.
  auto ct = request_.header("Content-Type");
  bool is_json = true;
  // A missing or blank Content-Type counts as JSON; parameters after ';' are dropped, so
  // "Application/JSON; charset=utf-8" and "application/problem+json" both parse.
  if (ct && !text::trim(*ct).empty()) {
    std::string type = text::ascii_lower(text::trim(ct->substr(0, ct->find(';'))));
    is_json = type == "application/json" || (text::starts_with(type, "application/") && text::ends_with(type, "+json"));
  }
  if (!is_json) {
    rec::add_failure(failures_, "model_attributes_type", root,
                     "Input should be a valid dictionary or object to extract fields from",
                     text::sanitize_utf8(body));
    return std::nullopt;
  }
  // Unlike the other checks, invalid UTF-8 throws at once instead of being collected.
  if (!text::is_valid_utf8(body)) throw BodyReadError("There was an error parsing the body");
  try {
    return parse_json(body);
  } catch (const nlohmann::json::parse_error& e) {
    // Position as a character index, the way the caller counts.
    std::size_t byte = e.byte > 0 ? e.byte - 1 : 0;
    if (byte > body.size()) byte = body.size();
    std::size_t pos = text::cp_index(body, byte);
    std::string what = e.what();
    // The reason is the text after the last ": " of the parser's message, or the whole message
    // when there is none.
    auto colon = what.rfind(": ");
    std::string reason = colon == std::string::npos ? what : what.substr(colon + 2);
    rec::Failure f{"json_invalid", Json::array({"body", pos}), "JSON decode error", Json::object(),
                   Json{{"error", reason}}};
    failures_.push_back(std::move(f));
    return std::nullopt;
  }
}

Json Checks::body_object() {
  auto json = body_json();
  if (!json) return Json::object();
  Json out;
  // A failed read leaves its failure recorded and hands back an empty object.
  if (!rec::read_value(*json, out, rec::root("body"), failures_)) return Json::object();
  return out;
}

void Checks::done() {
  // failures_ is moved into the exception, so the list must not be relied on after the throw.
  if (!failures_.empty()) throw rec::ValidationError(std::move(failures_));
}

}  // namespace tavirel_api::http

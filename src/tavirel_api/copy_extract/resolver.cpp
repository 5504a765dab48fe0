/*
 * Resolves a link's redirects without reading any body: one GET with a fixed User-Agent and
 * Referer and the configured time-out. Delivery and reply failures become ResolveError with the
 * original nested. Any status, an error status included, still yields a resolution.
 */
#include "tavirel_api/copy_extract/resolver.hpp"

#include <chrono>
#include <exception>

#include "tavirel_api/core/http_client.hpp"

namespace tavirel_api {

RedirectResolution UrlResolver::resolve(const std::string& url) {
  HttpGetRequest request;
  request.url = url;  // unchanged: no trimming or re-encoding
  request.headers = {{"User-Agent", std::string(RESOLVER_USER_AGENT)}, {"Referer", std::string(RESOLVER_REFERER)}};
  request.timeout = std::chrono::seconds(timeout_seconds_);
  HttpGetResult answer;
  try {
    answer = http_get(request);  // no on_body: the body of no answer is read
  } catch (const HttpDeliveryError& error) {
    std::throw_with_nested(ResolveError("Failed to resolve URL: " + std::string(error.what())));
  } catch (const HttpReplyError& error) {
    std::throw_with_nested(ResolveError("Failed to resolve URL: " + std::string(error.what())));
  }
  RedirectResolution resolution;
  resolution.original_url = url;
  // An empty final URL falls back to the input, and a status of zero or less leaves status_code
  // unset.
  resolution.resolved_url = answer.final_url.empty() ? url : answer.final_url;
  if (answer.status > 0) resolution.status_code = answer.status;
  return resolution;
}

}  // namespace tavirel_api

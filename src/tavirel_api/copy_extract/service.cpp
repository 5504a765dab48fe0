/*
 * Turns pasted share text into a response. parse_share_text fills in what it can read from the
 * text. The resolver then follows the share link. When that succeeds, the resolved link is added,
 * plus the video identifier for Douyin, and the status is raised to metadata_resolved.
 */
#include "tavirel_api/copy_extract/service.hpp"

#include "tavirel_api/copy_extract/douyin.hpp"
#include "tavirel_api/copy_extract/input_parser.hpp"

namespace tavirel_api {

CopyExtractService::CopyExtractService(std::shared_ptr<Resolver> resolver)
    : resolver_(resolver ? std::move(resolver) : std::make_shared<UrlResolver>()) {}

CopyExtractResponse CopyExtractService::extract(const std::string& source_text) const {
  CopyExtractResponse result = parse_share_text(source_text);
  // Without a link, or with an empty one, nothing is sent and the parsed result comes back as
  // parsed, keeping its original status.
  if (!result.share_url || result.share_url->empty()) return result;
  RedirectResolution resolution;
  try {
    resolution = resolver_->resolve(*result.share_url);
  } catch (const ResolveError& e) {
    // The resolver's message becomes the newest warning and the status stays as parsed.
    result.warnings.emplace_back(e.what());
    return result;
  }
  // An error answer at the end of the chain still names where the link led.
  const std::string resolved = resolution.resolved_url.empty() ? *result.share_url : resolution.resolved_url;
  result.resolved_url = resolved;
  result.aweme_id = result.source_platform == CopyResultPlatform::douyin ? extract_aweme_id(resolved) : std::nullopt;
  result.status = CopyExtractStatus::metadata_resolved;
  return result;
}

}  // namespace tavirel_api

#pragma once
// The copy extraction service: a pasted share text to share metadata in one call (parse, resolve
// the link, read the Douyin video identifier).
#include <memory>
#include <string>

#include "tavirel_api/copy_extract/resolver.hpp"
#include "tavirel_api/models/copy_extract.hpp"

namespace tavirel_api {

class CopyExtractService {
 public:
  // Null: a UrlResolver with its default time-out.
  explicit CopyExtractService(std::shared_ptr<Resolver> resolver = nullptr);

  // "metadata_only" without a link (nothing sent) or when the link can't be resolved (the
  // resolver's message as the last warning); else "metadata_resolved" with the resolved link and,
  // for Douyin, the video identifier. Only a ResolveError is caught.
  CopyExtractResponse extract(const std::string& source_text) const;

  const std::shared_ptr<Resolver>& resolver() const { return resolver_; }

 private:
  std::shared_ptr<Resolver> resolver_;
};

}  // namespace tavirel_api

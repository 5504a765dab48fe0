#pragma once
// What callers of the language models rely on: the rewrite service implements it, and tests
// of its callers (the job runner's rewrite stage, the subtitle effect director) fake it.
#include <optional>
#include <string>

#include "tavirel_api/models/enums.hpp"
#include "tavirel_api/models/rewrite.hpp"

namespace tavirel_api {

class TextGenerator {
 public:
  virtual ~TextGenerator() = default;
  // `provider` none: the configured default provider decides.
  virtual RewriteResponse rewrite_script(const std::string& script_text,
                                         std::optional<RewriteProvider> provider = std::nullopt) const = 0;
  virtual std::string generate_text(const std::string& prompt, std::optional<RewriteProvider> provider = std::nullopt,
                                    const std::string& purpose = "generate_text") const = 0;
};

}  // namespace tavirel_api

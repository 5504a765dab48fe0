#pragma once
// Free helpers of the provisioning state: the resource policy of a host and the canonical text of
// a package manifest that its fingerprint hashes.
#include <cstdint>
#include <optional>
#include <string>

#include "tavirel_api/core/json.hpp"

namespace tavirel_api {

// "low" up to 18432 MB (and for an unknown or non-positive size), "medium" up to 32768 MB,
// "high" above.
std::string resource_policy(std::optional<std::int64_t> memory_total_mb);

// Compact JSON with every object's keys sorted and non-ASCII written as itself.
std::string canonical_manifest_text(const Json& manifest);

}  // namespace tavirel_api

#pragma once
// The records the runtime provisioner hands out and persists, its constants and its error type.
// The plan, host preparation and state records are the API's own response records: a provisioner
// record and its response carry the same fields in the same order.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/models/duix_runtime.hpp"

namespace tavirel_api {

inline constexpr std::string_view DEFAULT_DUIX_RUNTIME_VERSION = "1.0.0";
inline constexpr std::string_view DEFAULT_DUIX_IMAGE_REFERENCE = "guiji2025/duix.avatar-5090:0.1.0_sdk_slim";
// Upper bounds (MB) of the "low" and "medium" resource policies.
inline constexpr std::int64_t LOW_RESOURCE_MEMORY_MB = 18432;
inline constexpr std::int64_t MEDIUM_RESOURCE_MEMORY_MB = 32768;
inline constexpr double DEFAULT_LOW_RESOURCE_IDLE_RECLAIM_DELAY_SECONDS = 120.0;

using DuixRuntimeProvisionStep = DuixRuntimeProvisionStepRecord;
using DuixRuntimeHostPrerequisite = DuixRuntimeHostPrerequisiteRecord;
using DuixRuntimeProvisionPlan = DuixRuntimeProvisionPlanResponse;
using DuixRuntimeHostPreparationResult = DuixRuntimeHostPreparationResponse;
// The provisioning state persisted as status.json: the fourteen fields in declared order.
using DuixRuntimeProvisionState = DuixRuntimeProvisionStateResponse;

// A failure of the provisioner itself, with a message for the user or the log.
class DuixRuntimeProvisioningError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The fourteen fields as a JSON object in declared order (`details` copied).
Json provision_state_to_dict(const DuixRuntimeProvisionState& state);
// A state read tolerantly: missing keys take their defaults, texts take the text form of other
// values, flags their truth. Throws std::invalid_argument when `details` can't be made a map.
DuixRuntimeProvisionState provision_state_from_dict(const Json& payload);

// int() of the value clamped to 0..100; a value that does not convert (null, other texts, lists,
// objects, NaN, infinities) gives 0.
int clamp_progress_percent(const Json& value);

}  // namespace tavirel_api

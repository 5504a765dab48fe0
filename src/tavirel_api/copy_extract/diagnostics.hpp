#pragma once
// Per-request extraction diagnostics: the pipeline's name, whether the cache answered and the
// milliseconds each step took, in the order the steps ran ("total_ms" last).
#include <string>
#include <string_view>

#include "tavirel_api/core/json.hpp"

namespace tavirel_api {

// Seconds of the monotonic high-resolution clock; only differences mean anything.
double start_timer();
// {"pipeline": <pipeline>, "cache_hit": false, "timings": {}}
Json new_extraction_diagnostics(std::string_view pipeline);
// Sets timings[name] to the milliseconds since `started_at`, rounded to 3 decimals; an earlier
// entry of that name keeps its place. Adds "timings" when the record has none.
void record_timing(Json& diagnostics, const std::string& name, double started_at);
// Records "total_ms" and hands back the same record.
Json& finish_diagnostics(Json& diagnostics, double started_at);

}  // namespace tavirel_api

#pragma once
// Identifiers: random hex and time-stamped ids.
#include <string>

namespace tavirel_api {

// `count` lower-case hex digits from the system's secure random source.
std::string random_hex(std::size_t count);
// 32 hex digits of a random version-4 UUID (like uuid4().hex).
std::string uuid_hex();
// A random version-4 UUID in its 36-character hyphenated lower-case form.
std::string uuid4();
// Current UTC time as %Y%m%dT%H%M%SZ.
std::string utc_stamp();
// "<stamp>-<first 12 hex of a uuid>", the id of jobs and workflow runs.
std::string timestamped_id();

}  // namespace tavirel_api

#pragma once
// Identifiers: random hex and time-stamped ids.
#include <string>
#include <string_view>

namespace tavirel_api {

// `count` lower-case hex digits from the system's secure random source.
std::string random_hex(std::size_t count);
// 32 hex digits of a random version-4 UUID (like uuid4().hex).
std::string uuid_hex();
// A random version-4 UUID in its 36-character hyphenated lower-case form.
std::string uuid4();
// The URL namespace of RFC 4122 (6ba7b811-9dad-11d1-80b4-00c04fd430c8), as its 16 bytes.
inline constexpr std::string_view UUID_NAMESPACE_URL{
    "\x6b\xa7\xb8\x11\x9d\xad\x11\xd1\x80\xb4\x00\xc0\x4f\xd4\x30\xc8", 16};
// 32 hex digits of the name-based (SHA-1) version-5 UUID of `name` in `namespace_uuid` (16 bytes).
std::string uuid5_hex(std::string_view namespace_uuid, std::string_view name);
// Current UTC time as %Y%m%dT%H%M%SZ.
std::string utc_stamp();
// "<stamp>-<first 12 hex of a uuid>", the id of jobs and workflow runs.
std::string timestamped_id();

}  // namespace tavirel_api

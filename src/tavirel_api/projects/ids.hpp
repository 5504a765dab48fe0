#pragma once
// Project ids: "<UTC stamp>-<slug of the name>-<8 random hex digits>", and the test that an id
// given by a caller is safe to use as a folder name.
#include <string>
#include <string_view>

#include "tavirel_api/core/datetime.hpp"

namespace tavirel_api::projects {

// The name reduced to ASCII letters, digits and single hyphens, at most 32 characters,
// "project" when nothing is left.
std::string project_slug(std::string_view name);

// %Y%m%dT%H%M%SZ of the instant in UTC.
std::string id_time_stamp(const DateTime& instant);

std::string new_project_id(std::string_view name, const DateTime& instant);

// Letters and digits of any script, "_", "-" and the CJK block, nothing else. Anything that
// passes is one path component that can't climb out of the projects folder.
bool is_safe_project_id(std::string_view project_id);

}  // namespace tavirel_api::projects

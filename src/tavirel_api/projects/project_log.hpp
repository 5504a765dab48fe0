#pragma once
// The project log, logs/project.log: one "<ISO time> <message>" line per change of the project.
#include <filesystem>
#include <string_view>

#include "tavirel_api/core/datetime.hpp"

namespace tavirel_api::projects {

// Appends one line stamped with `at`, creating the logs folder and the file when missing.
// Line breaks inside the message are written as \r and \n so one event stays one line.
void append_log(const std::filesystem::path& project_dir, const DateTime& at, std::string_view message);

}  // namespace tavirel_api::projects

#pragma once
// Server log lines on standard error.
#include <string_view>

namespace tavirel_api {

void log_info(std::string_view message);
void log_warning(std::string_view message);
void log_error(std::string_view message);

}  // namespace tavirel_api

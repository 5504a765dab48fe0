#pragma once
// The runners' command line: one required option, --request PATH, read the way the model
// environments' argument parser reads it (--request=PATH, unique prefixes such as --req, -h).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavirel_api::runners {

struct RequestArgs {
  std::optional<std::string> request;  // set when the command line was good
  int exit_code = 0;                   // when `request` is unset: 2 for a usage error, 0 after help
  std::string out;                     // help text for standard output
  std::string err;                     // usage error for standard error
};

RequestArgs parse_request_args(std::string_view prog, std::string_view description, const std::vector<std::string>& args);

}  // namespace tavirel_api::runners

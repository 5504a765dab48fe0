#pragma once
// The server program's command line.
#include <optional>
#include <string>
#include <vector>

namespace tavirel_api {

struct ServerArgs {
  std::string host = "127.0.0.1";
  int port = 8001;
};

// Result of reading the command line: the options, or the text to print and the exit status.
struct ParsedArgs {
  std::optional<ServerArgs> args;
  std::string output;  // usage or help text
  int exit_code = 0;   // 0 after --help, 2 after a usage error
  bool to_stderr = false;
};

ParsedArgs parse_args(const std::vector<std::string>& argv, const std::string& prog = "brenvik");

}  // namespace tavirel_api

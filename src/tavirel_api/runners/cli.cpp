/*
 * Parses a runner's command line into a RequestArgs holding the request path, the help text, or a
 * usage error with exit code 2. Arguments are read left to right. Help returns at once, wherever
 * it appears. The missing-request check comes before the unrecognized-arguments check.
 */
#include "tavirel_api/runners/cli.hpp"

namespace tavirel_api::runners {
namespace {

std::string usage(std::string_view prog) { return "usage: " + std::string(prog) + " [-h] --request REQUEST\n"; }

RequestArgs usage_error(std::string_view prog, const std::string& message) {
  RequestArgs r;
  r.exit_code = 2;
  r.err = usage(prog) + std::string(prog) + ": error: " + message + "\n";
  return r;
}

bool is_prefix_of(std::string_view arg, std::string_view option) {
  // Arguments of two characters or fewer never match, so "--" alone is no abbreviation; "--req"
  // matches "--request".
  return arg.size() > 2 && arg.size() <= option.size() && option.substr(0, arg.size()) == arg;
}

}  // namespace

RequestArgs parse_request_args(std::string_view prog, std::string_view description, const std::vector<std::string>& args) {
  std::optional<std::string> request;
  std::vector<std::string> extra;
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and anything after "--" are positional, so they are reported as unrecognized
    // arguments.
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      extra.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "-h" || (arg.rfind("--", 0) == 0 && is_prefix_of(arg, "--help"))) {
      RequestArgs r;
      r.out = usage(prog) + "\n" + std::string(description) +
              "\n\noptions:\n  -h, --help         show this help message and exit\n"
              "  --request REQUEST  Path to request JSON\n";
      return r;
    }
    const std::size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    if (name.rfind("--", 0) == 0 && is_prefix_of(name, "--request")) {
      if (eq != std::string::npos) {
        request = arg.substr(eq + 1);
        continue;
      }
      // The next argument is taken as the value unless it starts with '-' and is longer than one
      // character: "-" alone is a value, "-x" is not.
      const bool has_value = i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-');
      if (!has_value) return usage_error(prog, "argument --request: expected one argument");
      // A later --request replaces an earlier one.
      request = args[++i];
      continue;
    }
    extra.push_back(arg);
  }
  if (!request) return usage_error(prog, "the following arguments are required: --request");
  if (!extra.empty()) {
    std::string joined;
    for (const auto& e : extra) joined += (joined.empty() ? "" : " ") + e;
    return usage_error(prog, "unrecognized arguments: " + joined);
  }
  RequestArgs r;
  r.request = std::move(request);
  return r;
}

}  // namespace tavirel_api::runners

/*
 * Parses the server's command line, accepting only --host and --port, each given as "--name value"
 * or "--name=value". It returns either the options or the usage text with an exit status.
 */
#include "tavirel_api/app/cli.hpp"

#include "tavirel_api/core/numbers.hpp"

namespace tavirel_api {

namespace {
// The ParsedArgs initializers are, in order: the options, the text, the exit code and the stderr
// flag. A failure sends exit code 2 and the usage text to stderr.
std::string usage(const std::string& prog) { return "usage: " + prog + " [-h] [--host HOST] [--port PORT]\n"; }

ParsedArgs fail(const std::string& prog, const std::string& message) {
  return ParsedArgs{std::nullopt, usage(prog) + prog + ": error: " + message + "\n", 2, true};
}
}  // namespace

ParsedArgs parse_args(const std::vector<std::string>& argv, const std::string& prog) {
  ServerArgs out;
  std::vector<std::string> unknown;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // Help is answered as soon as it is reached, so unknown arguments before it go unreported. An
    // error met earlier, such as a --port without a value, is returned first.
    if (a == "-h" || a == "--help") {
      return ParsedArgs{std::nullopt,
                        usage(prog) +
                            "\nRun the Tavirel local API server.\n\noptions:\n"
                            "  -h, --help   show this help message and exit\n  --host HOST\n  --port PORT\n",
                        0, false};
    }
    std::string name = a, value;
    bool inline_value = false;
    // Only arguments starting with "--" are split at their first '=', so "-x=1" stays whole and is
    // reported as unknown.
    if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inline_value = true;
    }
    // Unknown arguments are collected, not refused at once, so all of them can be reported
    // together after the loop.
    if (name != "--host" && name != "--port") {
      unknown.push_back(a);
      continue;
    }
    if (!inline_value) {
      // A following option is not a value.
      if (i + 1 >= argv.size() || (argv[i + 1].size() > 1 && argv[i + 1][0] == '-' &&
                                   !parse_int(argv[i + 1]).has_value()))
        return fail(prog, "argument " + name + ": expected one argument");
      // A number that starts with '-', and a lone "-", are still taken as values. For example,
      // "--port -1" sets the port to -1, while "--host --port" fails because no value follows
      // --host.
      value = argv[++i];
    }
    if (name == "--host") {
      out.host = value;
    } else {
      auto port = parse_int(value);
      // This check keeps the parsed number within the range of int before the narrowing cast. For
      // example, "--port 99999999999" is refused as an invalid int.
      if (!port || *port < INT32_MIN || *port > INT32_MAX)
        return fail(prog, "argument --port: invalid int value: '" + value + "'");
      out.port = static_cast<int>(*port);
    }
  }
  if (!unknown.empty()) {
    std::string joined;
    for (const auto& u : unknown) joined += (joined.empty() ? "" : " ") + u;
    return fail(prog, "unrecognized arguments: " + joined);
  }
  return ParsedArgs{out, {}, 0, false};
}

}  // namespace tavirel_api

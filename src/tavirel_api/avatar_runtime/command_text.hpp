#pragma once
// Text and path helpers of the runtime commands: quoting for the log, for Bash and for
// PowerShell, joining Bash steps, the distribution's view of a host path, output tails, JSON
// objects inside script output, the WSL failure signatures, and the Python forms the runtime log
// writes values in.
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/powershell.hpp"

namespace tavirel_api::provisioning {

// The command line as a log shows it: every argument shell-quoted, joined by blanks. Never run.
std::string format_command(const std::vector<std::string>& args);

using tavirel_api::powershell_array_literal;
using tavirel_api::powershell_single_quote;

// Every non-blank step in parentheses (its own white space kept), joined by " && ".
std::string join_shell_steps(std::initializer_list<std::string_view> steps);

// Where the distribution sees a host path: "X:\a\b" becomes "/mnt/x/a/b". A POSIX path (the
// stand-in hosts) is made absolute and otherwise left as it is. A share path has no such view:
// DuixRuntimeProvisioningError naming it.
std::string windows_path_to_wsl_path(const std::filesystem::path& path);

// The JSON object that `value` is, or else the first complete object inside it; an empty object
// when there is none (or when the whole text is JSON but no object).
Json try_parse_json_object(std::string_view value);
// The left-most "{" at which a whole JSON object can be read (what follows it is ignored).
Json parse_embedded_json_object(std::string_view value);

// True when the lower-cased text holds any of the signatures.
bool contains_any_lowered(std::string_view text, std::initializer_list<std::string_view> signatures);
bool looks_like_wsl_kernel_update_required(std::string_view output);
bool looks_like_wsl_install_location_exists(std::string_view output);

// <state_dir>/wsl/users/<identity>/<distro_name>, the identity naming the Windows user from
// USERDOMAIN and USERNAME ("current-user" without either), made safe for a folder name.
std::filesystem::path user_scoped_wsl_install_root(const std::filesystem::path& state_dir,
                                                   std::string_view distro_name);

// Python's repr of a value as the runtime log writes it: {'key': 'text', 'n': 1, 'x': None}.
std::string python_repr(const Json& value);
// Seconds with one decimal, as "%.1f" writes them (600 gives 600.0).
std::string format_seconds(double seconds);

}  // namespace tavirel_api::provisioning

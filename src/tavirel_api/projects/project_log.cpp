/*
 * Appends one timestamped line per project event to the folder's logs/project.log.
 */
#include "tavirel_api/projects/project_log.hpp"

#include "tavirel_api/core/files.hpp"

namespace tavirel_api::projects {

void append_log(const std::filesystem::path& project_dir, const DateTime& at, std::string_view message) {
  std::string line = at.to_iso();
  line += ' ';
  // A message "a", newline, "b" is written as the four characters a, backslash, n, b.
  for (char c : message) {
    if (c == '\n') line += "\\n";
    else if (c == '\r') line += "\\r";
    else line += c;
  }
  append_line(project_dir / "logs" / "project.log", line);
}

}  // namespace tavirel_api::projects

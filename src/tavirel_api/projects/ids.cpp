#include "tavirel_api/projects/ids.hpp"

#include <ctime>

#include "tavirel_api/core/ids.hpp"
#include "tavirel_api/core/regex.hpp"
#include "tavirel_api/core/text.hpp"

namespace tavirel_api::projects {
namespace {

constexpr std::size_t MAX_SLUG_LENGTH = 32;

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string project_slug(std::string_view name) {
  // Byte-wise is enough: every non-ASCII byte falls in a run that collapses to one hyphen.
  std::string slug;
  bool in_run = false;
  for (unsigned char c : text::trim(name)) {
    if (is_ascii_alnum(c)) {
      slug += static_cast<char>(c);
      in_run = false;
    } else if (!in_run) {
      slug += '-';
      in_run = true;
    }
  }
  const auto first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "project";
  slug = slug.substr(first, slug.find_last_not_of('-') - first + 1);
  // Cut after trimming the hyphens, so a slug may end with one.
  if (slug.size() > MAX_SLUG_LENGTH) slug.resize(MAX_SLUG_LENGTH);
  return slug;
}

std::string id_time_stamp(const DateTime& instant) {
  std::int64_t micros = instant.utc_micros();
  std::int64_t seconds = micros / 1000000;
  if (micros % 1000000 < 0) --seconds;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string new_project_id(std::string_view name, const DateTime& instant) {
  return id_time_stamp(instant) + "-" + project_slug(name) + "-" + uuid_hex().substr(0, 8);
}

bool is_safe_project_id(std::string_view project_id) {
  // Letters and numbers of any script (combining marks are not letters), "_", "-" and the CJK block.
  static const Regex SAFE_ID(R"(\A[\p{L}\p{N}_\-\x{4e00}-\x{9fff}]+\z)");
  return text::is_valid_utf8(project_id) && SAFE_ID.full_match(project_id);
}

}  // namespace tavirel_api::projects

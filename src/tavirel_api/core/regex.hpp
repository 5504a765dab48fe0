#pragma once
// PCRE2 patterns compiled once, with UTF and Unicode character properties on.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavirel_api {

class Regex {
 public:
  // Throws std::invalid_argument for a bad pattern. `caseless` adds PCRE2_CASELESS.
  explicit Regex(std::string_view pattern, bool caseless = false);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  struct Match {
    std::size_t begin = 0, end = 0;                 // byte offsets of the whole match
    std::vector<std::optional<std::string>> groups;  // group 0 is the whole match
    std::string group(std::size_t i) const { return i < groups.size() && groups[i] ? *groups[i] : std::string(); }
  };

  bool full_match(std::string_view subject) const;
  std::optional<Match> search(std::string_view subject, std::size_t start = 0) const;
  std::vector<Match> find_all(std::string_view subject) const;
  // Replaces every match; `replacement` may use $1 style group references.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavirel_api

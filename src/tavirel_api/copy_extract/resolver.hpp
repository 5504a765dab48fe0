#pragma once
// Follows a share link through its redirects to the address where it lands, without reading
// any body.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavirel_api {

struct RedirectResolution {
  std::string original_url;  // as given to resolve
  std::string resolved_url;  // where the chain ended (the address of the last answer)
  std::optional<int> status_code;
  bool operator==(const RedirectResolution&) const = default;
};

// No answer at all could be had: "Failed to resolve URL: <reason>". The client's error is nested.
class ResolveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  // An HTTP error answer is a result; throws ResolveError when nothing answered.
  virtual RedirectResolution resolve(const std::string& url) = 0;
};

inline constexpr std::string_view RESOLVER_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36";
inline constexpr std::string_view RESOLVER_REFERER = "https://www.douyin.com/";

// Over http_get: the two headers above on every hop, `timeout_seconds` for each blocking step.
// A malformed link (one the URL splitter rejects) fails as an unreachable one.
class UrlResolver : public Resolver {
 public:
  explicit UrlResolver(int timeout_seconds = 10) : timeout_seconds_(timeout_seconds) {}
  RedirectResolution resolve(const std::string& url) override;
  int timeout_seconds() const { return timeout_seconds_; }

 private:
  int timeout_seconds_;
};

}  // namespace tavirel_api

#pragma once
// Progress triples of the voice runners and the call that forwards them.
#include <functional>
#include <optional>
#include <string>

namespace tavirel_api::runners {

struct ProgressTriple {
  int progress = 0;
  std::string message;
  std::optional<std::string> log_message;
  bool operator==(const ProgressTriple&) const = default;
};

using ProgressCallback = std::function<void(int, const std::string&, const std::optional<std::string>&)>;

// Calls the callback when there is one; without one, nothing is reported anywhere.
inline void emit_progress(const ProgressCallback& callback, int progress, const std::string& message,
                          const std::optional<std::string>& log_message = std::nullopt) {
  if (callback) callback(progress, message, log_message);
}

}  // namespace tavirel_api::runners

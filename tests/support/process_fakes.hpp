#pragma once
// A process runner that records its calls and answers from a script, and the message of an
// expected error, for the tests of the engine adapters.
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavirel_api/core/process.hpp"

namespace tavirel_test {

struct FakeRunner {
  std::vector<std::vector<std::string>> commands;
  std::vector<tavirel_api::ProcessOptions> options;
  std::function<tavirel_api::ProcessResult(const std::vector<std::string>&)> answer = [](const auto&) {
    return tavirel_api::ProcessResult{};
  };
  tavirel_api::ProcessRunner runner() {
    return [this](const std::vector<std::string>& command, const tavirel_api::ProcessOptions& o) {
      commands.push_back(command);
      options.push_back(o);
      return answer(command);
    };
  }
};

// A finished child's result.
inline tavirel_api::ProcessResult result(int code, std::string out = "", std::string err = "") {
  return tavirel_api::ProcessResult{code, std::move(out), std::move(err), 0};
}

// The message of the `Error` that `call` throws; "other error: ..." or "no error" otherwise.
template <class Error>
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other error: ") + e.what();
  }
  return "no error";
}

}  // namespace tavirel_test

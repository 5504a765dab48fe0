#pragma once
// A named background thread that nobody joins: it does not keep the program from ending, and it
// keeps alive whatever its body holds until the body returns. Others can ask whether it still
// runs and wait for its end with a time limit.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tavirel_api {

class BackgroundThread {
 public:
  // Starts `body` at once. An exception escaping it is logged, never passed on. Throws
  // std::system_error when no thread can be had.
  static std::shared_ptr<BackgroundThread> start(std::string name, std::function<void()> body);

  const std::string& name() const { return name_; }
  bool is_alive() const;
  // Whether the caller runs on this thread.
  bool is_current() const;
  // Until the body has returned, or at most `timeout_seconds` when given.
  void wait(std::optional<double> timeout_seconds = std::nullopt) const;

  explicit BackgroundThread(std::string name) : name_(std::move(name)) {}

 private:
  std::string name_;
  mutable std::mutex mutex_;
  mutable std::condition_variable ended_;
  bool finished_ = false;
  std::thread::id id_;
};

}  // namespace tavirel_api

#pragma once
// A shared value swapped atomically: readers take a snapshot (a shared_ptr) and keep it for the
// whole operation, while a settings change puts a new value in place.
#include <atomic>
#include <memory>

namespace tavirel_api {

template <class T>
class Slot {
 public:
  std::shared_ptr<T> get() const { return value_.load(std::memory_order_acquire); }
  void set(std::shared_ptr<T> value) { value_.store(std::move(value), std::memory_order_release); }
  explicit operator bool() const { return get() != nullptr; }

 private:
  std::atomic<std::shared_ptr<T>> value_;
};

}  // namespace tavirel_api

#pragma once
// Work over long lists split across a few threads: converting thousands of stored rows or
// reading thousands of small status documents is bound by one core or by system calls.
#include <algorithm>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace tavirel_api {

// Calls `work(begin, end)` on consecutive chunks of [0, count), in parallel when the list is
// long enough to pay for the threads. The first error of any chunk is thrown after all ended.
template <class Work>
void for_each_chunk(std::size_t count, Work&& work, std::size_t min_chunk = 250) {
  const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  const std::size_t chunks = std::clamp<std::size_t>(count / min_chunk, 1, std::min<std::size_t>(cores, 8));
  if (chunks == 1) {
    work(std::size_t{0}, count);
    return;
  }
  const std::size_t size = (count + chunks - 1) / chunks;
  std::vector<std::exception_ptr> errors(chunks);
  std::vector<std::thread> threads;
  threads.reserve(chunks - 1);
  const auto run = [&](std::size_t i) {
    try {
      work(i * size, std::min(count, (i + 1) * size));
    } catch (...) {
      errors[i] = std::current_exception();
    }
  };
  for (std::size_t i = 1; i < chunks; ++i) threads.emplace_back(run, i);
  run(0);
  for (auto& t : threads) t.join();
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace tavirel_api

// Independent calls that wait on the system (flushes) spread over a few
// threads: many flushes in flight let the file system bring them to disk
// together. Shared by the POSIX and the Win32 sources.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {

// The flushes in flight at once.
constexpr size_t kParallelCalls = 8;

// Calls call(i) for i in [0, count), each once, on up to kParallelCalls
// threads (on the calling thread alone where no thread can be had). call
// returns 0 for success or an error code. After a failure no further call
// starts; *failure receives the lowest i that failed (count when none did)
// and *error its code.
template <typename Error, typename Call>
void CallInParallel(size_t count, Call call, size_t* failure, Error* error) {
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex lock;
  *failure = count;
  auto work = [&] {
    for (size_t i; !stop.load() && (i = next.fetch_add(1)) < count;) {
      const Error result = call(i);
      if (result == Error()) continue;
      stop.store(true);
      std::lock_guard<std::mutex> hold(lock);
      if (i < *failure) {
        *failure = i;
        *error = result;
      }
    }
  };
  std::vector<std::thread> threads;
  const size_t helpers = std::min(kParallelCalls, count) > 1 ? std::min(kParallelCalls, count) - 1 : 0;
  try {
    for (size_t t = 0; t < helpers; ++t) threads.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads, or none: the calling thread does the rest.
  }
  work();
  for (std::thread& thread : threads) thread.join();
}

}  // namespace platform

// The best of a number of timed rounds: what a benchmark reports, so that a
// busy machine's slow rounds do not count against the code.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <vector>

namespace rez::bench {

// The fastest of `rounds` calls of f, in milliseconds; prepare runs before
// each call, outside the time.
template <class F, class P = void (*)()>
double best_ms(
    F f, P prepare = [] {}, int rounds = 10) {
  double best = std::numeric_limits<double>::max();
  for (int i = 0; i < rounds; ++i) {
    prepare();
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// The p-th fraction (0.5 the median) of a run of timings; 0 for none.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace rez::bench

// Timing helpers of the benchmarks: the best of a number of timed rounds,
// so that a busy machine's slow rounds do not count against the code, and
// rounds of a floor and the code taken in turn, their ratio within each round.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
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

// Seconds one call of f takes.
template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The medians of a's times, of b's times (seconds) and of the ratios b/a.
struct Paired {
  double a, b, ratio;
};

// Runs a and b one after the other n times, `before` ahead of each, so that
// the machine's drift touches both alike.
template <class A, class B, class P = void (*)()>
Paired paired(
    int n, A&& a, B&& b, P before = [] {}) {
  std::vector<double> ta, tb, r;
  for (int i = 0; i < n; ++i) {
    before();
    ta.push_back(seconds(a));
    before();
    tb.push_back(seconds(b));
    r.push_back(tb.back() / ta.back());
  }
  return {percentile(ta, 0.5), percentile(tb, 0.5), percentile(r, 0.5)};
}

// A floor and the code measured against it, timed in rounds: each round
// runs the two back to back, the one that goes first changing every round,
// so a moment of load on a shared machine falls on both of a round's runs
// alike and the ratio is taken within the round. Times in milliseconds.
struct Turns {
  std::vector<double> floor_ms, code_ms;
  // The median of the rounds' code/floor ratios: the figure an aim checks.
  double ratio() const {
    std::vector<double> r;
    for (std::size_t i = 0; i < floor_ms.size() && i < code_ms.size(); ++i)
      r.push_back(floor_ms[i] > 0 ? code_ms[i] / floor_ms[i] : std::numeric_limits<double>::infinity());
    return r.empty() ? std::numeric_limits<double>::quiet_NaN() : percentile(std::move(r), 0.5);
  }
  double floor_median() const { return percentile(floor_ms, 0.5); }
  double code_median() const { return percentile(code_ms, 0.5); }
  double floor_best() const { return floor_ms.empty() ? 0 : *std::min_element(floor_ms.begin(), floor_ms.end()); }
  double code_best() const { return code_ms.empty() ? 0 : *std::min_element(code_ms.begin(), code_ms.end()); }
  // The best code time over the best floor time, printed beside the median.
  double best_ratio() const {
    return floor_best() > 0 ? code_best() / floor_best() : std::numeric_limits<double>::quiet_NaN();
  }
};

// `rounds` rounds of floor() and code(), the floor first in even rounds and
// the code first in odd ones; prepare() runs ahead of each code() call,
// outside its time (a fresh folder for a cold run, say).
template <class F, class C, class P = void (*)()>
Turns turns(
    int rounds, F&& floor, C&& code, P prepare = [] {}) {
  Turns t;
  const auto time_ms = [](auto& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      t.floor_ms.push_back(time_ms(floor));
      prepare();
      t.code_ms.push_back(time_ms(code));
    } else {
      prepare();
      t.code_ms.push_back(time_ms(code));
      t.floor_ms.push_back(time_ms(floor));
    }
  }
  return t;
}

// A file's whole content; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
  std::string out;
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

// Writes text as the file's whole content, making its folder first.
inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

}  // namespace rez::bench

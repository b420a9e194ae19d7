// The aims of a benchmark: a figure on the wrong side of its aim is a miss,
// told on stderr (stdout keeps the benchmark's own figures), and the program's exit status says
// whether any was missed (scripts/bench names the programs that missed).
//
// REZ_BENCH_AIM_SCALE (a positive number, 1 unless set) makes every aim
// stricter or looser at once: an "at most" aim is multiplied by it, an "at
// least" aim divided by it, so 0.01 makes every aim out of reach and shows
// that a miss is reported.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace rez::bench {

// The scale the environment gives; 1 when it is absent or not a positive number.
inline double aim_scale_from(const char* text) {
  if (!text || !*text) return 1.0;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v > 0.0) || v > 1e9) return 1.0;
  return v;
}

inline double aim_scale() {
  static const double scale = aim_scale_from(std::getenv("REZ_BENCH_AIM_SCALE"));
  return scale;
}

class Aims {
 public:
  explicit Aims(double scale = aim_scale()) : scale_(scale) {}

  // A figure that should not be over its aim (a ratio, a time).
  bool at_most(std::string_view what, double value, double aim) { return check(what, value, aim * scale_, true); }
  // A figure that should not be under its aim (a throughput ratio).
  bool at_least(std::string_view what, double value, double aim) { return check(what, value, aim / scale_, false); }
  // A condition that is no figure (the benchmark's own work went wrong).
  bool holds(std::string_view what, bool ok) {
    if (!ok) {
      std::fflush(stdout);
      std::fprintf(stderr, "  FAILED: %.*s\n", static_cast<int>(what.size()), what.data());
      missed_.emplace_back(what);
    }
    return ok;
  }

  const std::vector<std::string>& missed() const { return missed_; }

  // 0 when every aim was met; otherwise names the misses and gives 1.
  int exit_code() const {
    if (missed_.empty()) return 0;
    std::fflush(stdout);
    std::fprintf(stderr, "missed %zu aim(s):", missed_.size());
    for (const auto& m : missed_) std::fprintf(stderr, " [%s]", m.c_str());
    std::fprintf(stderr, "\n");
    return 1;
  }

 private:
  bool check(std::string_view what, double value, double aim, bool most) {
    const bool ok = value == value && (most ? value <= aim : value >= aim);  // NaN is a miss
    if (!ok) {
      std::fflush(stdout);
      std::fprintf(stderr, "  MISSED: %.*s %.3f (aim: at %s %.3f)\n", static_cast<int>(what.size()), what.data(), value,
                  most ? "most" : "least", aim);
      missed_.emplace_back(what);
    }
    return ok;
  }

  double scale_;
  std::vector<std::string> missed_;
};

}  // namespace rez::bench

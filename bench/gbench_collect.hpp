// A Google Benchmark reporter that keeps each run's time per iteration, so a
// benchmark program can check the ratios between its runs against its aims.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace rez::bench {

class Collect : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // a's time over b's; 0 when either did not run.
  double ratio(const std::string& a, const std::string& b) const {
    const auto ia = ns.find(a), ib = ns.find(b);
    if (ia == ns.end() || ib == ns.end() || ib->second <= 0) return 0.0;
    return ia->second / ib->second;
  }
};

}  // namespace rez::bench

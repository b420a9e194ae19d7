#pragma once
// The bench gate of a release cut: a repository that holds
// scripts/bench/budgets.json has its latest bench result (REZ_BENCH_DIR,
// else .rez/bench/latest) judged — present, with a usable run time, at most
// 48 hours old, within every budget. It never refuses a cut: what it finds
// is advice, a `bench` report on the release and, with the person's note,
// a paragraph in the notes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json/value.hpp"

namespace rez::releases {

struct BenchGate {
  std::optional<std::string> advice;  // none: green
  std::optional<json::Object> summary;
};

// None when there is no repository or it has not opted in. `now_ms`: Unix
// milliseconds, read once at the start of the cut.
std::optional<BenchGate> bench_gate(const std::optional<std::filesystem::path>& repo, std::int64_t now_ms);

// What the cut writes of the gate.
struct BenchRecord {
  json::Object report;                    // {kind: "bench", name: "Bench", summary, ...}
  std::string notes;                      // the request's notes with the bench paragraph when called for
  std::optional<std::string> gate_advice;  // for the caller, when red and no note
};
BenchRecord record_bench(const BenchGate& gate, const std::string& version_as_sent, const std::string& notes,
                         const std::optional<std::string>& bench_note);

}  // namespace rez::releases

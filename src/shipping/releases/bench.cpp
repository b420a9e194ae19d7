/*
 * Judges a repository's latest bench result and turns the judgement into what a release cut
 * records. The gate checks presence, run time, age and verdict in that order and stops at the
 * first problem, leaving one piece of advice; no advice means green. The record step combines that
 * advice with the person's note, which decides whether the notes gain a paragraph or the caller
 * gets a message.
 */
#include "shipping/releases/bench.hpp"

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json_file/json_file.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"

namespace rez::releases {

namespace fs = std::filesystem;

namespace {

// 48 hours: 48 × 3,600 × 1,000 ms. The comparison is strict, so a result of exactly this age still
// passes.
constexpr std::int64_t kStaleMs = 172'800'000;

// A missing file, a failed read and broken JSON all give none, so the gate reports each of them as
// no bench result.
std::optional<json::Value> read_json_bench(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto text = json_file::read_text(path);
  if (!text || !*text) return std::nullopt;
  auto v = json::parse(**text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// An absent key becomes an explicit null, so the summary has the same keys whatever the result
// left out.
json::Value member_or_null(const json::Value* obj, const char* key) {
  if (!obj || !obj->is_object()) return json::Value();
  const json::Value* m = obj->find(key);
  return m ? *m : json::Value();
}

}  // namespace

std::optional<BenchGate> bench_gate(const std::optional<fs::path>& repo, std::int64_t now_ms) {
  if (!repo) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*repo / "scripts/bench/budgets.json", ec)) return std::nullopt;
  // A variable set to the empty string counts as unset.
  const auto set = env::raw("REZ_BENCH_DIR");
  const fs::path folder = set && !set->empty() ? fs::path(*set) : *repo / ".rez/bench/latest";
  const auto verdict = read_json_bench(folder / "verdict.json");
  const auto result = read_json_bench(folder / "result.json");
  BenchGate gate;
  if (!verdict || !result) {
    const std::string f = folder.string();
    gate.advice = "no bench result in " + f + " (node scripts/bench/bench.mjs run --kivd <release kivd> --suites server,soak --out " +
                  f + ")";
    return gate;
  }
  const json::Value* meta = result->is_object() ? result->find("meta") : nullptr;
  const json::Value* when = meta && meta->is_object() ? meta->find("when") : nullptr;
  const auto at = when && when->is_string() ? time::ms_from_iso(when->as_string()) : std::nullopt;
  if (!at) {
    gate.advice = "the bench result carries no usable run time";
    return gate;
  }
  // Filled before the age and the verdict are judged, so a stale or failing result still shows its
  // figures in the report. A usable time also proves that the result and its meta are objects,
  // which the lookups below rely on.
  json::Object summary;
  for (const char* key : {"when", "version", "machine", "suites"}) summary.push_back(key, member_or_null(meta, key));
  const json::Value* metrics = result->find("metrics");
  summary.push_back("metrics", metrics && metrics->is_object() ? *metrics : json::Value(json::Object{}));
  gate.summary = std::move(summary);
  // A run time ahead of the clock counts as age 0 instead of going negative.
  const std::int64_t age = std::max<std::int64_t>(0, now_ms - static_cast<std::int64_t>(*at));
  if (age > kStaleMs) {
    // Whole hours, rounded down: 172,800,001 ms is too old yet reads as "48 hours old".
    gate.advice = "the bench result is " + std::to_string(age / 1000 / 3600) + " hours old (limit 48)";
    return gate;
  }
  const json::Value* pass = verdict->is_object() ? verdict->find("pass") : nullptr;
  // Only a boolean true is green; the string "true" falls through to the failures.
  if (pass && pass->is_bool() && pass->as_bool()) return gate;
  const json::Value* failures = verdict->is_object() ? verdict->find("failures") : nullptr;
  std::size_t count = 0;
  std::string listed;
  std::size_t named = 0;
  if (failures && failures->is_array()) {
    // Counts every entry, while only strings are named, and at most five of them: ["a",3,"b"]
    // gives "3 bench budget(s) failed: a; b".
    count = failures->as_array().size();
    for (const auto& f : failures->as_array()) {
      if (!f.is_string() || named == 5) continue;
      listed += (named++ ? "; " : "") + f.as_string();
    }
  }
  gate.advice = std::to_string(count) + " bench budget(s) failed: " + listed;
  return gate;
}

BenchRecord record_bench(const BenchGate& gate, const std::string& version, const std::string& notes,
                         const std::optional<std::string>& bench_note) {
  BenchRecord out;
  // A note of nothing but spaces is treated as no note from here on.
  const std::string note = bench_note ? std::string(text::trim(*bench_note)) : std::string();
  std::string summary = "within every budget";
  if (gate.advice) summary = "RED, released anyway: " + *gate.advice + (note.empty() ? "" : ". Note: " + note);
  out.report.push_back("kind", "bench");
  out.report.push_back("name", "Bench");
  out.report.push_back("summary", summary);
  if (gate.summary)
    for (const auto& [k, v] : *gate.summary) out.report.push_back(k, v);
  out.notes = notes;
  if (gate.advice && !note.empty()) {
    // The blank line is added only after notes that have some text.
    if (!text::trim(notes).empty()) out.notes += "\n\n";
    out.notes += "Bench: released although the bench is red. " + note;
  }
  // The other half of the red case: a cut yields either the paragraph in its notes or this
  // message, never both.
  if (gate.advice && note.empty())
    out.gate_advice = "Bench would want this fixed before cutting " + version + ": " + *gate.advice + ". " + version +
                      " is cut anyway (a benchNote says why it goes out); this is advice, not a gate";
  return out;
}

}  // namespace rez::releases

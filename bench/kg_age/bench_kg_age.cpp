// The Cypher plan over 10,000 read queries of the graph mirror (the write
// checks, the result columns, the capped limit and the SQL under a fresh
// safety tag each) beside a plain byte scan of the same texts that follows
// the quotes and counts the words outside them, each byte looked at once: at most 3 times the scan.
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "aim.hpp"
#include "kg/age/age.hpp"
#include "rounds.hpp"

using namespace rez;

namespace {

std::vector<std::string> kg_age_queries() {
  static const char* shapes[] = {
      "MATCH (n:task) WHERE n.title CONTAINS 'item %d' RETURN n.id, n.title AS title",
      "MATCH (a:doc)-[r:mentions]->(b:symbol) WHERE a.id = 'doc:docs/d%d.md' RETURN b.id, r.weight LIMIT 50",
      "match (n) where n.kind = 'file' and n.size > %d return n.id as id, n.size order by n.size desc limit 5000",
      "MATCH (c:commit)-[:touched]->(f:file) WHERE c.short = 'abc%d' RETURN DISTINCT f.id AS file",
      "MATCH (n:symbol) RETURN count(DISTINCT n) AS total, {kind: n.kind, at: %d} AS shape",
      "MATCH p = (a:task {id: 'task:T_%d'})-[*1..3]->(b) RETURN length(p) AS hops, b.id SKIP 2",
  };
  std::vector<std::string> out;
  char buf[256];
  for (int i = 0; i < 10000; ++i) {
    std::snprintf(buf, sizeof buf, shapes[i % 6], i);
    out.emplace_back(buf);
  }
  return out;
}

// The floor: one pass over the texts, the quotes followed, the words
// outside them counted. A function of its own on a boundary of its own, so
// that where the linker puts the rest of the program does not move its
// loop about (which made it run at one speed in one build and at another in
// the next).
[[gnu::noinline, gnu::aligned(64)]] std::uint64_t kg_age_scan(std::span<const std::string> queries) {
  std::uint64_t sum = 0;
  for (const auto& q : queries) {
    char quote = 0;
    bool in_word = false;
    for (unsigned char c : q) {
      if (quote) {
        if (c == quote) quote = 0;
        continue;
      }
      if (c == '\'' || c == '"') {
        quote = static_cast<char>(c);
        in_word = false;
        continue;
      }
      const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      sum += word && !in_word;
      in_word = word;
    }
  }
  return sum;
}

}  // namespace

int main() {
  bench::Aims aims;
  const auto queries = kg_age_queries();
  std::uint64_t sum = 0;
  std::size_t planned = 0;
  // The plan and its floor take turns over slices of 1,000 queries, and
  // each turn's ratio is its own: this machine's speed changes from one
  // moment to the next (one run's scan took 1.3 ms, the next one's 2.7), so
  // the two sides are timed close together, on the same texts, and the
  // median of 150 turns (every query ten times on each side) is checked.
  constexpr std::size_t kSlice = 1000;
  std::size_t slice = 0;
  const auto slice_of = [&] {
    return std::span<const std::string>(queries).subspan((slice % (queries.size() / kSlice)) * kSlice, kSlice);
  };
  const auto round = bench::paired(
      150, [&] { sum += kg_age_scan(slice_of()); },
      [&] {
        for (const auto& q : slice_of())
          if (auto p = age::plan("p1", q, 20)) planned += !p->sql.empty();
        ++slice;
      });
  aims.holds("every query is planned", planned == 150 * kSlice && sum > 0);
  std::printf("cypher plan, 10,000 queries, median of 150 paired turns of 1,000: floor (byte scan) %.3f ms, plan "
              "%.3f ms, ratio per turn %.2fx\n",
              round.a * 1e3 * 10, round.b * 1e3 * 10, round.ratio);
  aims.at_most("cypher plan / byte scan", round.ratio, 3.0);
  return aims.exit_code();
}

// The Cypher plan over 10,000 read queries of the graph mirror (the write
// checks, the result columns, the capped limit and the SQL under a fresh
// safety tag each) beside a plain byte scan of the same texts that follows
// the quotes and counts the words outside them, each byte looked at once: at most 3 times the scan.
#include <cstdio>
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

}  // namespace

int main() {
  bench::Aims aims;
  const auto queries = kg_age_queries();
  std::uint64_t sum = 0;
  std::size_t planned = 0;
  // The plan and its floor take turns, round by round, and each round's
  // ratio is its own: a machine that slows down for a while slows both
  // sides of the rounds it touches, where the best of two separate runs
  // could meet a fast moment on one side and a slow one on the other.
  const auto round = bench::paired(
      15,
      [&] {
        sum = 0;
        for (const auto& q : queries) {
          // One pass: the quotes followed, the words outside them counted.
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
      },
      [&] {
        planned = 0;
        for (const auto& q : queries)
          if (auto p = age::plan("p1", q, 20)) planned += !p->sql.empty();
      });
  aims.holds("every query is planned", planned == queries.size() && sum > 0);
  std::printf("cypher plan, 10,000 queries, median of 15 paired rounds: floor (byte scan) %.3f ms, plan %.3f ms, "
              "ratio per round %.2fx\n",
              round.a * 1e3, round.b * 1e3, round.ratio);
  aims.at_most("cypher plan / byte scan", round.ratio, 3.0);
  return aims.exit_code();
}

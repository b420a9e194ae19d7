// rez_bench_kg_lexical [chunks]: the lexical retrieval of the knowledge
// graph's file store (BM25 over identifier-aware tokens, the best 60 chunk
// ids) over 50,000 generated chunks, against SQLite FTS5 answering
// MATCH ... ORDER BY bm25 LIMIT 60 over the same texts. The index is built
// once (the store keeps it until its records change); the queries of both
// alternate in rounds so a busy machine weighs on both alike, and the
// figures are the best rounds. Aim: at most 3 times FTS5. Exits 1 when the
// aim is missed.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "aim.hpp"
#include "rounds.hpp"
#include "zid/file_store/store.hpp"

namespace fs = std::filesystem;
using namespace rez;

namespace {

// Pronounceable words without digits, so both sides cut the same tokens.
std::string lexical_bench_word(std::size_t i) {
  static const char* const kSyllables[] = {"ka", "lo", "mi", "ne", "su", "ta", "ri", "po", "de", "gu",
                                           "va", "ze", "bo", "fi", "ho", "ju", "xe", "wa", "yo", "qu"};
  std::string w;
  do {
    w += kSyllables[i % 20];
    i /= 20;
  } while (i > 0);
  return w + "n";
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int n = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 50000;
  constexpr std::size_t kVocabulary = 6000, kWordsPerChunk = 60, kTop = 60;
  bench::Aims aims;
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Skewed word frequencies: a few words everywhere, most of them rare.
  auto pick = [&] { return lexical_bench_word(static_cast<std::size_t>(kVocabulary * std::pow(unit(rng), 2.5))); };

  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::string t;
    for (std::size_t k = 0; k < kWordsPerChunk; ++k) t += (k ? " " : "") + pick();
    texts.push_back(std::move(t));
  }

  const fs::path dir = fs::temp_directory_path() / ("rez-bench-kg-lexical-" + std::to_string(::getpid()));
  auto store = file_store::FileStore::open(dir / "kg", "bench");
  if (!aims.holds("the file store opens", store.has_value())) return aims.exit_code();
  model::Batch batch;
  for (int f = 0; f < n / 100; ++f) {
    model::Node node;
    node.id = "file:src/f" + std::to_string(f) + ".ts";
    node.kind = "file";
    node.title = node.id;
    node.source = "code";
    node.updated_at = "t";
    batch.nodes.push_back(std::move(node));
  }
  for (int i = 0; i < n; ++i) {
    model::Chunk c;
    c.id = "file:src/f" + std::to_string(i / 100) + ".ts#" + std::to_string(i % 100);
    c.node_id = "file:src/f" + std::to_string(i / 100) + ".ts";
    c.ord = i % 100;
    c.text = texts[static_cast<std::size_t>(i)];
    batch.chunks.push_back(std::move(c));
  }
  if (!aims.holds("the batch is applied", (*store)->apply(batch).has_value())) return aims.exit_code();

  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE VIRTUAL TABLE fts USING fts5(text)", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO fts(rowid, text) VALUES (?1, ?2)", -1, &ins, nullptr);
  for (int i = 0; i < n; ++i) {
    sqlite3_bind_int(ins, 1, i + 1);
    sqlite3_bind_text(ins, 2, texts[static_cast<std::size_t>(i)].c_str(), -1, SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_stmt* match = nullptr;
  const bool prepared = sqlite3_prepare_v2(db, "SELECT rowid FROM fts WHERE fts MATCH ?1 ORDER BY bm25(fts) LIMIT 60",
                                           -1, &match, nullptr) == SQLITE_OK;
  if (!aims.holds("the FTS5 query prepares", prepared)) return aims.exit_code();

  // Queries of two and three words, common to rare.
  const std::vector<std::vector<std::size_t>> queries = {{3, 40}, {12, 300}, {150, 900, 2400}, {7, 1800}, {60, 4000}};
  std::vector<std::string> ours, theirs;
  for (const auto& q : queries) {
    std::string a, b;
    for (std::size_t w : q) {
      a += (a.empty() ? "" : " ") + lexical_bench_word(w);
      b += (b.empty() ? "\"" : " OR \"") + lexical_bench_word(w) + "\"";
    }
    ours.push_back(a);
    theirs.push_back(b);
  }

  const auto t0 = std::chrono::steady_clock::now();
  auto first = (*store)->lexical(ours[0], kTop);
  const double build_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  aims.holds("the first lexical query answers", first.has_value() && first->size() == kTop);

  std::size_t ours_got = 0, theirs_got = 0;
  auto run_ours = [&] {
    ours_got = 0;
    for (const auto& q : ours)
      if (auto hits = (*store)->lexical(q, kTop)) ours_got += hits->size();
  };
  auto run_fts = [&] {
    theirs_got = 0;
    for (const auto& q : theirs) {
      sqlite3_bind_text(match, 1, q.c_str(), -1, SQLITE_STATIC);
      while (sqlite3_step(match) == SQLITE_ROW) ++theirs_got;
      sqlite3_reset(match);
    }
  };
  double ours_ms = 1e300, fts_ms = 1e300;
  for (int r = 0; r < 15; ++r) {
    fts_ms = std::min(fts_ms, bench::best_ms(run_fts, [] {}, 1));
    ours_ms = std::min(ours_ms, bench::best_ms(run_ours, [] {}, 1));
  }
  sqlite3_finalize(match);
  sqlite3_close(db);
  store->reset();
  std::error_code ec;
  fs::remove_all(dir, ec);

  aims.holds("both sides answer as many chunks", ours_got == theirs_got && ours_got == queries.size() * kTop);
  const double ratio = fts_ms > 0 ? ours_ms / fts_ms : 0;
  std::printf("kg lexical: %d chunks of %zu words, %zu queries of 2-3 words, top %zu, best of 15 rounds\n", n,
              kWordsPerChunk, queries.size(), kTop);
  std::printf("  index build (first query)  %9.3f ms\n", build_ms);
  std::printf("  FTS5 MATCH ... bm25        %9.3f ms\n", fts_ms);
  std::printf("  file store lexical         %9.3f ms\n", ours_ms);
  std::printf("  ratio                      %9.3f (aim: at most 3)\n", ratio);
  aims.at_most("lexical retrieval / FTS5 MATCH ORDER BY bm25", ratio, 3.0);
  return aims.exit_code();
}

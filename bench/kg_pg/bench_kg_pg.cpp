// The knowledge graph kept in Postgres beside bare libpq, on a private
// cluster: the store's batch of 20,000 chunks (2,000 nodes of ten) against
// COPY of the same chunk rows into a table made like rez.kg_chunks (aim:
// within 3x), and its word search over 200,000 chunks against the bare
// ts_rank query on the same table (aim: within 1.5x). Rounds alternate the
// two sides; the medians of the ratios are checked. Argument: rounds (5).
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kg/pg_store/pg_store.hpp"
#include "storedb/db/pg_cluster.hpp"
#include "storedb/db_client/db.hpp"
#include "zid/lexical/lexical.hpp"

#include "aim.hpp"
#include "rounds.hpp"

namespace {

namespace db = rez::db;
namespace model = rez::model;

// Both seeds are fixed and the standard sets the output of mt19937, so every run gets the same
// words in the same order. The loop ends because twelve syllables in four places give 12^4 =
// 20,736 different words, far more than the 5,000 wanted.
std::vector<std::string> vocabulary() {
  std::vector<std::string> words;
  std::mt19937 rng(7);
  const char* syll[] = {"ka", "ro", "mi", "te", "lu", "pa", "sen", "dor", "vi", "qua", "zel", "bo"};
  // 5,000 words of four syllables, distinct, about as many as a project's
  // code and documents use.
  std::set<std::string> seen;
  while (words.size() < 5000) {
    std::string w;
    for (int s = 0; s < 4; ++s) w += syll[rng() % 12];
    if (seen.insert(w).second) words.push_back(w);
  }
  return words;
}

// Draws 30 words, repeats allowed, from the caller's generator and moves it on, so each text
// depends on how many were drawn before it.
std::string body(std::mt19937& rng, const std::vector<std::string>& words) {
  std::string out;
  for (int i = 0; i < 30; ++i) {
    if (i) out += ' ';
    out += words[rng() % words.size()];
  }
  return out;
}

// Gives the value of the lex column: the tokens of the text joined by single spaces. Text without
// tokens gives an empty string.
std::string lex(const std::string& text) {
  std::string out;
  for (const auto& t : rez::lexical::tokenize(text)) out += (out.empty() ? "" : " ") + t;
  return out;
}

// COPY text escaping of one field.
std::string field(const std::string& s) {
  // A tab ends a column and a newline ends a row in COPY text, so both must be escaped, as must
  // the backslash that starts an escape. A real tab in "a b" would otherwise shift the later
  // columns by one.
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

bool copy_rows(PGconn* c, const std::string& statement, const std::string& data) {
  PGresult* r = PQexec(c, statement.c_str());
  const bool in = PQresultStatus(r) == PGRES_COPY_IN;
  PQclear(r);
  if (!in) return false;
  // The null message ends the copy normally; a text there would make the server fail it.
  if (PQputCopyData(c, data.data(), static_cast<int>(data.size())) != 1 || PQputCopyEnd(c, nullptr) != 1) return false;
  // Whether the rows were accepted is known only from this result. The loop after it reads until
  // null, which libpq needs before the connection takes another command.
  r = PQgetResult(c);
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  while ((r = PQgetResult(c))) PQclear(r);
  return ok;
}

bool exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) std::fprintf(stderr, "%s: %s", sql.c_str(), PQerrorMessage(c));
  PQclear(r);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, so at least one round runs.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  rez::bench::Aims aims;
  rez::testing::PgCluster pg;
  if (!db::connect(pg.url()) || !db::bootstrap_shared()) {
    std::fprintf(stderr, "no database\n");
    return 1;
  }
  // A connection of its own for the bare side, apart from the one the store uses through db.
  PGconn* c = PQconnectdb(("postgresql://rez@127.0.0.1:" + std::to_string(pg.port()) + "/rez").c_str());
  if (PQstatus(c) != CONNECTION_OK) return 1;
  const auto words = vocabulary();
  // The batch and the search rows draw from this one generator, so changing the batch's size also
  // changes the searched texts.
  std::mt19937 rng(11);

  // --- the batch against COPY ---
  if (!aims.holds("table like rez.kg_chunks", exec(c, "create table bench_chunks (like rez.kg_chunks including all)")))
    return aims.exit_code();
  model::Batch batch;
  std::string rows;
  for (int n = 0; n < 2000; ++n)
    for (std::uint32_t o = 0; o < 10; ++o) {
      model::Chunk ch;
      ch.node_id = "file:src/n" + std::to_string(n) + ".cpp";
      ch.ord = o;
      ch.id = ch.node_id + "#" + std::to_string(o);
      ch.text = body(rng, words);
      ch.hash = "h" + std::to_string(n * 10 + o);
      batch.chunks.push_back(ch);
    }
  // Part of both project ids, so each round writes new rows (copy0 and batch0, then copy1 and
  // batch1) instead of meeting those of an earlier round.
  int round = 0;
  auto write = rez::bench::paired(
      rounds,
      [&] {
        // The rows are built inside the callback, so tokenizing and escaping belong to the COPY
        // side's work. The table was made with "including all", so its indexes are kept up as
        // well.
        std::string data;
        const std::string project = "copy" + std::to_string(round);
        for (const auto& ch : batch.chunks)
          data += project + "\t" + field(ch.id) + "\t" + field(ch.node_id) + "\t" + std::to_string(ch.ord) + "\t" +
                  ch.hash + "\t" + field(ch.text) + "\t{}\t" + field(lex(ch.text)) + "\n";
        (void)aims.holds("copy", copy_rows(c, "copy bench_chunks (project_id, id, node_id, ord, hash, body, meta, lex) "
                                              "from stdin", data));
      },
      [&] {
        rez::pg_store::PgStore store("batch" + std::to_string(round));
        auto r = store.apply(batch);
        (void)aims.holds("batch", r && r->chunks_upserted == batch.chunks.size());
      },
      [&] { ++round; });
  std::printf("batch of %zu chunks: %.1f ms against COPY %.1f ms, %.2fx [aim 3]\n", batch.chunks.size(),
              write.b * 1000, write.a * 1000, write.ratio);
  aims.at_most("batch against COPY", write.ratio, 3.0);

  // --- the word search against the bare ts_rank query ---
  std::string data;
  // Row 12345 becomes chunk c12345 of node n1234 with ord 5, ten chunks to a node as in the batch.
  for (int i = 0; i < 200000; ++i) {
    const std::string text = body(rng, words);
    data += "search\tc" + std::to_string(i) + "\tn" + std::to_string(i / 10) + "\t" + std::to_string(i % 10) +
            "\th\t" + field(text) + "\t{}\t" + field(lex(text)) + "\n";
  }
  if (!aims.holds("search rows", copy_rows(c, "copy rez.kg_chunks (project_id, id, node_id, ord, hash, body, meta, lex) "
                                              "from stdin", data)))
    return aims.exit_code();
  (void)exec(c, "analyze rez.kg_chunks");
  // Each word is expected about 1,200 times (200,000 x 30 / 5,000), so matching either one easily
  // fills the limit of 20, while needing both would leave about 7 chunks.
  const std::string query = words[17] + " " + words[4242];
  const std::string tokens = rez::lexical::token_alternatives(query);
  PGresult* prep = PQprepare(c, "bare",
                             "select id, ts_rank(tsv_lex, websearch_to_tsquery('simple', $2)) as rank from "
                             "rez.kg_chunks where project_id = $1 and tsv_lex @@ websearch_to_tsquery('simple', $2) "
                             "order by rank desc limit 20",
                             2, nullptr);
  PQclear(prep);
  // Differs from "bare" only in the rank function. Its time is printed for comparison and no aim
  // depends on it.
  PQclear(PQprepare(c, "cd",
                    "select id, ts_rank_cd(tsv_lex, websearch_to_tsquery('simple', $2)) as rank from "
                    "rez.kg_chunks where project_id = $1 and tsv_lex @@ websearch_to_tsquery('simple', $2) "
                    "order by rank desc limit 20",
                    2, nullptr));
  {
    const char* v[] = {"search", tokens.c_str()};
    const double cd = rez::bench::best_ms([&] { PQclear(PQexecPrepared(c, "cd", 2, v, nullptr, nullptr, 0)); });
    const double bare = rez::bench::best_ms([&] { PQclear(PQexecPrepared(c, "bare", 2, v, nullptr, nullptr, 0)); });
    std::printf("  (bare query with ts_rank_cd %.2f ms, with ts_rank %.2f ms, best of 10)\n", cd, bare);
  }
  // Must name the project id of the rows copied above, or the search finds nothing.
  rez::pg_store::PgStore store("search");
  std::size_t found = 0, bare_found = 0;
  auto search = rez::bench::paired(
      rounds * 4,
      [&] {
        const char* v[] = {"search", tokens.c_str()};
        PGresult* r = PQexecPrepared(c, "bare", 2, v, nullptr, nullptr, 0);
        // A failed query has no tuples and counts as 0, so the check after the rounds catches it.
        // That check sees the last round only.
        bare_found = static_cast<std::size_t>(PQntuples(r));
        PQclear(r);
      },
      [&] {
        // The store gets the plain query, while the bare side uses tokens worked out before the
        // timing.
        auto hits = store.lexical(query, 20);
        found = hits ? hits->size() : 0;
      });
  (void)aims.holds("both searches find 20", found == 20 && bare_found == 20);
  std::printf("word search over 200,000 chunks: %.2f ms against bare ts_rank %.2f ms, %.2fx [aim 1.5]\n",
              search.b * 1000, search.a * 1000, search.ratio);
  aims.at_most("word search against ts_rank", search.ratio, 1.5);
  // Both connections are closed before pg goes out of scope at the return.
  PQfinish(c);
  db::disconnect();
  return aims.exit_code();
}

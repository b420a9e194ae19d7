// rez_bench_graph: the knowledge-graph store on a generated project of
// 20,000 nodes, 100,000 edges and 40,000 chunks, each operation beside bare
// SQLite doing the same work on the same file: pattern queries against a
// bare WITH RECURSIVE over the same simple paths (<= 2x, counts equal),
// impact against a bare recursive reach (<= 2x), the lexical read against
// MATCH ... ORDER BY bm25 LIMIT 60 (<= 1.5x), a lexical search against the
// same (<= 5x), a batch apply against prepared INSERTs of the same rows into
// the store's own tables (<= 2x; unchanged again <= 0.5x of the first), a
// 20,000-node generation against prepared INSERTs into the store's own
// app_node (<= 2x). The writes' floors are files of the store's schema, so
// they pay for the same indexes and full-text triggers; what the same rows
// cost in bare tables without them is printed beside. Exits 1 when an aim
// is missed.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "aim.hpp"
#include "base/json/value.hpp"
#include "base/text/text.hpp"
#include "zid/app_graph/app_graph.hpp"
#include "zid/lexical/lexical.hpp"
#include "zid/pattern/pattern.hpp"
#include "zid/queries/queries.hpp"
#include "zid/search/search.hpp"
#include "zid/sqlite/rows.hpp"
#include "zid/sqlite_store/sqlite_store.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace rez;

namespace {

// Fractional milliseconds on the steady clock, so a change of the wall clock during a run cannot
// bend a figure.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Runs f `runs` times and keeps the shortest time, since a busy machine can only make a run
// longer. Reads are repeated; writes are given one run, because a second one would meet the rows
// of the first.
template <class F>
double best_ms(int runs, F&& f) {
  double best = 1e18;
  for (int k = 0; k < runs; ++k) {
    const auto t = Clock::now();
    f();
    best = std::min(best, ms_since(t));
  }
  return best;
}

const char* const kWords[] = {"parse", "config", "user", "cache", "token", "render", "query", "index", "graph", "store"};

// Builds the same batch on each call with the same arguments. Of ten successive nodes four are
// tasks, one an epic and five files, giving ids such as task:0, epic:4 and file:7. The salt goes
// into the hashes and not the ids, so two salts give rows with equal ids and different hashes.
// `nodes` must be above zero: it is a divisor below.
model::Batch graph_batch(int nodes, int edges, int chunks, const std::string& salt) {
  model::Batch b;
  for (int i = 0; i < nodes; ++i) {
    model::Node n;
    const int k = i % 10;
    n.kind = k < 4 ? "task" : k < 5 ? "epic" : "file";
    n.id = n.kind + ":" + std::to_string(i);
    n.title = std::string(kWords[i % 10]) + std::to_string(i);
    n.source = "code";
    n.hash = salt + std::to_string(i);
    n.updated_at = "t";
    b.nodes.push_back(std::move(n));
  }
  // Wraps the index, so chunk 25000 of a 20,000-node batch lands on node 5000. It reads b.nodes
  // and must be called after the nodes are filled in.
  auto id_of = [&](int i) { return b.nodes[static_cast<std::size_t>(i) % b.nodes.size()].id; };
  for (int i = 0; i < edges; ++i) {
    model::Edge e;
    // The products are made in 64 bits: 99,999 * 104729 is about 10.5 billion, past a 32-bit int.
    // For i = 0 the ends are nodes 0 and 13, so task:0 points at task:13.
    const int from = static_cast<int>((std::int64_t{i} * 7919) % nodes), to = static_cast<int>((std::int64_t{i} * 104729 + 13) % nodes);
    e.from = id_of(from);
    e.to = id_of(to);
    // Steps to the next node when both ends are the same, which keeps self-loops out of the graph.
    if (e.from == e.to) e.to = id_of(to + 1);
    const bool task_epic = e.from.starts_with("task:") && e.to.starts_with("epic:");
    // When the node count is a multiple of ten, the target's last digit is the source's plus 3.
    // Digits 1 to 4 then give part_of, 5 to 8 and 6 to 9 give calls, and the other seven give
    // mentions. Other multipliers or another kind split change this mix, and with it what the
    // pattern queries find.
    e.rel = task_epic ? "part_of" : (e.from.starts_with("file:") && e.to.starts_with("file:")) ? "calls" : "mentions";
    e.source = "code";
    b.edges.push_back(std::move(e));
  }
  for (int i = 0; i < chunks; ++i) {
    model::Chunk c;
    c.node_id = id_of(i);
    // Counts the rounds over the nodes: with 40,000 chunks on 20,000 nodes, each node gets ord 0
    // and ord 1, so node and ord together stay unique.
    c.ord = static_cast<std::uint32_t>(i / nodes);
    // Chunk 25 reads "the renderHandler reads user_value from getUserById 25". Every chunk names
    // getUserById, the word the lexical searches below ask for.
    c.text = "the " + std::string(kWords[i % 10]) + "Handler reads " + kWords[(i / 10) % 10] + "_value from getUserById " +
             std::to_string(i);
    c.hash = salt + "c" + std::to_string(i);
    b.chunks.push_back(std::move(c));
  }
  return b;
}

// Steps through the whole result and counts the rows without reading a column. A statement that
// does not prepare gives -1, which no real count can equal, so a broken query cannot pass as zero
// matches.
std::int64_t bare_count(sqlite3* d, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  std::int64_t n = -1;
  if (sqlite3_prepare_v2(d, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) ++n;
  }
  sqlite3_finalize(st);
  return n;
}

// A raw connection on a new file of the store's own schema (its tables,
// indexes and full-text triggers), with the store's write pragmas.
sqlite3* store_schema_file(const fs::path& path) {
  { auto made = sqlite::open(path, "project"); }
  // The store's own connection has gone out of scope by here, leaving its schema in the file. The
  // caller owns the raw handle and closes it.
  sqlite3* d = nullptr;
  sqlite3_open(path.c_str(), &d);
  // A negative cache_size is in KiB, so this is a 16 MiB page cache.
  sqlite3_exec(d, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -16384;", nullptr,
               nullptr, nullptr);
  return d;
}

// Binds parameter `at`, counted from 1. SQLITE_TRANSIENT makes SQLite copy the text at once, so a
// caller may pass a temporary.
void bind_text(sqlite3_stmt* st, int at, const std::string& v) {
  sqlite3_bind_text(st, at, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

}  // namespace

int main() {
  bench::Aims aims;
  // The process id in the name keeps two runs at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("rez-bench-graph-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / "graph.sqlite";
  auto store = std::move(sqlite_store::from_opened(std::move(sqlite::open(path, "project").value()), path, "bench").value());

  // Apply against prepared INSERTs of the same rows.
  const model::Batch big = graph_batch(20000, 100000, 40000, "a");
  // Half of each count in `big`, used for the timed writes; the reads further down run on `big`.
  const model::Batch half = graph_batch(10000, 50000, 20000, "b");
  // This must be the first apply of `half`, and in a single run: the next line times the same
  // batch again, when its rows are already stored.
  const double apply_ms = best_ms(1, [&] { (void)store->apply(half); });
  const double again_ms = best_ms(1, [&] { (void)store->apply(half); });
  // The floor: the same rows by prepared INSERTs into the store's tables;
  // the edge ids and full-text words are the rows' values, made beforehand.
  std::vector<std::string> edge_ids, chunk_words;
  // Both lists keep the batch's order, so index i below pairs a prepared value with its row.
  for (const auto& x : half.edges) edge_ids.push_back(sqlite::edge_id(x.from, x.rel, x.to));
  for (const auto& x : half.chunks) chunk_words.push_back(text::join(lexical::tokenize(x.text), " "));
  sqlite3* raw = store_schema_file(dir / "floor.sqlite");
  const double bare_ms = best_ms(1, [&] {
    // One transaction holds all the inserts. Without it each INSERT would commit on its own and
    // the floor would be far too slow to compare with.
    sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt *n = nullptr, *e = nullptr, *c = nullptr;
    sqlite3_prepare_v2(raw,
                       "INSERT INTO nodes (id, kind, title, source, hash, updated_at, created_by) VALUES (?1, ?2, ?3, "
                       "'scan:code', ?4, ?5, 'scan:code')",
                       -1, &n, nullptr);
    sqlite3_prepare_v2(raw,
                       "INSERT INTO edges (id, src, dst, rel, source, updated_at, created_by) VALUES (?1, ?2, ?3, ?4, "
                       "'scan:code', 't', 'scan:code')",
                       -1, &e, nullptr);
    sqlite3_prepare_v2(raw, "INSERT INTO chunks (id, node_id, ord, text, hash, lex) VALUES (?1, ?2, ?3, ?4, ?5, ?6)", -1,
                       &c, nullptr);
    for (const auto& x : half.nodes) {
      bind_text(n, 1, x.id);
      bind_text(n, 2, x.kind);
      bind_text(n, 3, x.title);
      bind_text(n, 4, x.hash);
      bind_text(n, 5, x.updated_at);
      sqlite3_step(n);
      // Reset makes the statement ready to run again but keeps its bindings, so every parameter is
      // bound anew for each row.
      sqlite3_reset(n);
    }
    for (std::size_t i = 0; i < half.edges.size(); ++i) {
      const auto& x = half.edges[i];
      bind_text(e, 1, edge_ids[i]);
      bind_text(e, 2, x.from);
      bind_text(e, 3, x.to);
      bind_text(e, 4, x.rel);
      sqlite3_step(e);
      sqlite3_reset(e);
    }
    for (std::size_t i = 0; i < half.chunks.size(); ++i) {
      const auto& x = half.chunks[i];
      // The id is a temporary that ends with this line, which works because bind_text has SQLite
      // copy it.
      bind_text(c, 1, model::chunk_id(x.node_id, x.ord));
      bind_text(c, 2, x.node_id);
      sqlite3_bind_int64(c, 3, x.ord);
      bind_text(c, 4, x.text);
      bind_text(c, 5, x.hash);
      bind_text(c, 6, chunk_words[i]);
      sqlite3_step(c);
      sqlite3_reset(c);
    }
    // Statements are finalized before the connection is closed; sqlite3_close refuses while one is
    // still open.
    sqlite3_finalize(n);
    sqlite3_finalize(e);
    sqlite3_finalize(c);
    // The commit is inside the timed part, so the floor pays for writing the transaction out.
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
  });
  sqlite3_close(raw);
  // The same rows in bare tables without the store's indexes, for comparison.
  sqlite3* plain = nullptr;
  sqlite3_open((dir / "bare.sqlite").c_str(), &plain);
  sqlite3_exec(plain,
               "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; CREATE TABLE n (id TEXT PRIMARY KEY, kind, title, "
               "source, hash) WITHOUT ROWID; CREATE TABLE e (id TEXT PRIMARY KEY, src, rel, dst, source) WITHOUT ROWID; "
               "CREATE TABLE c (id TEXT UNIQUE, node_id, ord, text, hash);",
               nullptr, nullptr, nullptr);
  const double plain_ms = best_ms(1, [&] {
    sqlite3_exec(plain, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *n = nullptr, *e = nullptr, *c = nullptr;
    // OR REPLACE lets a row with a repeated key overwrite the earlier one instead of failing.
    sqlite3_prepare_v2(plain, "INSERT OR REPLACE INTO n VALUES (?1, ?2, ?3, ?4, ?5)", -1, &n, nullptr);
    sqlite3_prepare_v2(plain, "INSERT OR REPLACE INTO e VALUES (?1, ?2, ?3, ?4, ?5)", -1, &e, nullptr);
    sqlite3_prepare_v2(plain, "INSERT OR REPLACE INTO c VALUES (?1, ?2, ?3, ?4, ?5)", -1, &c, nullptr);
    for (const auto& x : half.nodes) {
      // The first pair is spelled out because it gives the whole list its type. The pairs hold
      // pointers, so no string is copied to build the list.
      for (const auto& [at, v] : {std::pair{1, &x.id}, {2, &x.kind}, {3, &x.title}, {4, &x.source}, {5, &x.hash}})
        bind_text(n, at, *v);
      sqlite3_step(n);
      sqlite3_reset(n);
    }
    for (const auto& x : half.edges) {
      // A plain joined key, made within the timed part: edge 9 of this batch becomes
      // task:1271|part_of|epic:2574.
      const std::string id = x.from + "|" + x.rel + "|" + x.to;
      for (const auto& [at, v] : {std::pair{1, &id}, {2, &x.from}, {3, &x.rel}, {4, &x.to}, {5, &x.source}})
        bind_text(e, at, *v);
      sqlite3_step(e);
      sqlite3_reset(e);
    }
    for (const auto& x : half.chunks) {
      const std::string id = x.node_id + "#" + std::to_string(x.ord);
      bind_text(c, 1, id);
      bind_text(c, 2, x.node_id);
      sqlite3_bind_int64(c, 3, x.ord);
      bind_text(c, 4, x.text);
      bind_text(c, 5, x.hash);
      sqlite3_step(c);
      sqlite3_reset(c);
    }
    sqlite3_finalize(n);
    sqlite3_finalize(e);
    sqlite3_finalize(c);
    sqlite3_exec(plain, "COMMIT", nullptr, nullptr, nullptr);
  });
  sqlite3_close(plain);
  std::printf("apply 10k/50k/20k: %.1f ms, prepared inserts into the store's tables %.1f ms (%.2fx); unchanged again %.1f "
              "ms (%.2fx); bare tables without its indexes %.1f ms (%.2fx)\n",
              apply_ms, bare_ms, apply_ms / bare_ms, again_ms, again_ms / apply_ms, plain_ms, apply_ms / plain_ms);
  aims.at_most("apply / prepared inserts", apply_ms / bare_ms, 2.0);
  aims.at_most("unchanged apply / first apply", again_ms / apply_ms, 0.5);

  (void)store->clear();
  // The read comparisons below need these rows, so a failed write is recorded as a missed aim.
  aims.holds("the project is written", static_cast<bool>(store->apply(big)));

  sqlite3* d = nullptr;
  // A second connection to the store's file, so the bare statements read the very rows the store
  // reads.
  sqlite3_open_v2(path.c_str(), &d, SQLITE_OPEN_READONLY, nullptr);
  // Patterns against the bare recursive statement over the same simple paths.
  struct PatternCase {
    // The pattern as the store takes it; the other fields spell the same pattern for the bare
    // statement and must change with it, since the two counts are compared.
    const char* pattern;
    const char* from;  // the first term's kind
    const char* rel;
    int min, max;      // the step's lengths
    const char* to;    // the last term's kind
  };
  for (const PatternCase& pc : {PatternCase{"task -[part_of*]-> epic", "task", "part_of", 1, 8, "epic"},
                                PatternCase{"file -[calls*1..4]-> file", "file", "calls", 1, 4, "file"}}) {
    queries::QueryReq q;
    q.pattern = pc.pattern;
    q.limit = 2000;
    std::uint64_t total = 0;
    const double pattern_ms = best_ms(3, [&] {
      auto a = pattern::run(*store, q, 20000, std::chrono::seconds(30));
      // A failed run counts as 0 while a failed bare statement gives -1, so two failures do not
      // look equal.
      total = a ? a->total : 0;
    });
    std::int64_t bare_paths = 0;
    // Walks paths from each start node, keeping the visited ids in `nodes` between char(31) marks.
    // The instr test refuses an id already there, which keeps paths simple and stops cycles; the
    // marks on both sides keep task:1 from matching inside task:12. DISTINCT counts a node
    // sequence once even if parallel edges give it twice. The minimum length is tested outside the
    // recursion, because shorter paths must still be walked to reach longer ones.
    const std::string bare_pattern =
        std::string("WITH RECURSIVE w(id, depth, nodes) AS (SELECT id, 0, char(31) || id || char(31) FROM nodes WHERE "
                    "removed = 0 AND kind = '") +
        pc.from +
        "' UNION ALL SELECT n.id, w.depth + 1, w.nodes || n.id || char(31) FROM w JOIN edges e ON e.src = w.id AND e.rel "
        "= '" +
        pc.rel +
        "' AND e.removed = 0 JOIN nodes n ON n.id = e.dst AND n.removed = 0 WHERE w.depth < " + std::to_string(pc.max) +
        " AND instr(w.nodes, char(31) || n.id || char(31)) = 0) SELECT DISTINCT nodes FROM w JOIN nodes k ON k.id = "
        "w.id WHERE w.depth >= " +
        std::to_string(pc.min) + " AND k.kind = '" + pc.to + "'";
    const double bare_pattern_ms = best_ms(3, [&] { bare_paths = bare_count(d, bare_pattern); });
    std::printf("pattern %s: %.1f ms, bare recursive %.1f ms (%.2fx); paths %llu vs %lld\n", pc.pattern, pattern_ms,
                bare_pattern_ms, pattern_ms / bare_pattern_ms, static_cast<unsigned long long>(total),
                static_cast<long long>(bare_paths));
    aims.at_most(std::string("pattern / bare recursive: ") + pc.pattern, pattern_ms / bare_pattern_ms, 2.0);
    aims.holds(std::string("pattern and bare recursive count the same paths: ") + pc.pattern,
               static_cast<std::int64_t>(total) == bare_paths);
  }

  // Impact against a bare recursive reach.
  queries::QueryReq imp;
  imp.name = "impact";
  imp.id = "file:7";
  // Matches `r.depth < 3` in the bare statement, whose start is depth 0 and whose last step
  // reaches depth 3.
  imp.depth = 3;
  // The bare statement has no such filter, so both sorts are let in here.
  imp.include_ambiguous = imp.include_inferred = true;
  const double impact_ms = best_ms(3, [&] { (void)queries::run_named(*store, imp, 100000); });
  // Follows edges backwards, from dst to src. UNION drops repeated pairs of id and depth, but a
  // node met at two depths stays twice, hence the grouping with the smallest depth. The depth
  // limit also ends cycles.
  const double reach_ms = best_ms(3, [&] {
    (void)bare_count(d,
                     "WITH RECURSIVE r(id, depth) AS (SELECT 'file:7', 0 UNION SELECT e.src, r.depth + 1 FROM r JOIN edges "
                     "e ON e.dst = r.id AND e.removed = 0 AND e.rel IN ('calls','imports','references','implements',"
                     "'extends','uses','depends_on') WHERE r.depth < 3) SELECT id, min(depth) FROM r GROUP BY id");
  });
  std::printf("impact: %.2f ms, bare reach %.2f ms (%.2fx)\n", impact_ms, reach_ms, impact_ms / reach_ms);
  aims.at_most("impact / bare reach", impact_ms / reach_ms, 2.0);

  // Lexical read and lexical search against the bare MATCH.
  const double lexical_ms = best_ms(5, [&] { (void)store->lexical("getUserById cache", 60); });
  // The query's words are split by hand here: getUserById as a whole, its four parts, and cache.
  // SQLite's bm25 is lower for a better match, so ascending order puts the best first, and LIMIT
  // 60 equals the count asked of the store.
  const double match_ms = best_ms(5, [&] {
    (void)bare_count(d,
                     "SELECT chunks.id, bm25(chunks_fts) AS s FROM chunks_fts JOIN chunks ON chunks.rowid = "
                     "chunks_fts.rowid WHERE chunks_fts MATCH '\"getuserbyid\" OR \"get\" OR \"user\" OR \"by\" OR "
                     "\"id\" OR \"cache\"' ORDER BY s LIMIT 60");
  });
  search::SearchRequest sr;
  sr.q = "getUserById cache";
  sr.mode = search::Mode::Lexical;
  sr.expand = 0;
  // Made once before the timing, so its construction is not part of the search figure.
  search::Reader reader(*store);
  const double search_ms = best_ms(3, [&] { (void)search::run(*store, reader, sr, std::nullopt); });
  std::printf("lexical: %.2f ms, bare MATCH %.2f ms (%.2fx); search %.2f ms (%.2fx)\n", lexical_ms, match_ms,
              lexical_ms / match_ms, search_ms, search_ms / match_ms);
  aims.at_most("lexical / bare MATCH", lexical_ms / match_ms, 1.5);
  aims.at_most("lexical search / bare MATCH", search_ms / match_ms, 5.0);
  sqlite3_close(d);

  // A 20,000-node generation against prepared INSERTs.
  app_graph::GenerationInput gen;
  for (int i = 0; i < 20000; ++i) {
    app_graph::NodeIn n;
    n.id = "file:src/f" + std::to_string(i) + ".ts";
    n.type = "file";
    n.name = "f" + std::to_string(i);
    n.file_path = "src/f" + std::to_string(i) + ".ts";
    gen.graph.nodes.push_back(std::move(n));
  }
  // The timing is inside with_conn, so getting hold of the connection is not counted.
  const double gen_ms = store->with_conn([&](sqlite::Conn& c) {
    return best_ms(1, [&] { aims.holds("the generation is written", static_cast<bool>(app_graph::write_generation(c, gen))); });
  });
  // The floor: the same nodes by prepared INSERTs into the store's app_node.
  const auto insert_nodes = [&](sqlite3* g, const char* sql) {
    // Serves both floors: any `sql` given must take the id, name and path as ?1, ?2 and ?3. The
    // path is dereferenced unchecked, which relies on the loop above setting it for each node.
    return best_ms(1, [&] {
      sqlite3_exec(g, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(g, sql, -1, &st, nullptr);
      for (const auto& n : gen.graph.nodes) {
        bind_text(st, 1, n.id);
        bind_text(st, 2, n.name);
        bind_text(st, 3, *n.file_path);
        sqlite3_step(st);
        sqlite3_reset(st);
      }
      sqlite3_finalize(st);
      sqlite3_exec(g, "COMMIT", nullptr, nullptr, nullptr);
    });
  };
  sqlite3* g = store_schema_file(dir / "floor-gen.sqlite");
  const double gen_bare_ms = insert_nodes(
      g, "INSERT INTO app_node (generation, id, type, name, file_path, meta, updated_at) VALUES (1, ?1, 'file', ?2, ?3, "
         "'{}', 't')");
  sqlite3_close(g);
  sqlite3* pg = nullptr;
  sqlite3_open((dir / "bare-gen.sqlite").c_str(), &pg);
  sqlite3_exec(pg,
               "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; CREATE TABLE app_node (generation, id, type, name, "
               "file_path, meta, updated_at, PRIMARY KEY (generation, id)) WITHOUT ROWID;",
               nullptr, nullptr, nullptr);
  // No columns are named, so the values must keep the order of the CREATE TABLE above.
  const double gen_plain_ms = insert_nodes(pg, "INSERT INTO app_node VALUES (1, ?1, 'file', ?2, ?3, '{}', 't')");
  sqlite3_close(pg);
  std::printf("generation of 20,000 nodes: %.1f ms, prepared inserts into the store's app_node %.1f ms (%.2fx); a bare "
              "table without its indexes %.1f ms (%.2fx)\n",
              gen_ms, gen_bare_ms, gen_ms / gen_bare_ms, gen_plain_ms, gen_ms / gen_plain_ms);
  aims.at_most("generation / prepared inserts", gen_ms / gen_bare_ms, 2.0);

  // The store is released before its folder is removed.
  store.reset();
  std::error_code ec;
  // The error_code form does not throw on a failed removal, so leftover files do not change the
  // exit code.
  fs::remove_all(dir, ec);
  return aims.exit_code();
}

// The mirror's Cypher scan and plan, names and read-back, without a
// database (this machine's Postgres has no Apache AGE).
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <set>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "kg/age/age.hpp"
#include "storedb/db_client/client.hpp"
#include "zid/file_store/store.hpp"

namespace age = rez::age;

namespace {

// The first plan is compared as whole SQL; the table after it compares the columns and the query
// text between the quotes. Together they fix the limit rule: a query with no LIMIT gets the
// caller's, held between 1 and 500, so 0 becomes 1 and 10000 becomes 500, while a LIMIT already in
// the query is kept and only lowered when it is over 500.
TEST(AgePlan, ColumnsLimitsAndSql) {
  auto p = age::plan("p1", "MATCH (n:task) RETURN n.id", 20, "kgT");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->columns, std::vector<std::string>{"n.id"});
  EXPECT_TRUE(p->appended_limit);
  // The result columns are named by position, c0 here, not by the query's own text. The readable
  // names, such as "n.id", travel beside the SQL in `columns`.
  EXPECT_EQ(p->sql, "SELECT * FROM cypher('" + age::graph_name("p1") +
                        "', $kgT$ MATCH (n:task) RETURN n.id LIMIT 20 $kgT$) AS (c0 ag_catalog.agtype)");

  struct Case {
    const char* query;
    // Ignored when the query has a LIMIT of its own: "limit 5000" with 20 here is sent as 500, not
    // as 20.
    std::uint64_t limit;
    std::vector<std::string> columns;
    const char* sent;  // the query as it goes inside the quotes
  } cases[] = {
      {"match (n) return n.id, n.title as title limit 5000", 20, {"n.id", "title"},
       "match (n) return n.id, n.title as title limit 500"},
      {"RETURN 1 LIMIT 3", 20, {"1"}, "RETURN 1 LIMIT 3"},
      {"RETURN 1 LIMIT x", 20, {"1"}, "RETURN 1 LIMIT x"},
      {"RETURN 1 LIMIT  501", 20, {"1"}, "RETURN 1 LIMIT  500"},
      {"RETURN 1 LIMIT 500", 20, {"1"}, "RETURN 1 LIMIT 500"},
      {"MATCH (n) WHERE n.title = 'CREATE' RETURN n", 0, {"n"}, "MATCH (n) WHERE n.title = 'CREATE' RETURN n LIMIT 1"},
      {"MATCH (n) RETURN n.set", 10000, {"n.set"}, "MATCH (n) RETURN n.set LIMIT 500"},
      {"MATCH (n) RETURN DISTINCT n.kind AS kind", 5, {"kind"}, "MATCH (n) RETURN DISTINCT n.kind AS kind LIMIT 5"},
      {"MATCH (n) RETURN count(DISTINCT n)", 5, {"count(DISTINCT n)"}, "MATCH (n) RETURN count(DISTINCT n) LIMIT 5"},
      {"MATCH (n) RETURN {a: 1, b: 2}, [1, 2]", 5, {"{a: 1, b: 2}", "[1, 2]"},
       "MATCH (n) RETURN {a: 1, b: 2}, [1, 2] LIMIT 5"},
      {"MATCH (n) RETURN n ORDER BY n.id SKIP 2", 5, {"n"}, "MATCH (n) RETURN n ORDER BY n.id SKIP 2 LIMIT 5"},
      {"  MATCH (n) RETURN n.limit  ", 5, {"n.limit"}, "MATCH (n) RETURN n.limit LIMIT 5"},
  };
  for (const auto& c : cases) {
    auto got = age::plan("p1", c.query, c.limit, "kgT");
    ASSERT_TRUE(got) << c.query << ": " << got.error().message;
    EXPECT_EQ(got->columns, c.columns) << c.query;
    // Looking for the tag on both sides pins the whole sent query, so extra text before or after
    // it fails too.
    EXPECT_NE(got->sql.find("$kgT$ " + std::string(c.sent) + " $kgT$"), std::string::npos) << got->sql;
  }
}

// The corners of the one walk the plan reads a query with: quotes with
// escapes, brackets (balanced or not), words after a dot (also across
// Unicode spaces), DISTINCT, empty pieces and repeated AS.
TEST(AgePlan, TheWalkOverQuotesBracketsDotsAndSpaces) {
  // These cases hold the column list and the SQL exactly. A comma splits columns only outside
  // quotes and brackets, the last AS outside them names the column, and empty pieces vanish:
  // "RETURN , , a ," has the one column "a". An unmatched ")" stops the splitting, so "x) AS y, z"
  // stays one column.
  struct Case {
    const char* query;
    std::vector<std::string> columns;
    const char* sent;
  } cases[] = {
      {"MATCH (n) RETURN n . set", {"n . set"}, "MATCH (n) RETURN n . set LIMIT 25"},
      {"MATCH (n) RETURN n.\u00a0limit", {"n.\u00a0limit"}, "MATCH (n) RETURN n.\u00a0limit LIMIT 25"},
      {"MATCH (n) RETURN n\u3000AS\u3000x", {"x"}, "MATCH (n) RETURN n\u3000AS\u3000x LIMIT 25"},
      {"RETURN 1 limit\u2003 900 ", {"1"}, "RETURN 1 limit\u2003 500"},
      {"RETURN 'it\\'s' AS q, x", {"q", "x"}, "RETURN 'it\\'s' AS q, x LIMIT 25"},
      {"RETURN \"dq \\\" , still\" , y", {"\"dq \\\" , still\"", "y"}, "RETURN \"dq \\\" , still\" , y LIMIT 25"},
      {"RETURN (a, b), [c, d] AS l, {e: f}", {"(a, b)", "l", "{e: f}"}, "RETURN (a, b), [c, d] AS l, {e: f} LIMIT 25"},
      {"RETURN x) AS y, z", {"x) AS y, z"}, "RETURN x) AS y, z LIMIT 25"},
      {"RETURN distinct, a", {"a"}, "RETURN distinct, a LIMIT 25"},
      {"RETURN.distinct a", {".distinct a"}, "RETURN.distinct a LIMIT 25"},
      {"RETURN , , a ,", {"a"}, "RETURN , , a , LIMIT 25"},
      {"RETURN a as b as c", {"c"}, "RETURN a as b as c LIMIT 25"},
      {"RETURN a.as AS d", {"d"}, "RETURN a.as AS d LIMIT 25"},
      {"MATCH (n)  WHERE n.a='LIMIT 9000' RETURN n", {"n"}, "MATCH (n)  WHERE n.a='LIMIT 9000' RETURN n LIMIT 25"},
      {"MATCH (n) RETURN n ORDER BY n.x LIMIT 501 SKIP 3", {"n"}, "MATCH (n) RETURN n ORDER BY n.x LIMIT 500 SKIP 3"},
      {"MATCH (n) RETURN n LIMIT 99999999999999999999999", {"n"}, "MATCH (n) RETURN n LIMIT 99999999999999999999999"},
      {"RETURN \u00e9t\u00e9 AS \u00e9", {"\u00e9"}, "RETURN \u00e9t\u00e9 AS \u00e9 LIMIT 25"},
      {"match (n) where n.drop = 1 return n", {"n"}, "match (n) where n.drop = 1 return n LIMIT 25"},
      // A keyword in any case, at the very end too; a word with more bytes
      // than the keyword is not it.
      {"match (n) rEtUrN rEtUrN_1 As lImIt1, limit0 lImIt 700", {"lImIt1", "limit0"},
       "match (n) rEtUrN rEtUrN_1 As lImIt1, limit0 lImIt 500"},
      {"RETURN a AS b LIMIT 7", {"b"}, "RETURN a AS b LIMIT 7"},
      // White space of either kind at the ends of the query and its pieces
      // goes; a letter outside ASCII at an end stays.
      {"\u00a0 RETURN a\u3000, b\u00e9\u2003", {"a", "b\u00e9"}, "RETURN a\u3000, b\u00e9 LIMIT 25"},
      {"\tRETURN \u00e9a ,\u00a0\u00e9 \n", {"\u00e9a", "\u00e9"}, "RETURN \u00e9a ,\u00a0\u00e9 LIMIT 25"},
  };
  // The caller's limit is 25 throughout, so a sent text ending in "LIMIT 25" had none of its own
  // that the walk recognised.
  for (const auto& c : cases) {
    auto got = age::plan("proj-1", c.query, 25, "kgT");
    ASSERT_TRUE(got) << c.query << ": " << got.error().message;
    EXPECT_EQ(got->columns, c.columns) << c.query;
    EXPECT_EQ(got->sql, "SELECT * FROM cypher('kg_proj_1_920581d8', $kgT$ " + std::string(c.sent) + " $kgT$) AS (" +
                            [&] {
                              // Builds the column definitions the SQL must end with: for two
                              // columns, "c0 ag_catalog.agtype, c1 ag_catalog.agtype".
                              std::string d;
                              for (std::size_t i = 0; i < c.columns.size(); ++i)
                                d += (i ? ", c" : "c") + std::to_string(i) + " ag_catalog.agtype";
                              return d;
                            }() + ")")
        << c.query;
  }
  // A tag drawn for each plan, never the same twice in a row.
  EXPECT_NE(age::safety_tag(), age::safety_tag());
  // The same length as the fixed tag the corpus plans with: two letters and sixteen further
  // characters.
  EXPECT_EQ(age::safety_tag().size(), 18u);
}

// Generated queries, each planned and scanned, their outputs folded into 32
// bits a query: testdata/plan_corpus.txt holds the planner's outputs as they
// were before its one-walk rewrite, one line a query, so any change to a
// byte of a plan (its graph, SQL, columns, appended limit or refusal) or of
// a word scan, limit reading or column name shows as the query that moved.
// The pieces are drawn from a fixed generator: the corpus is the same on
// every run.
struct CorpusQuery {
  // The project id as a caller gives it. The planner turns it into the graph name, so the corpus
  // covers that step as well.
  std::string project;
  std::string query;
  // The limit a caller asks for, from 0 up to the largest 64-bit value, so both ends of the clamp
  // are reached.
  std::uint64_t limit;
};

// Queries are matched to the stored digests by position, so their order is part of the data.
// Adding, removing or moving a piece in the lists below changes what later draws pick and shifts
// nearly all the generated queries; the corpus file must then be written anew.
std::vector<CorpusQuery> plan_corpus() {
  // The seed fixes the whole sequence. Each draw moves this state on, so one draw more or less
  // anywhere changes everything after it.
  std::uint64_t state = 0x5eed'c0de'2026'1229ull;
  const auto next = [&] {
    // splitmix64
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    // Unsigned arithmetic wraps by definition, so these products are the same on every platform.
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  };
  // Takes exactly one draw for each pick. An entry listed twice is picked twice as often.
  const auto pick = [&](const auto& list) { return list[next() % std::size(list)]; };
  // Keywords in mixed case stand next to words that merely contain them, such as "RETURNS" and
  // "_as". The numbers sit on the edges: 500 and 501 around the cap, and 18446744073709551615 and
  // the next one around the end of 64 bits. White space outside ASCII is mixed with U+200B and
  // U+FEFF, which Unicode does not class as white space.
  static const char* common[] = {
      "MATCH", "match", "(n)", "(n:task)", "(a)-[r:rel]->(b)", "WHERE", "where", "n.id", "n.title", "n", "a", "b.x",
      "RETURN", "return", "ReTuRn", "RETURNS", "return_", "DISTINCT", "distinct", "DiStInCt", "AS", "as", "aS", "x",
      "ORDER BY", "order", "SKIP", "skip", "LIMIT", "limit", "LiMiT", "UNION", "union", "WITH", "with", "count(n)",
      "SETTINGS", "reset", "creates", "DISTINCTLY", "limits", "AS_", "_as", "n.limit", "n.set", "n.create", ". set",
      "0", "1", "20", "500", "501", "5000", "18446744073709551615", "18446744073709551616", "99999999999999999999999",
      "007", ".", "..", ",", ", ,", "(", ")", "[", "]", "{", "}", "'", "\"", "\\", "'a, b'", "'it\\'s'",
      "\"dq \\\" , x\"", "'LIMIT 900'", "'RETURN x'", "`RETURN`", "//", "/* c */", "count(*)", "{k: 1, j: [2, 3]}",
      "[1, 2]", "(a, b)", " ", "  ", "\t", "\n", "\r\n", "\u00a0", "\u3000", "\u2003", "\u0085", "\u1680", "\u202f",
      "\u200b", "\ufeff", "\u00e9", "\u65e5\u672c", "\u00e9t\u00e9", "_", "_x", "a1", "x9y", "kg", "k", "g0",
  };
  // Mostly pieces that can get a query refused. "kg0123456789abcdef" is the very tag the corpus
  // plans with, and the next entry is one character short of it. Of the byte strings at the end,
  // four are broken UTF-8 (a lone 0xff, a lead byte alone, a continuation byte alone, a cut
  // sequence) and the last is a whole four-byte character.
  static const char* rare[] = {
      "SET", "set", "CREATE", "Merge", "DELETE", "detach delete", "REMOVE", "DROP", "load", "CALL", "ALTER", "COPY",
      ";", "$", "$$", "*", " * ", "kg0123456789abcdef", "kg0123456789abcde", "0123456789abcdef", "kgT", "\xff",
      "\xc3", "\x80", "\xe2\x80", "\xf0\x9f\x98\x80",
  };
  // A single space is listed five times in eleven, so most pieces stay separate words. The empty
  // joiner glues two together, making new words such as "RETURN_x".
  static const char* joins[] = {"", " ", " ", " ", " ", ".", ", ", ",", "\u00a0", "  ", "\t"};
  // Two of the eight heads are empty, so some queries have a RETURN only if a piece brings one.
  static const char* heads[] = {"MATCH (n) RETURN ", "match (n) return ", "RETURN ", "MATCH (n) RETURN DISTINCT ",
                                "MATCH (n) WITH n RETURN ", "  RETURN\u00a0", "", ""};
  // "A/b" and "a_b" are both here because they look alike once reduced to identifier characters.
  static const char* projects[] = {"p1", "proj-1", "My App", "A/b", "a_b", "\u00e9t\u00e9", "", "x"};
  static const std::uint64_t limits[] = {0, 1, 20, 25, 499, 500, 501, 10000, std::numeric_limits<std::uint64_t>::max()};
  std::vector<CorpusQuery> out;
  // The benchmark's shapes first.
  static const char* shapes[] = {
      "MATCH (n:task) WHERE n.title CONTAINS 'item %d' RETURN n.id, n.title AS title",
      "MATCH (a:doc)-[r:mentions]->(b:symbol) WHERE a.id = 'doc:docs/d%d.md' RETURN b.id, r.weight LIMIT 50",
      "match (n) where n.kind = 'file' and n.size > %d return n.id as id, n.size order by n.size desc limit 5000",
      "MATCH (c:commit)-[:touched]->(f:file) WHERE c.short = 'abc%d' RETURN DISTINCT f.id AS file",
      "MATCH (n:symbol) RETURN count(DISTINCT n) AS total, {kind: n.kind, at: %d} AS shape",
      "MATCH p = (a:task {id: 'task:T_%d'})-[*1..3]->(b) RETURN length(p) AS hops, b.id SKIP 2",
  };
  // Larger than any filled shape. The shapes are used as format strings, so each may hold only the
  // single "%d" and no other percent sign.
  char buf[256];
  // Takes no draws from the generator. Sixty rounds go ten times through the six shapes, with
  // numbers from 0 to 59 * 977 = 57643.
  for (int i = 0; i < 60; ++i) {
    std::snprintf(buf, sizeof buf, shapes[i % 6], i * 977);
    out.push_back({"p1", buf, 20});
  }
  // The count includes the sixty shapes, so 5940 queries are generated.
  while (out.size() < 6000) {
    std::string q = pick(heads);
    // From 1 to 18 pieces follow the head.
    const std::size_t n = 1 + next() % 18;
    for (std::size_t i = 0; i < n; ++i) {
      // A joiner goes before every piece but the first, so n pieces take n - 1 joiners.
      if (i) q += pick(joins);
      // One piece in twelve is rare. With more of them, refusals would crowd out the plans that
      // the counts in the corpus test ask for.
      q += next() % 12 == 0 ? pick(rare) : pick(common);
    }
    // One query in three gets a joiner at its end, which may be a dangling comma, dot or space.
    if (next() % 3 == 0) q += pick(joins);
    // One project in eight is sixty characters long, enough to need cutting in the graph name. The
    // long one costs a single draw and a listed one two, which is part of the sequence.
    std::string project = next() % 8 == 0 ? std::string(60, 'x') : pick(projects);
    out.push_back({std::move(project), std::move(q), pick(limits)});
  }
  return out;
}

// What the planner and the scans make of one query, as one text.
std::string corpus_outputs(const CorpusQuery& c) {
  // The text is only hashed or shown, never parsed back. Its layout is still fixed, since any
  // change to it moves every digest in the corpus file.
  std::string o;
  // A fixed tag in place of a random one; with a new tag each time the SQL, and so the digest,
  // would differ on every run.
  auto p = age::plan(c.project, c.query, c.limit, "kg0123456789abcdef");
  if (p) {
    o += "plan\n" + p->graph + "\n" + p->sql + "\n";
    // The separator ends each column, so the two columns "a" and "b" cannot give the same text as
    // one column "a, b".
    for (const auto& col : p->columns) o += col + "\x1f";
    o += "\n" + std::to_string(p->appended_limit) + " " + std::to_string(p->limit) + "\n";
  } else {
    // A refusal counts as an output too: a changed sentence, or a query refused for another
    // reason, moves the digest.
    o += "refused\n" + p.error().message + "\n";
  }
  // The scans run on refused queries as well, so the word walk is held even where no plan comes
  // out.
  for (const auto& w : age::scan_words(c.query))
    o += w.text + " " + std::to_string(w.start) + " " + std::to_string(w.end) + (w.after_dot ? " ." : "") + "\n";
  // The whole query is passed to column_name, not one piece of a RETURN clause, which gives it
  // odder input than a plan would.
  o += std::to_string(age::has_limit(c.query)) + "\n" + age::cap_limit(c.query) + "\n" + age::column_name(c.query);
  return o;
}

// Hashes to 64 bits, then folds the upper half into the lower, giving eight hex digits a line. Two
// different texts can share a digest, with a chance of about one in four billion.
std::string corpus_digest(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
  // The bytes are taken as unsigned: where char is signed, a byte such as 0xc3 would otherwise be
  // sign-extended and hash differently.
  for (unsigned char ch : text) h = (h ^ ch) * 0x100000001b3ull;
  // Eight digits and the ending NUL.
  char out[9];
  std::snprintf(out, sizeof out, "%08x", static_cast<unsigned>((h >> 32) ^ h));
  return out;
}

std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) {
    if (ch >= 0x20 && ch < 0x7f && ch != '\\') {
      out.push_back(static_cast<char>(ch));
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", ch);
      out += b;
    }
  }
  return out;
}

// REZ_AGE_TESTDATA has to be a string literal: it is joined to the file name at compile time,
// before the path operator applies.
std::filesystem::path corpus_file() { return rez::testing::source_dir() / REZ_AGE_TESTDATA "/plan_corpus.txt"; }

TEST(AgePlan, AGeneratedCorpusPlansAsItDidBeforeTheOneWalk) {
  const auto corpus = plan_corpus();
  const auto expected = rez::testing::read_lines(corpus_file());
  // Stops here on a different count, since the loop below indexes both lists with one index.
  ASSERT_EQ(expected.size(), corpus.size()) << corpus_file();
  int moved = 0;
  // Reports at most ten moved queries; a change to a common rule would otherwise print thousands.
  for (std::size_t i = 0; i < corpus.size() && moved < 10; ++i) {
    const std::string got = corpus_outputs(corpus[i]);
    if (corpus_digest(got) == expected[i]) continue;
    ++moved;
    ADD_FAILURE() << "query " << i << " [" << printable(corpus[i].query) << "] on '" << corpus[i].project
                  << "', limit " << corpus[i].limit << " now gives:\n"
                  << printable(got);
  }
  // The corpus reaches every kind of answer.
  std::size_t planned = 0, capped = 0, appended = 0, distinct = 0, refusals = 0;
  // A set, so it counts the different refusal sentences and not how often each came up.
  std::set<std::string> sentences;
  for (const auto& c : corpus) {
    auto p = age::plan(c.project, c.query, c.limit, "kg0123456789abcdef");
    if (!p) {
      ++refusals;
      sentences.insert(p.error().message);
      continue;
    }
    ++planned;
    // Adds one for each plan whose limit the planner appended.
    appended += p->appended_limit;
    // A plan that kept the query's own limit and has " 500" somewhere in its SQL.
    capped += !p->appended_limit && p->sql.find(" 500") != std::string::npos;
    distinct += p->sql.find("DISTINCT") != std::string::npos;
  }
  // Lower bounds, not exact counts: they fail if an edit to the lists leaves the corpus with
  // hardly any plans or refusals, when the digests would still match a freshly written file.
  EXPECT_GT(planned, 1000u);
  EXPECT_GT(appended, 500u);
  EXPECT_GT(capped, 40u);
  EXPECT_GT(distinct, 100u);
  EXPECT_GT(refusals, 500u);
  EXPECT_GE(sentences.size(), 14u);  // each of the eight refusals, the write one for several words
}

// Writes the corpus file from the planner as it is: run once, with
// --gtest_also_run_disabled_tests, on the planner the corpus is to hold.
TEST(AgePlan, DISABLED_WriteThePlanCorpus) {
  // One digest a line in corpus order, the form the corpus test reads back by index.
  std::string out;
  for (const auto& c : plan_corpus()) out += corpus_digest(corpus_outputs(c)) + "\n";
  // Replaces the file the corpus test compares with. After this, whatever the planner gives now is
  // what passes, so a difference has to be understood before it is run.
  rez::testing::write_file(corpus_file(), out);
}

// A ';' is refused even inside a quoted string, while a write word in quotes passes, as the
// 'CREATE' case above shows. A RETURN inside braces does not count as the query's own. The tag
// collision is found on the bare text "kgT", without its dollar signs.
TEST(AgePlan, Refusals) {
  // Begins with the quote that closes the refused word. The word is reported in upper case, so
  // "merge" is named as 'MERGE'.
  const std::string read_only_tail =
      "' is not allowed. Use the app's own write surfaces (or the explorer/MCP tools that write) to change data.";
  struct Case {
    const char* query;
    std::string sentence;
  } cases[] = {
      {"   ", "type a Cypher query \u2014 an empty one has nothing to run."},
      {"MATCH (n) RETURN n; MATCH (m) RETURN m", "Cypher queries here may not contain ';' \u2014 one query per call."},
      {"MATCH (n) WHERE n.t = ';' RETURN n", "Cypher queries here may not contain ';' \u2014 one query per call."},
      {"RETURN $$x$$",
       "Cypher queries here may not contain '$$' \u2014 it is reserved for how this endpoint quotes your query before "
       "sending it to Postgres."},
      {"MATCH (n) SET n.x = 1 RETURN n", "Cypher queries here are read-only \u2014 'SET" + read_only_tail},
      {"merge (n) return n", "Cypher queries here are read-only \u2014 'MERGE" + read_only_tail},
      {"MATCH (n) DETACH DELETE n", "Cypher queries here are read-only \u2014 'DELETE" + read_only_tail},
      {"MATCH (n) WHERE EXISTS { MATCH (n)-->(m) RETURN m } WITH n",
       "the query needs a RETURN clause \u2014 this endpoint has to know the result's shape up front."},
      {"MATCH (n) RETURN ,", "the RETURN clause needs at least one value."},
      {"RETURN *", "Cypher queries must name their columns \u2014 `RETURN *` is not supported."},
      {"MATCH (n) RETURN n, *", "Cypher queries must name their columns \u2014 `RETURN *` is not supported."},
      {"MATCH (n) WHERE n.t = 'kgT' RETURN n",
       "internal: a random safety tag collided with the query text \u2014 try again."},
  };
  for (const auto& c : cases) {
    auto got = age::plan("p1", c.query, 20, "kgT");
    ASSERT_FALSE(got) << c.query;
    // Compared as a whole sentence, so a change of wording in the planner has to be made here as
    // well.
    EXPECT_EQ(got.error().message, c.sentence) << c.query;
  }
  // Words that only look like writes pass.
  for (const char* q : {"MATCH (n) WHERE n.t = 'x' RETURN n.settings AS reset", "MATCH (n) RETURN n.create"})
    EXPECT_TRUE(age::plan("p1", q, 20, "kgT")) << q;
}

// Words come back in upper case, and those inside brackets or quotes are left out: neither the x
// of "(x)" nor the quoted 'LIMIT' appears. The limit in "n.limit" does appear but is marked as
// following a dot, which lets a reader tell a property from the keyword.
TEST(AgePlan, WordsNamesAndReadBack) {
  auto words = age::scan_words("MATCH (x) RETURN n.limit, 'LIMIT' LIMIT\u00a010");
  std::vector<std::string> texts;
  for (const auto& w : words) texts.push_back(w.text + (w.after_dot ? "." : ""));
  EXPECT_EQ(texts, (std::vector<std::string>{"MATCH", "RETURN", "N", "LIMIT.", "LIMIT", "10"}));
  // The no-break space before "10" is one character but two bytes, so a byte offset would be 41.
  EXPECT_EQ(words.back().start, 40u);  // characters, not bytes
  // Only the number is replaced; the no-break space before it stays as written.
  EXPECT_EQ(age::cap_limit("RETURN 1 LIMIT\u00a0900"), "RETURN 1 LIMIT\u00a0500");

  // Both ids reduce to the same readable part, so only the suffix keeps two projects from sharing
  // a graph.
  EXPECT_NE(age::graph_name("A/b"), age::graph_name("a_b"));
  EXPECT_EQ(age::graph_name("My App").substr(0, 10), "kg_my_app_");
  // Ten characters of prefix and readable part, then a suffix of eight.
  EXPECT_EQ(age::graph_name("My App").size(), 18u);
  const std::string long_id(60, 'x');
  // 63 bytes is the longest identifier a standard Postgres keeps. Uncut, this name would be 3 + 60
  // + 1 + 8 = 72, and Postgres would cut off the suffix that tells projects apart.
  EXPECT_EQ(age::graph_name(long_id).size(), 63u);
  EXPECT_EQ(age::label_name("depends-on"), "depends_on");
  // A label may not begin with a digit, so one is given the prefix. An empty kind gets the prefix
  // alone and still makes a usable label.
  EXPECT_EQ(age::label_name("2fa"), "k_2fa");
  EXPECT_EQ(age::label_name(""), "k_");
  // One underscore stands for each accented letter, not for each of its two bytes.
  EXPECT_EQ(age::identifier_part("\u00e9t\u00e9", 10), "_t_");
  const std::string tag = age::safety_tag();
  EXPECT_EQ(tag.size(), 18u);
  EXPECT_NE(tag, age::safety_tag());

  // The spaces around the value and the "::vertex" annotation after it go; what is left must be
  // plain JSON.
  auto v = age::value_to_json(R"( {"id": 1, "label": "task", "properties": {"id": "task:t1"}}::vertex )");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(rez::json::write(*v), R"({"id":1,"label":"task","properties":{"id":"task:t1"}})");
  std::set<std::string> ids;
  age::collect_strings(*v, ids);
  // Gathers string values at every depth but no keys and no numbers. The label "task" is gathered
  // along with the id, so the result is a set of possible ids and not of known ones.
  EXPECT_EQ(ids, (std::set<std::string>{"task", "task:t1"}));
  auto s = age::value_to_json("\"task:t2\"");
  ASSERT_TRUE(s);
  // Adds to the set it is given without clearing it, which is how one set can serve all the rows
  // of a result.
  age::collect_strings(*s, ids);
  EXPECT_TRUE(ids.count("task:t2"));
  // Only the annotation at the very end is taken off. The ones inside the list stay, so the text
  // is not JSON, and the error carries the raw value.
  auto nested = age::value_to_json(R"([{"id": 1}::vertex, {"id": 2}::edge]::path)");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message.rfind("could not read a graph result value back as JSON: ", 0), 0u);
  EXPECT_NE(nested.error().message.find("(raw: [{\"id\": 1}::vertex"), std::string::npos);
}

// The form is "age: ", the step, ": " and the cause. An empty cause is kept as it is and leaves
// the sentence ending after the colon.
TEST(AgePlan, TheDatabaseSidesSentencesNameTheirStep) {
  struct Case {
    const char* step;
    const char* cause;
    const char* sentence;
  } cases[] = {
      {"session setup", "could not access file \"age\"", "age: session setup: could not access file \"age\""},
      {"creating the graph 'g'", "boom", "age: creating the graph 'g': boom"},
      {"commit", "", "age: commit: "},
  };
  for (const auto& c : cases) EXPECT_EQ(age::mirror_failure(c.step, c.cause), c.sentence);
}

// No values is a count of 0 and not an error, which is what an edge gives when its ends match
// nothing. One unreadable value fails the whole call, even after a good one.
TEST(AgePlan, TheMirrorWriteCountsOnlyWhatReadsBack) {
  const std::string edge = R"({"id": 3, "label": "blocks", "end_id": 2, "start_id": 1, "properties": {}}::edge)";
  struct Case {
    std::vector<std::string> values;
    // The expected count; without a value the case expects a failure.
    std::optional<std::uint64_t> made;
    // Only the start is compared, because the JSON parser's own wording follows it.
    std::string sentence_start;
  } cases[] = {
      {{}, 0, ""},
      {{edge, edge}, 2, ""},
      {{edge, "{\"id\": 4, ::edge"}, std::nullopt,
       "age: the edge 'a' -> 'b': could not read a graph result value back as JSON: "},
  };
  for (const auto& c : cases) {
    auto r = age::read_back("the edge 'a' -> 'b'", c.values);
    if (c.made) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.made);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message.rfind(c.sentence_start, 0), 0u) << r.error().message;
    }
  }
}

// The empty reader is never called: cypher looks for a usable database before it plans the query
// or reads the store.
TEST(AgePlan, CypherNeedsAge) {
  age::GraphReader none;
  auto r = age::cypher("p1", "MATCH (n) RETURN n", 20, none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, age::kNeedsAge);
}

// The mirror reads a project's store as JSON: nodes by id, and the whole
// graph with each edge's relation under `rel`.
// The parameter side of agtype: the version byte then the text, in binary
// form, typed so that only a type named exactly "agtype" takes it.
TEST(AgInValues, VersionByteThenTheTextTypedForAgtypeOnly) {
  // The empty text is included because it must still go out as one byte, the version, and not as a
  // null.
  for (const std::string& text : {std::string(), std::string("{\"a\": 1}"), std::string("\"caf\xC3\xA9\"")}) {
    const rez::db::Param p = age::AgIn{text}.param();
    ASSERT_TRUE(p.value) << text;
    EXPECT_EQ(*p.value, "\x01" + text);
    EXPECT_TRUE(p.binary);
    // Has to stop the test when it fails, since the next line reads through the pointer.
    ASSERT_NE(p.typed, nullptr);
    EXPECT_EQ(p.typed->wrapper, "kg::age::AgIn");
  }
  // The AgIn is a temporary that is gone after this line. The pointer stays good because it leads
  // to a constant of the program and not into the value.
  const auto typed = age::AgIn{"1"}.param().typed;
  // The match is exact: other case, a trailing space or a schema in front all fail. "_agtype" is
  // the form Postgres gives the name of an array type.
  const std::pair<const char*, bool> types[] = {
      {"agtype", true},  {"text", false},   {"json", false},   {"jsonb", false}, {"AGTYPE", false},
      {"Agtype", false}, {"agtype ", false}, {"ag_catalog.agtype", false}, {"", false}, {"_agtype", false},
  };
  // The four ways to ask must agree, or a type could be taken when sending and refused when
  // reading.
  for (const auto& [type, want] : types) {
    EXPECT_EQ(typed->accepts(type), want) << type;
    EXPECT_EQ(age::agtype::accepts(type), want) << type;
    EXPECT_EQ(age::AgIn::accepts(type), want) << type;
    EXPECT_EQ(age::AgOut::accepts(type), want) << type;
  }
}

TEST(AgOutValues, VersionByteDroppedAndUtf8Required) {
  using namespace std::string_literals;
  // The s suffix keeps the length, without which "\x00" would be an empty string. "\x02" "ab" is
  // written in two parts because a hex escape would swallow the letters after it. Text without the
  // version byte passes unchanged, and a first byte other than 1 is treated as text.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"\x01{\"id\": 1}::vertex"s, "{\"id\": 1}::vertex"},
      {"{\"id\": 1}::vertex"s, "{\"id\": 1}::vertex"},
      {"\x01"s, ""},
      {""s, ""},
      {"\x02" "ab"s, "\x02" "ab"},
      {"\x01\x01x"s, "\x01x"},  // only one version byte is dropped
      {"\x01" "caf\xc3\xa9"s, "caf\xc3\xa9"},
      {"\x01" "caf\xc3"s, std::nullopt},
      {"\xff"s, std::nullopt},
      {"\x00"s, "\x00"s},  // a NUL byte is valid UTF-8
  };
  // A row without an expected text is one that must be refused.
  for (const auto& [raw, text] : cases) {
    auto v = age::AgOut::from_database(raw);
    if (text) {
      ASSERT_TRUE(v) << v.error().message;
      EXPECT_EQ(v->text, *text);
    } else {
      ASSERT_FALSE(v) << raw;
      EXPECT_EQ(v.error().message, "an agtype value is not valid UTF-8");
    }
  }
  EXPECT_TRUE(age::AgOut::accepts("agtype"));
  for (std::string_view other : {"text", "jsonb", "ag_catalog.agtype", "AGTYPE", ""})
    EXPECT_FALSE(age::AgOut::accepts(other)) << other;
}

// Uses a real store in a temporary directory, with two nodes and one edge between them, to check
// the reader that cypher and rebuild take their graph from.
TEST(AgeReader, ReadsAStoreAsJson) {
  rez::testing::TempDir d;
  auto store = rez::file_store::FileStore::open(d.path() / "kg", "p1");
  ASSERT_TRUE(store) << store.error().message;
  rez::model::Batch b;
  for (const char* id : {"task:a", "task:b"}) {
    rez::model::Node n;
    n.id = id;
    n.kind = "task";
    n.title = id;
    n.source = "tasks";
    n.updated_at = "2026-01-01T00:00:00Z";
    b.nodes.push_back(n);
  }
  rez::model::Edge e;
  e.from = "task:a";
  e.to = "task:b";
  e.rel = "depends_on";
  // The edge's id is derived from its two ends and relation, so those are set first.
  e.id = rez::model::edge_key(e.from, e.rel, e.to);
  e.source = "tasks";
  b.edges.push_back(e);
  ASSERT_TRUE((*store)->apply(b));
  auto reader = age::reader_of(**store);
  // An id the store does not have is left out and is no error. The cypher call depends on this,
  // since it passes every string found in a result.
  auto nodes = reader.get_nodes({"task:b", "task:none"});
  ASSERT_TRUE(nodes) << nodes.error().message;
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0].find("id")->as_string(), "task:b");
  EXPECT_EQ((*nodes)[0].find("kind")->as_string(), "task");
  auto snap = reader.snapshot();
  ASSERT_TRUE(snap);
  // The snapshot is a pair, nodes first and edges second.
  EXPECT_EQ(snap->first.size(), 2u);
  ASSERT_EQ(snap->second.size(), 1u);
  EXPECT_EQ(snap->second[0].find("rel")->as_string(), "depends_on");
  EXPECT_EQ(snap->second[0].find("from")->as_string(), "task:a");
}

}  // namespace

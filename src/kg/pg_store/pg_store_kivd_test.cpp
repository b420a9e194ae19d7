// The real kivd with its projects in a real Postgres cluster: a reindex
// keeps the project's knowledge graph in the database's tables (the kg
// folder holds none of it), the status names the database store, and the
// search finds the indexed code by its words and by its names.
#include <gtest/gtest.h>

#include <thread>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "storedb/db/pg_cluster.hpp"

namespace {

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;

TEST(PgStoreKivd, AReindexKeepsTheGraphInTheDatabaseAndSearchesIt) {
  // The cluster is declared before the server because the server is given its address at start;
  // locals go in reverse order, so the server is gone before its database.
  rez::testing::PgCluster pg;
  kf::Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}, {"DATABASE_URL", pg.url()}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  const fs::path repo = s.home.dir / "repo";
  rez::testing::write_file(repo / "src/config.ts", "export function parseConfigFile(p: string) { return p; }\n");
  rez::testing::write_file(repo / "README.md", "# Readme\n\nThe loader reads settings files.\n");
  // The name, email and signing options are passed on the command line so the commit does not
  // depend on the machine's git settings. The && chain stops at the first failing step, which the
  // exit code then shows.
  auto git = rez::testing::run_shell("git -C '" + repo.string() + "' init -q -b main && git -C '" + repo.string() +
                                     "' add -A && git -C '" + repo.string() +
                                     "' -c user.name=T -c user.email=t@x -c commit.gpgsign=false commit -q -m init");
  ASSERT_EQ(git.code, 0) << git.err;
  ASSERT_EQ(s.call("PUT", "/api/kg/settings", R"({"autoIndex":false})").status, 200u);
  auto made = s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})");
  ASSERT_EQ(made.status, 200u) << made.body;
  ASSERT_EQ(s.call("POST", "/api/projects/p1/meta", R"({"repo":")" + repo.string() + R"("})").status, 200u);

  // 202 only accepts the job; its id is polled below until the work has ended.
  auto started = s.call("POST", "/api/projects/p1/kg/reindex", "{}");
  ASSERT_EQ(started.status, 202u) << started.body;
  const std::string id = kf::str(started.json(), "id");
  std::string status;
  // Up to 600 rounds with 50 ms of sleep each, so about 30 s plus the calls. An empty status
  // counts as unfinished, which lets the first round run; any status other than queued or running
  // ends the loop at once, so a failed job is reported without waiting.
  for (int i = 0; i < 600 && (status.empty() || status == "queued" || status == "running"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = kf::str(s.call("GET", "/api/projects/p1/kg/jobs/" + id).json(), "status");
  }
  ASSERT_EQ(status, "done") << s.call("GET", "/api/projects/p1/kg/jobs/" + id).body;

  auto st = s.call("GET", "/api/projects/p1/kg/status");
  ASSERT_EQ(st.status, 200u) << st.body;
  const auto st_v = st.json();
  EXPECT_EQ(kf::str(kf::member(st_v, "stats"), "backend"), "postgres") << st.body;
  // Compared as written JSON, so the string "true", which keeps its quotes, would not pass.
  EXPECT_EQ(rez::json::write(kf::member(st_v, "indexed")), "true");
  EXPECT_EQ(kf::num(kf::member(st_v, "meta"), "lexicalVersion"), 2) << st.body;
  EXPECT_EQ(pg.sql("select count(*) > 0 from rez.kg_nodes where project_id = 'p1' and id = "
                   "'symbol:src/config.ts#parseConfigFile';"),
            "t");
  // This also holds for a table without chunks; the searches below show that there are some.
  EXPECT_EQ(pg.sql("select count(*) = 0 from rez.kg_chunks where project_id = 'p1' and lex is null;"), "t");
  EXPECT_FALSE(fs::exists(s.home.root() / "p1/kg/nodes.jsonl"));

  auto found = s.call("GET", "/api/projects/p1/kg/search?q=parseConfigFile&mode=lexical");
  ASSERT_EQ(found.status, 200u) << found.body;
  const auto found_v = found.json();
  const auto& hits = kf::member(found_v, "hits");
  // An assertion that stops the test, since the first hit is read next.
  ASSERT_TRUE(hits.is_array() && !hits.as_array().empty()) << found.body;
  EXPECT_EQ(kf::str(kf::member(hits.as_array()[0], "node"), "id"), "symbol:src/config.ts#parseConfigFile")
      << found.body;
  // The README has both words, but in the other order and not side by side; it may stand anywhere
  // among the hits.
  auto words = s.call("GET", "/api/projects/p1/kg/search?q=settings%20loader&mode=lexical");
  ASSERT_EQ(words.status, 200u) << words.body;
  bool readme = false;
  const auto words_v = words.json();
  for (const auto& h : kf::member(words_v, "hits").as_array())
    readme |= kf::str(kf::member(h, "node"), "id") == "doc:README.md";
  EXPECT_TRUE(readme) << words.body;
}

}  // namespace

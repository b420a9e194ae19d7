// The project model's database road on a real Postgres cluster: the row of
// rez.projects for the document and the listings, rez.changelog for the
// changelog; nothing is read from or made in the projects root.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "project/changelog/changelog.hpp"
#include "project/project_store/artifacts.hpp"
#include "project/project_store/project.hpp"
#include "project/projects/projects.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/db/pg_cluster.hpp"

namespace rez::project {
namespace {

// Goes through the JSON reader, so a record needs no more than an id and a title here. Both are
// pasted into the text unescaped and must hold no quotes or backslashes.
Project make_db(const std::string& id, const std::string& title) {
  auto p = project_from_value(*json::parse(R"({"meta":{"id":")" + id + R"(","title":")" + title + R"("}})"));
  EXPECT_TRUE(p) << p.error().message;
  return *p;
}

TEST(ProjectInTheDatabase, DocumentsListingsAndChangelog) {
  testing::PgCluster pg;
  testing::TempDir root;
  // The connection is what sends the project calls below to the database, and the shared tables
  // have to exist before the first save.
  ASSERT_TRUE(db::connect(pg.url()));
  ASSERT_TRUE(db::bootstrap_shared());

  // "beta" is saved before "alpha" on purpose of the listing check below: id order then differs
  // from the order of insertion.
  ASSERT_TRUE(save(root.path(), make_db("beta", "Beta")));
  ASSERT_TRUE(save(root.path(), make_db("alpha", "Alpha")));
  Project renamed = make_db("beta", "Beta Two");
  ASSERT_TRUE(save(root.path(), renamed));
  // Three saves but two rows: the second save of "beta" replaced its document.
  EXPECT_EQ(pg.sql("select count(*) from rez.projects"), "2");

  auto got = get(root.path(), "beta");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->meta.title, "Beta Two");
  auto meta = get_meta(root.path(), "alpha");
  ASSERT_TRUE(meta) << meta.error().message;
  EXPECT_EQ(meta->title, "Alpha");
  EXPECT_EQ(exists(root.path(), "alpha"), true);
  // exists returns a result that may hold an error; comparing it with false also fails on an
  // error, so "not there" is told apart from "could not ask".
  EXPECT_EQ(exists(root.path(), "gamma"), false);

  // The wanted texts are compared as beginnings, because the second is followed by the reader's
  // own reason.
  const std::pair<std::string, std::string> refused[] = {
      {"gamma", "no such project: gamma"},
      {"broken", "stored document is not readable: "},
  };
  // Put in by SQL, since its document has no id. The row stays in the table, so the listings
  // further down meet three rows and must return two.
  pg.sql(R"(insert into rez.projects (id, doc) values ('broken', '{"meta":{"title":"no id"}}'))");
  for (const auto& [id, want] : refused) {
    auto r = get(root.path(), id);
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().message.starts_with(want)) << r.error().message;
  }
  // An id that is not well formed is an error in the database store too.
  EXPECT_FALSE(get(root.path(), "../x"));

  // Listings in id order; a row that does not read is left out.
  for (auto listed : {projects::list(root.path()), projects::list_meta(root.path())}) {
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].id, "alpha");
    EXPECT_EQ((*listed)[1].id, "beta");
  }

  // The changelog: numbered by the database, read whole, as a tail and counted.
  ASSERT_TRUE(changelog::append(root.path(), "beta", "rename", json::Object{{"title", "Beta Two"}}));
  ASSERT_TRUE(changelog::append(root.path(), "beta", "note", json::Object{}));
  auto all = changelog::read_all(root.path(), "beta");
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 2u);
  // Numbering starts at 0 although "beta" was saved twice before, so saves add no entries of their
  // own. The comparison is with JSON text: a number, not the string "0".
  EXPECT_EQ(json::write(*(*all)[0].find("seq")), "0");
  EXPECT_EQ(json::write(*(*all)[1].find("seq")), "1");
  EXPECT_EQ(json::write(*(*all)[1].find("tool")), "\"note\"");
  // A tail of one is the newest entry, not the first.
  auto last = changelog::tail(root.path(), "beta", 1);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ(json::write(*(*last)[0].find("tool")), "\"note\"");
  EXPECT_EQ(changelog::count(root.path(), "beta"), 2u);
  // A project without entries counts as 0 and is not an error.
  EXPECT_EQ(changelog::count(root.path(), "alpha"), 0u);

  // Checked after all the calls above, so it covers the reads and listings as well as the saves
  // and the changelog.
  EXPECT_TRUE(std::filesystem::is_empty(root.path())) << "nothing in the projects root";
  // The connection outlives the test unless it is closed, while the cluster ends with this scope;
  // the next test connects to a cluster of its own.
  db::disconnect();
}

TEST(ProjectInTheDatabase, ArtifactsAreRowsOfTheirOwn) {
  testing::PgCluster pg;
  testing::TempDir root;
  ASSERT_TRUE(db::connect(pg.url()));
  ASSERT_TRUE(db::bootstrap_shared());
  ASSERT_TRUE(save(root.path(), make_db("beta", "Beta")));

  auto where = write_artifact(root.path(), "beta", "docs/guide.md", "# Guide");
  ASSERT_TRUE(where) << where.error().message;
  // There is no file to point to, so the returned place is made of the table, the project id and
  // the path.
  EXPECT_EQ(*where, "rez.artifacts:beta/docs/guide.md");
  EXPECT_EQ(read_artifact(root.path(), "beta", "docs/guide.md"), "# Guide");
  ASSERT_TRUE(write_artifact(root.path(), "beta", "docs/guide.md", "# Guide 2"));
  EXPECT_EQ(read_artifact(root.path(), "beta", "docs/guide.md"), "# Guide 2");
  auto p = get(root.path(), "beta");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->artifacts.size(), 1u) << "listed once";
  EXPECT_EQ(p->artifacts[0].path, "docs/guide.md");

  // Both calls run while the array is built; the loop only looks at the results they left.
  const std::pair<Result<std::string>, std::string> refused[] = {
      {read_artifact(root.path(), "beta", "missing.md"), "read missing.md: No such file or directory"},
      {write_artifact(root.path(), "beta", "../x.md", "x"), "artifact path must stay inside the project: ../x.md"},
  };
  for (const auto& [r, want] : refused) {
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().message, want);
  }
  auto removed = remove_artifact(root.path(), "beta", "docs/guide.md");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message,
            "docs/guide.md: removing a document is not supported in the database store; empty it instead");
  // The refused removal kept the row, the second write replaced it instead of adding one, and the
  // write to "../x.md" added none.
  EXPECT_EQ(pg.sql("select count(*) from rez.artifacts"), "1");
  db::disconnect();
}

}  // namespace
}  // namespace rez::project

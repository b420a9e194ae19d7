/*
 * Checks the dependency table by name and query first, then the tags made from it against real
 * files in a temporary folder and notices on the process's bus. The tag test works in steps: it
 * takes a tag, changes one thing, and compares a fresh tag with the old one. Each step therefore
 * starts from the files and notices the earlier steps left behind.
 */
#include "project/collection_tags/collection_tags.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "project/answers/answers.hpp"
#include "service/bus/bus.hpp"

namespace rez::api {
namespace {

using V = std::vector<std::string>;

// The rows cover the fixed names and the near misses: "view=indexes" must give the full task view,
// and "Prd" with a capital is an ordinary record collection.
TEST(CollectionDeps, ByCollectionName) {
  struct Case {
    std::string_view col;
    std::optional<std::string_view> query;
    std::string key;
    V topics, files;
  } cases[] = {
      {"prd", std::nullopt, "/api/projects/p1/c/prd?", {"prd"}, {"prd.json"}},
      {"tasks", "a=1&view=index", "/api/projects/p1/c/tasks?a=1&view=index", {"tasks"}, {"tasks.json"}},
      {"tasks", "view=indexes", "/api/projects/p1/c/tasks?view=indexes", {"tasks", "outline", "state", "project"},
       {"tasks.json", "outline_edges.json", "state.json", "project.json"}},
      {"scope", "", "/api/projects/p1/c/scope?", {"scope"}, {"scope.json"}},
      {"brainstorm", std::nullopt, "/api/projects/p1/c/brainstorm?", {"brainstorm"}, {"brainstorm.json"}},
      {"technology", std::nullopt, "/api/projects/p1/c/technology?", {"project"}, {"project.json"}},
      {"outline_edges", std::nullopt, "/api/projects/p1/c/outline_edges?", {"outline"}, {"outline_edges.json"}},
      {"design", "q=x", "/api/projects/p1/c/design?q=x", {"records:design", "project"},
       {"records/design.json", "project.json"}},
      {"Prd", std::nullopt, "/api/projects/p1/c/Prd?", {"records:Prd", "project"}, {"records/Prd.json", "project.json"}},
      {"../x", std::nullopt, "/api/projects/p1/c/../x?", {"records:../x", "project"}, {"project.json"}},
      {"a\\b", std::nullopt, "/api/projects/p1/c/a\\b?", {"records:a\\b", "project"}, {"project.json"}},
  };
  for (const auto& c : cases) {
    auto d = collection_deps("p1", c.col, c.query);
    EXPECT_EQ(d.key, c.key);
    EXPECT_EQ(d.project, "p1");
    // The order of topics and files is compared too, not just their presence.
    EXPECT_EQ(d.project_topics, c.topics) << c.col;
    // A collection read depends on its own project alone, so no row may name a global topic.
    EXPECT_TRUE(d.global_topics.empty()) << c.col;
    EXPECT_EQ(d.files, c.files) << c.col;
  }
}

TEST(CollectionReadTag, ChangesWithWhatTheReadDependsOn) {
  testing::TempDir t;
  const auto root = t.path();
  const std::string id = "tags-p1";  // its own id: the bus is the process's
  const auto dir = root / id;
  testing::write_file(dir / "prd.json", "{}");
  testing::write_file(dir / "scope.json", "{}");
  // Computes the tag anew on each call, so two calls with equal arguments differ only if a
  // dependency moved between them.
  auto tag = [&](std::string_view col, std::optional<std::string_view> q = std::nullopt) {
    return collection_read_tag(root, id, col, q);
  };

  const auto prd = tag("prd"), scope = tag("scope");
  // Three characters open a weak tag and one quote closes it, which leaves 16 of the 20 for the
  // value.
  EXPECT_TRUE(prd.starts_with("W/\"") && prd.size() == 20) << prd;
  // With nothing changed in between, the tag must repeat, or a client could never match it.
  EXPECT_EQ(prd, tag("prd"));
  // No design records exist yet, so the query in the key is the only difference between these two.
  EXPECT_NE(tag("design", "a=1"), tag("design", "a=2"));
  // The project id is part of the key and of the file paths, so another project's read has another
  // tag.
  EXPECT_NE(collection_read_tag(root, "tags-p2", "prd", std::nullopt), prd);

  // A file of the project folder: only the collections that read it move.
  testing::write_file(dir / "prd.json", R"({"title":"changed"})");
  // The file went from 2 to 19 bytes, and prd.json is the one file this read depends on.
  EXPECT_NE(prd, tag("prd"));
  // Shows that the tag follows the files of its own collection and not the project folder as a
  // whole.
  EXPECT_EQ(scope, tag("scope"));

  // A change announced for "outline" moves the full task read only.
  const auto narrow = tag("tasks", "view=index"), full = tag("tasks");
  (void)bus::notify_project(id, "outline");
  // The index view lists only the tasks topic, so an outline notice passes it by.
  EXPECT_EQ(narrow, tag("tasks", "view=index"));
  // The full view lists outline among its topics; no file was written here, so the notice alone
  // moved the tag.
  EXPECT_NE(full, tag("tasks"));

  // A declared collection's records: its own notices move it, another's not.
  const auto design = tag("design");
  (void)bus::notify_project(id, "records", std::string("other"));
  // The bus notice carries a collection name, and the dependency is on "records:design", so
  // "other" must leave this tag as it was.
  EXPECT_EQ(design, tag("design"));
  (void)bus::notify_project(id, "records", std::string("design"));
  EXPECT_NE(design, tag("design"));

  // A name that could leave the records folder reads project.json alone.
  const auto escaped = tag("../x");
  testing::write_file(dir / "x.json", "[1,2,3]");
  // The path climbs back out of records and names the same x.json, now with other content. Had the
  // tag followed the collection's name as a path, it would have moved.
  testing::write_file(dir / "records/../x.json", "[1,2,3,4]");
  EXPECT_EQ(escaped, tag("../x"));
  testing::write_file(dir / "project.json", "{}");
  // The project.json written just above did not exist before, so a file that appears moves the tag
  // as an edit does.
  EXPECT_NE(escaped, tag("../x"));

  // The window sends the tag back as it got it.
  http::Headers h;
  h.add("If-None-Match", tag("design"));
  EXPECT_TRUE(answers::matches(h, tag("design")));
  // A tag of one collection must not pass for another's, or a client would keep the wrong content.
  EXPECT_FALSE(answers::matches(h, tag("scope")));
}

}  // namespace
}  // namespace rez::api

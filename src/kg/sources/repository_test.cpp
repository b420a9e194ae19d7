// The repository sources over real folders and real git repositories made
// in the test.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing/testing.hpp"
#include "kg/sources/blocks.hpp"
#include "kg/sources/docs.hpp"
#include "project/project_store/project.hpp"

namespace rez::sources {
namespace {

class RepositorySources : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = dir_ / "p1/repo";
    fs::create_directories(repo_);
    project_.meta.id = "p1";
    project_.meta.title = "P1";
    project_.meta.domain = "coding";
    project_.meta.difficulty = "beginner";
    project_.meta.repo = repo_.string();
    ASSERT_TRUE(project::save(dir_.path(), project_));
    cx_.root = dir_.path();
    cx_.project_id = "p1";
    cx_.project = &project_;
    cx_.repo = repo_;
  }
  void write(const std::string& rel, const std::string& text) { rez::testing::write_file(repo_ / rel, text); }
  static const model::Node* node(const model::Batch& b, const std::string& id) {
    for (const auto& n : b.nodes)
      if (n.id == id) return &n;
    return nullptr;
  }
  static bool has_edge(const model::Batch& b, const std::string& from, const std::string& rel, const std::string& to) {
    return std::any_of(b.edges.begin(), b.edges.end(),
                       [&](const auto& e) { return e.from == from && e.rel == rel && e.to == to; });
  }
  rez::testing::TempDir dir_;
  fs::path repo_;
  project::Project project_;
  SourceContext cx_;
};

TEST(DocTitles, FirstLevelOneHeadingElseTheName) {
  struct Case {
    std::string text, path, want;
  } cases[] = {
      {"# Guide\n\ntext", "docs/guide.md", "Guide"},
      {"## Deeper\n\n# Top\n", "a.md", "Top"},
      {"#NoSpace\n", "a.md", "NoSpace"},
      {"# Closed ##\n", "a.md", "Closed"},
      {"#\n# \n## two\n", "docs/empty.md", "empty.md"},
      {"  # Indented\r\n", "a.md", "Indented"},
      {"", "notes.txt", "notes.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(doc_title(c.text, c.path), c.want) << c.text;
}

TEST_F(RepositorySources, DocsFullThenIncremental) {
  write("docs/guide.md", "# Guide\n\nSee src/config.ts and parseConfigFile.\n");
  write("README.md", "one line");
  write("empty.txt", "");
  write("src/config.ts", "export const x = 1;\n");
  write("node_modules/pkg/readme.md", "# Dependency\n");
  write(".hidden/notes.md", "# Hidden\n");
  DocsSource docs;
  EXPECT_TRUE(docs.applies(cx_));
  auto out = docs.collect(cx_);
  ASSERT_TRUE(out) << out.error();
  const auto& b = out->batch;
  EXPECT_EQ(b.complete_for_source, "docs");
  const auto* guide = node(b, "doc:docs/guide.md");
  ASSERT_NE(guide, nullptr);
  EXPECT_EQ(guide->title, "Guide");
  EXPECT_EQ(*guide->props.find("lines"), json::Value(3u));
  EXPECT_EQ(*node(b, "doc:README.md")->props.find("lines"), json::Value(1u));
  EXPECT_EQ(*node(b, "doc:empty.txt")->props.find("lines"), json::Value(0u));
  EXPECT_EQ(node(b, "doc:node_modules/pkg/readme.md"), nullptr);
  EXPECT_EQ(node(b, "doc:.hidden/notes.md"), nullptr);
  EXPECT_EQ(node(b, "doc:src/config.ts"), nullptr);
  ASSERT_NE(node(b, "dir:docs"), nullptr);
  EXPECT_TRUE(has_edge(b, "dir:.", "part_of", "project:p1"));
  EXPECT_TRUE(has_edge(b, "dir:docs", "contains", "doc:docs/guide.md"));
  bool guide_chunk = false;
  for (const auto& c : b.chunks)
    if (c.node_id == "doc:docs/guide.md") {
      EXPECT_TRUE(c.text.starts_with("[doc \xC2\xB7 docs/guide.md \xC2\xB7 path=docs/guide.md]\n")) << c.text;
      guide_chunk = true;
    }
  EXPECT_TRUE(guide_chunk);
  ASSERT_EQ(out->cursor.find("files")->get_object()->size(), 3u);

  // Incremental without changed paths: only what changed is read again.
  cx_.mode = jobs::JobMode::Incremental;
  cx_.cursor = out->cursor;
  write("README.md", "# Readme\n");
  fs::remove(repo_ / "empty.txt");
  auto inc = docs.collect(cx_);
  ASSERT_TRUE(inc) << inc.error();
  EXPECT_FALSE(inc->batch.complete_for_source);
  EXPECT_EQ(node(inc->batch, "doc:docs/guide.md"), nullptr);
  ASSERT_NE(node(inc->batch, "doc:README.md"), nullptr);
  EXPECT_EQ(inc->batch.delete_nodes, std::vector<std::string>{"doc:empty.txt"});
  EXPECT_NE(node(inc->batch, "dir:docs"), nullptr);

  // Incremental with changed paths: a deleted document listed is dropped.
  cx_.cursor = inc->cursor;
  fs::remove(repo_ / "docs/guide.md");
  write("docs/new.md", "# New\n");
  cx_.changed_paths = std::vector<std::string>{"docs/guide.md", "docs/new.md", "src/config.ts"};
  auto changed = docs.collect(cx_);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed->batch.delete_nodes, std::vector<std::string>{"doc:docs/guide.md"});
  ASSERT_NE(node(changed->batch, "doc:docs/new.md"), nullptr);
  const auto* files = changed->cursor.find("files")->get_object();
  EXPECT_EQ(files->find("docs/guide.md"), nullptr);
  EXPECT_NE(files->find("docs/new.md"), nullptr);
  EXPECT_NE(files->find("README.md"), nullptr);

  // A cursor value that is not a text counts as never indexed.
  EXPECT_TRUE(cursor_files(*json::parse(R"({"files":{"a.md":1,"b.md":"x"}})")).size() == 1);
  cx_.repo.reset();
  EXPECT_FALSE(docs.applies(cx_));
  EXPECT_EQ(docs.collect(cx_).error(), "docs: this project has no repository to index");
}

}  // namespace
}  // namespace rez::sources

// The sources in run order over one project with a real repository, each
// batch checked and stored in a real file store as a job stores it, then
// the mention links: the graph a full reindex leaves, and what an
// incremental run after a deletion leaves.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing/testing.hpp"
#include "kg/mentions/mentions.hpp"
#include "kg/sources/all.hpp"
#include "kg/sources/git_read.hpp"
#include "project/collections/writes.hpp"
#include "project/project_store/project.hpp"
#include "zid/file_store/store.hpp"
#include "zid/registry/registry.hpp"

namespace rez::sources {
namespace {

// Builds a project with a three-commit repository and an open store for each test. job() runs the
// sources and put() stores each batch before the next source starts, so a later source sees what
// earlier ones left; cursors_ carries each source's place from one job to the next.
class SourcesIntoAStore : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = dir_ / "p1/repo";
    fs::create_directories(repo_);
    git("init -q -b main");
    write("src/config.ts", "export function parseConfigFile() {}\n");
    commit("Ann", "ann@x", "Add config");
    write("docs/guide.md", "# Guide\n\nSee src/config.ts and parseConfigFile.\n");
    commit("Ann", "ann@x", "Add guide");
    write("src/config.ts", "export function parseConfigFile() { return 1; }\n");
    // The blank line before the trailer is what lets git read it as one. It makes Ann a co-author
    // of Bob's commit, so she counts in all three commits and Bob in one.
    commit("Bob", "bob@x", "Tune config\n\nCo-authored-by: Ann <ann@x>");
    project_.meta.id = "p1";
    project_.meta.title = "P1";
    project_.meta.domain = "coding";
    project_.meta.difficulty = "beginner";
    project_.meta.repo = repo_.string();
    ASSERT_TRUE(project::save(dir_.path(), project_));
    auto store = file_store::FileStore::open(dir_ / "p1/kg", "p1");
    ASSERT_TRUE(store);
    store_ = std::move(*store);
  }
  void git(const std::string& args) {
    auto r = rez::testing::run_shell("git -C '" + repo_.string() + "' " + args);
    ASSERT_EQ(r.code, 0) << args << ": " << r.err;
  }
  void write(const std::string& rel, const std::string& text) { rez::testing::write_file(repo_ / rel, text); }
  // The message goes through a file, so its newlines need no shell quoting; the file lies outside
  // repo_, so "add -A" does not pick it up. Name and email go into the command unquoted and must
  // be single plain words. The -c options make the commit independent of the machine's git
  // identity and signing settings.
  void commit(const std::string& name, const std::string& email, const std::string& message) {
    rez::testing::write_file(dir_ / "msg.txt", message);
    git("add -A");
    git("-c user.name=" + name + " -c user.email=" + email + " -c commit.gpgsign=false commit -q -F '" +
        (dir_ / "msg.txt").string() + "'");
  }
  // False both when the read fails and when the node is absent.
  bool has(std::string_view id) { return store_->node(id) && store_->node(id)->has_value(); }
  // The code sources are not among these: their file and symbol nodes stand in.
  void code_nodes() {
    model::Batch b;
    for (const char* id : {"file:src/config.ts", "symbol:src/config.ts#parseConfigFile"}) {
      model::Node n;
      n.id = id;
      // The kind follows from the id's prefix: "file:src/config.ts" becomes a "file" node and the
      // other id a "symbol" node.
      n.kind = std::string(id).starts_with("file:") ? "file" : "symbol";
      n.title = id;
      n.source = "code";
      n.updated_at = "2026-01-01T00:00:00Z";
      b.nodes.push_back(n);
    }
    put(std::move(b));
  }
  // The lookup answers from the store as it stands, so nodes stored by earlier sources count when
  // a batch is checked. Normalizing comes before apply, and a refused batch ends here with its
  // message and leaves the store as it was.
  void put(model::Batch b) {
    auto ok = model::normalize_batch(b, registry::get(), [&](std::string_view id) { return has(id); });
    ASSERT_TRUE(ok) << ok.error().message;
    ASSERT_TRUE(store_->apply(b));
  }
  // One job: every built source that applies, in run order.
  void job(jobs::JobMode mode, std::optional<std::vector<std::string>> changed = std::nullopt) {
    for (const auto* s : all()) {
      SourceContext cx;
      cx.repo = repo_;
      cx.root = dir_.path();
      cx.project_id = "p1";
      cx.project = &project_;
      cx.mode = mode;
      cx.changed_paths = changed;
      cx.has_node = [&](std::string_view id) { return has(id); };
      // In the first job no source has an entry, so the context keeps its default cursor.
      if (cursors_.contains(std::string(s->id()))) cx.cursor = cursors_[std::string(s->id())];
      if (!s->applies(cx)) continue;
      auto out = s->collect(cx);
      ASSERT_TRUE(out) << s->id() << ": " << out.error().message;
      for (const auto& w : out->warnings) warnings_.push_back(w);
      put(std::move(out->batch));
      cursors_[std::string(s->id())] = out->cursor;
      // Added straight after the docs source so that sources running later in a full job, and the
      // mention links, find the file and symbol nodes. Incremental jobs do not add them again and
      // rely on the stored ones.
      if (s->id() == "docs" && mode == jobs::JobMode::Full) code_nodes();
    }
  }
  std::vector<model::Edge> edges(std::string_view rel) {
    auto snap = store_->snapshot();
    std::vector<model::Edge> out;
    for (auto& e : snap->edges)
      if (e.rel == rel) out.push_back(e);
    return out;
  }
  bool edge(std::string_view from, std::string_view rel, std::string_view to) {
    auto all_edges = edges(rel);
    return std::any_of(all_edges.begin(), all_edges.end(), [&](const auto& e) { return e.from == from && e.to == to; });
  }
  // A failed read or a node without chunks gives "", so a text check on it fails instead of
  // reading past the end.
  std::string chunk_text(const std::string& node) {
    auto chunks = store_->chunks_of(node);
    return chunks && !chunks->empty() ? (*chunks)[0].text : "";
  }
  // Declared first and so destroyed last, after store_ has closed its files inside it.
  rez::testing::TempDir dir_;
  fs::path repo_;
  project::Project project_;
  std::unique_ptr<file_store::FileStore> store_;
  std::map<std::string, json::Value> cursors_;
  std::vector<std::string> warnings_;
};

// Runs three jobs over one store: a full one, an incremental one that meets a new task, and one
// after the task and the guide are deleted. The order matters, as each part checks what the part
// before left.
TEST_F(SourcesIntoAStore, AFullReindexThenAnIncrementalOne) {
  job(jobs::JobMode::Full);
  ASSERT_TRUE(mentions::link_mentions(*store_, std::nullopt));

  // Documents and the project.
  auto guide = store_->node("doc:docs/guide.md");
  ASSERT_TRUE(guide && *guide);
  EXPECT_EQ((*guide)->title, "Guide");
  EXPECT_TRUE(chunk_text("doc:docs/guide.md").starts_with("[doc \xC2\xB7 docs/guide.md \xC2\xB7 path=docs/guide.md]\n"));
  EXPECT_TRUE(has("dir:docs"));
  EXPECT_EQ((*store_->node("project:p1"))->title, "P1");
  EXPECT_TRUE(chunk_text("project:p1").starts_with("[project \xC2\xB7 P1]\n"));

  // Commits, touched files, the branch.
  auto log = git_log(repo_, 10);
  ASSERT_TRUE(log);
  // The newest commit comes first: index 0 is Bob's, 1 adds the guide and 2 adds the config.
  ASSERT_EQ(log->size(), 3u);
  for (const auto& c : *log) {
    auto n = store_->node("commit:" + c.hash);
    ASSERT_TRUE(n && *n);
    EXPECT_EQ((*n)->title, c.subject);
    EXPECT_TRUE(chunk_text("commit:" + c.hash).starts_with("[commit \xC2\xB7 " + c.subject + " \xC2\xB7 sha=" + c.short_hash + "]\n"));
  }
  // A touched document is linked by its "doc:" node, a touched code file by its "file:" node.
  EXPECT_TRUE(edge("commit:" + (*log)[1].hash, "touched", "doc:docs/guide.md"));
  EXPECT_TRUE(edge("commit:" + (*log)[0].hash, "touched", "file:src/config.ts"));
  // No touched edge may point at a node the store lacks.
  for (const auto& e : edges("touched")) EXPECT_TRUE(has(e.to)) << e.to;
  EXPECT_TRUE(edge("branch:main", "part_of", "project:p1"));
  EXPECT_TRUE(edge("branch:main", "head", "commit:" + (*log)[0].hash));

  // People.
  EXPECT_NE(chunk_text("person:ann@x").find("3 commits"), std::string::npos);
  // The comma pins the singular, since "1 commits," would not match.
  EXPECT_NE(chunk_text("person:bob@x").find("1 commit,"), std::string::npos);
  // Co-authors get "authored" edges too: the newest commit is Bob's and reaches Ann only through
  // its trailer.
  for (const auto& c : *log) EXPECT_TRUE(edge("person:ann@x", "authored", "commit:" + c.hash));

  // Mention links from the guide.
  EXPECT_TRUE(edge("doc:docs/guide.md", "mentions", "file:src/config.ts"));
  EXPECT_TRUE(edge("doc:docs/guide.md", "mentions", "symbol:src/config.ts#parseConfigFile"));
  for (const auto& e : edges("mentions")) {
    EXPECT_GT(e.weight, 0.0f);
    EXPECT_LE(e.weight, 1.0f);
  }
  // The one warning of a job without the agent daemon.
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_TRUE(warnings_[0].starts_with("the agents' graph could not be read: ")) << warnings_[0];

  // A task and a record appear; deleting them and the guide and reindexing
  // removes them with the guide's mention edges.
  auto task = collections::create_task(dir_.path(), "p1", *json::parse(R"({"title":"Do it"})")->get_object());
  ASSERT_TRUE(task);
  const std::string task_id = *task->find("id")->get_string();
  job(jobs::JobMode::Incremental);
  EXPECT_TRUE(has("task:" + task_id));
  EXPECT_TRUE(edge("task:" + task_id, "part_of", "project:p1"));
  ASSERT_TRUE(collections::delete_task(dir_.path(), "p1", task_id));
  fs::remove(repo_ / "docs/guide.md");
  // The deletion is not committed; the path list is what names it. The task is in no such list, so
  // the rerun alone has to drop it.
  job(jobs::JobMode::Incremental, std::vector<std::string>{"docs/guide.md"});
  // The document's id is passed although its node is gone, and no mention from it may be left.
  ASSERT_TRUE(mentions::link_mentions(*store_, std::vector<std::string>{"doc:docs/guide.md"}));
  EXPECT_FALSE(has("task:" + task_id));
  EXPECT_FALSE(has("doc:docs/guide.md"));
  for (const auto& e : edges("mentions")) EXPECT_NE(e.from, "doc:docs/guide.md");
  EXPECT_FALSE(has("comment:none"));
}

}  // namespace
}  // namespace rez::sources

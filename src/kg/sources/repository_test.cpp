// The repository sources over real folders and real git repositories made
// in the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <set>

#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "base/text/text.hpp"
#include "kg/sources/blocks.hpp"
#include "kg/sources/docs.hpp"
#include "kg/sources/git.hpp"
#include "kg/sources/git_local.hpp"
#include "kg/sources/git_read.hpp"
#include "kg/sources/people.hpp"
#include "kg/sources/runs.hpp"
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
  // git in the repository, as a fixed committer; fails the test when it fails.
  void git(const std::string& args) {
    auto r = rez::testing::run_shell("git -C '" + repo_.string() + "' -c user.name=A -c user.email=a@x " +
                                     "-c commit.gpgsign=false " + args);
    ASSERT_EQ(r.code, 0) << args << ": " << r.err;
  }
  // A home of the test's own, so that no config of the machine's is read.
  fs::path own_home() {
    const fs::path home = dir_ / "home";
    fs::create_directories(home);
    return home;
  }
  // A git first on PATH, for the rest of the test, that notes each run's
  // arguments in a file of its own and then runs the real git; the file's
  // path, or none when there is no git.
  fs::path note_git_runs() {
    const fs::path bin = dir_ / "bin", calls = dir_ / "git-calls.txt";
    const std::string real = rez::testing::run_shell("command -v git").out;
    if (real.empty()) return {};
    rez::testing::write_file(bin / "git", "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\nexec '" +
                                              real.substr(0, real.find('\n')) + "' \"$@\"\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    git_on_path_ = std::make_unique<rez::testing::ScopedEnv>("PATH", bin.string() + ":" + (path ? path : ""));
    return calls;
  }
  void one_commit_on_main() {
    git("init -q -b main");
    write("a.txt", "1\n");
    git("add -A");
    git("commit -q -m one");
  }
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
  std::unique_ptr<rez::testing::ScopedEnv> git_on_path_;  // note_git_runs's PATH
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

// The documents source reads each document once and looks for binary
// content itself: what it keeps is what the walk's own probe keeps.
TEST_F(RepositorySources, DocsLeaveOutWhatTheWalkWouldLeaveOut) {
  const std::string zero(1, '\0');
  struct Case {
    std::string path, bytes;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"plain.md", "# Plain\n", true},
      {"early-zero.md", "# Zero\n" + zero + "rest\n", false},
      {"late-zero.md", "# Late\n" + std::string(walk::kBinaryProbe, 'a') + zero, true},
      {"at-cap.md", "# Cap\n" + std::string(walk::kSizeCap - 6, 'b'), true},
      {"over-cap.md", "# Over\n" + std::string(walk::kSizeCap, 'c'), false},
      {"empty.md", "", true},
  };
  for (const auto& c : cases) write("docs/" + c.path, c.bytes);
  std::set<std::string> walked;
  for (const auto& e : walk::walk_files(repo_)) walked.insert(e.path.generic_string());
  for (const jobs::JobMode mode : {jobs::JobMode::Full, jobs::JobMode::Incremental}) {
    cx_.mode = mode;
    cx_.cursor.reset();
    auto out = DocsSource().collect(cx_);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(out->warnings.empty());
    for (const auto& c : cases) {
      EXPECT_EQ(node(out->batch, "doc:docs/" + c.path) != nullptr, c.kept) << c.path;
      EXPECT_EQ(walked.contains("docs/" + c.path), c.kept) << c.path;
    }
  }
}

// A link named like a document (to one inside the repository or to a file
// outside it) and a pipe named like one are never read: neither in a full
// run nor when a watch names them as changed (a pipe would hang a reading
// that waits for a writer).
TEST_F(RepositorySources, DocsReadNoLinkAndNoPipe) {
  write("docs/real.md", "# Real\n");
  rez::testing::write_file(dir_ / "outside.md", "# Outside secret\n");
  fs::create_symlink(repo_ / "docs/real.md", repo_ / "docs/inside-link.md");
  fs::create_symlink(dir_ / "outside.md", repo_ / "docs/outside-link.md");
  ASSERT_EQ(::mkfifo((repo_ / "docs/pipe.md").c_str(), 0644), 0);
  const std::vector<std::string> unread = {"docs/inside-link.md", "docs/outside-link.md", "docs/pipe.md"};
  for (const bool listed : {false, true}) {
    cx_.mode = listed ? jobs::JobMode::Incremental : jobs::JobMode::Full;
    cx_.cursor.reset();
    if (listed) {
      cx_.changed_paths = unread;
      cx_.changed_paths->push_back("docs/real.md");
    }
    auto out = DocsSource().collect(cx_);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_NE(node(out->batch, "doc:docs/real.md"), nullptr) << listed;
    for (const auto& path : unread) EXPECT_EQ(node(out->batch, "doc:" + path), nullptr) << path << " " << listed;
    for (const auto& c : out->batch.chunks) EXPECT_EQ(c.text.find("Outside secret"), std::string::npos) << listed;
    const auto* files = out->cursor.find("files")->get_object();
    for (const auto& path : unread) EXPECT_EQ(files->find(path), nullptr) << path << " " << listed;
  }
}

// A document's broken UTF-8 reaches its title and chunks repaired, each
// bad byte a U+FFFD; valid text is kept byte for byte.
TEST_F(RepositorySources, DocsRepairBrokenUtf8) {
  write("docs/bad.md", "# Caf\xE9 notes\n\nA bad \xFF byte.\n");
  write("docs/good.md", "# Caf\xC3\xA9\n\nAll good.\n");
  auto out = DocsSource().collect(cx_);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_NE(node(out->batch, "doc:docs/bad.md"), nullptr);
  EXPECT_EQ(node(out->batch, "doc:docs/bad.md")->title, "Caf\xEF\xBF\xBD notes");
  EXPECT_EQ(node(out->batch, "doc:docs/good.md")->title, "Caf\xC3\xA9");
  for (const auto& c : out->batch.chunks) {
    EXPECT_TRUE(text::valid_utf8(c.text)) << c.node_id;
    if (c.node_id == "doc:docs/bad.md") EXPECT_NE(c.text.find("A bad \xEF\xBF\xBD byte."), std::string::npos) << c.text;
    if (c.node_id == "doc:docs/good.md") EXPECT_NE(c.text.find("# Caf\xC3\xA9\n\nAll good."), std::string::npos) << c.text;
  }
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
  ASSERT_TRUE(out) << out.error().message;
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
  ASSERT_TRUE(inc) << inc.error().message;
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
  ASSERT_TRUE(changed) << changed.error().message;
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
  EXPECT_EQ(docs.collect(cx_).error().message, "docs: this project has no repository to index");
}

// Three commits (two by Ann, one by Bob with Ann as co-author) on main,
// which tracks a branch of a bare remote.
class GitHistory : public RepositorySources {
 protected:
  void SetUp() override {
    RepositorySources::SetUp();
    git("init -q -b main");
    write("src/config.ts", "export function parseConfigFile() {}\n");
    commit("Ann", "ann@x", "Add config", "2026-01-01T10:00:00+00:00");
    write("docs/guide.md", "# Guide\n\nSee src/config.ts and parseConfigFile.\n");
    commit("Ann", "ann@x", "Add guide", "2026-01-02T10:00:00+00:00");
    write("src/config.ts", "export function parseConfigFile() { return 1; }\n");
    commit("Bob", "bob@x", "Tune config\n\nReturn one.\n\nCo-authored-by: Ann <ann@x>", "2026-01-03T10:00:00+00:00");
    auto bare = dir_ / "remote.git";
    ASSERT_EQ(rez::testing::run_shell("git init -q --bare '" + bare.string() + "'").code, 0);
    git("remote add origin '" + bare.string() + "'");
    git("push -q -u origin main");
    git("branch side HEAD~1");
  }
  void git(const std::string& args) {
    auto r = rez::testing::run_shell("git -C '" + repo_.string() + "' " + args);
    ASSERT_EQ(r.code, 0) << args << ": " << r.err;
  }
  void commit(const std::string& name, const std::string& email, const std::string& message, const std::string& when) {
    rez::testing::write_file(dir_ / "msg.txt", message);
    git("add -A");
    git("-c user.name=" + name + " -c user.email=" + email + " -c commit.gpgsign=false commit -q -F '" +
        (dir_ / "msg.txt").string() + "' --date=" + when);
  }
  std::vector<std::string> hashes() {
    auto log = git_log(repo_, 10);
    EXPECT_TRUE(log);
    std::vector<std::string> out;
    for (const auto& c : *log) out.push_back(c.hash);
    return out;
  }
};

TEST_F(GitHistory, CommitsBranchesAndTouchedFiles) {
  const auto h = hashes();  // newest first
  ASSERT_EQ(h.size(), 3u);
  cx_.has_node = [](std::string_view id) { return id == "file:src/config.ts" || id == "doc:docs/guide.md"; };
  GitSource git_source;
  auto out = git_source.collect(cx_);
  ASSERT_TRUE(out) << out.error().message;
  const auto& b = out->batch;
  EXPECT_EQ(b.complete_for_source, "git");
  EXPECT_TRUE(out->warnings.empty()) << out->warnings.front();
  const auto* tune = node(b, "commit:" + h[0]);
  ASSERT_NE(tune, nullptr);
  EXPECT_EQ(tune->title, "Tune config");
  EXPECT_EQ(*tune->props.find("author")->get_string(), "Bob");
  EXPECT_EQ(*tune->props.find("when")->get_string(), "2026-01-03T10:00:00+00:00");
  const std::string short_hash = *tune->props.find("short")->get_string();
  EXPECT_TRUE(h[0].starts_with(short_hash));
  std::string text;
  for (const auto& c : b.chunks)
    if (c.node_id == tune->id) text = c.text;
  EXPECT_TRUE(text.starts_with("[commit \xC2\xB7 Tune config \xC2\xB7 sha=" + short_hash + "]\nTune config\n\nTune config\n\nReturn one."))
      << text;
  for (const auto& c : b.chunks)
    if (c.node_id == "commit:" + h[1]) EXPECT_EQ(c.text, "[commit \xC2\xB7 Add guide \xC2\xB7 sha=" + c.text.substr(c.text.find("sha=") + 4, short_hash.size()) + "]\nAdd guide");
  EXPECT_TRUE(has_edge(b, "commit:" + h[0], "touched", "file:src/config.ts"));
  EXPECT_TRUE(has_edge(b, "commit:" + h[1], "touched", "doc:docs/guide.md"));
  EXPECT_TRUE(has_edge(b, "commit:" + h[2], "touched", "file:src/config.ts"));
  for (const auto& e : b.edges)
    if (e.rel == "touched") EXPECT_TRUE(e.to == "file:src/config.ts" || e.to == "doc:docs/guide.md") << e.to;
  const auto* main = node(b, "branch:main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(json::Value(main->props), *json::parse(R"({"current":true,"upstream":"origin/main"})"));
  EXPECT_EQ(json::Value(node(b, "branch:side")->props), *json::parse(R"({"current":false})"));
  EXPECT_EQ(node(b, "branch:origin/main"), nullptr);
  EXPECT_TRUE(has_edge(b, "branch:main", "part_of", "project:p1"));
  EXPECT_TRUE(has_edge(b, "branch:main", "head", "commit:" + h[0]));
  EXPECT_TRUE(has_edge(b, "branch:side", "head", "commit:" + h[1]));
  EXPECT_EQ(*out->cursor.find("newestSha")->get_string(), h[0]);

  // Incremental from the newest hash: nothing new, branches again.
  cx_.mode = jobs::JobMode::Incremental;
  cx_.cursor = out->cursor;
  auto inc = git_source.collect(cx_);
  ASSERT_TRUE(inc) << inc.error().message;
  EXPECT_FALSE(inc->batch.complete_for_source);
  EXPECT_TRUE(inc->batch.chunks.empty());
  EXPECT_NE(node(inc->batch, "branch:main"), nullptr);
  // A cursor hash no longer in the history: every commit again.
  cx_.cursor = *json::parse(R"({"newestSha":")" + std::string(40, 'f') + R"("})");
  inc = git_source.collect(cx_);
  ASSERT_TRUE(inc);
  EXPECT_EQ(inc->batch.chunks.size(), 3u);
}

// A changed path links to the node the graph holds for it: a document's
// name the walk takes for a document links to its doc node, one it does
// not (ignored, binary, gone from the worktree) to its file node, like any
// other name; a path whose node the graph lacks gets no link.
TEST_F(GitHistory, TouchedLinksGoToTheNodeTheGraphHolds) {
  write(".gitignore", "notes/\n");
  write("notes/kept.md", "# Forced in\n");
  write("docs/zero.md", std::string("bin\0ary", 7));
  write("docs/gone.md", "# Soon gone\n");
  git("add -f notes/kept.md");
  commit("Ann", "ann@x", "Odd documents", "2026-01-04T10:00:00+00:00");
  fs::remove(repo_ / "docs/gone.md");
  commit("Ann", "ann@x", "Drop one", "2026-01-05T10:00:00+00:00");
  const std::string odd = hashes()[1];
  struct Case {
    std::set<std::string> graph;
    std::set<std::string> linked;  // the odd commit's touched targets
  };
  const std::vector<Case> cases{
      {{}, {}},
      {{"doc:docs/guide.md", "doc:notes/kept.md", "doc:docs/zero.md", "doc:docs/gone.md"}, {}},
      {{"file:notes/kept.md", "file:docs/zero.md", "file:docs/gone.md", "file:.gitignore"},
       {"file:notes/kept.md", "file:docs/zero.md", "file:docs/gone.md", "file:.gitignore"}},
      {{"doc:notes/kept.md", "file:notes/kept.md", "doc:docs/zero.md", "file:docs/gone.md"},
       {"file:notes/kept.md", "file:docs/gone.md"}},
  };
  for (const auto& c : cases) {
    cx_.has_node = [&](std::string_view id) { return c.graph.contains(std::string(id)); };
    auto out = GitSource{}.collect(cx_);
    ASSERT_TRUE(out) << out.error().message;
    std::set<std::string> linked;
    for (const auto& e : out->batch.edges)
      if (e.rel == "touched" && e.from == "commit:" + odd) linked.insert(e.to);
    EXPECT_EQ(linked, c.linked) << text::join(std::vector<std::string>(c.graph.begin(), c.graph.end()), " ");
  }
  // The guide, a document, links to its doc node only.
  cx_.has_node = [](std::string_view id) { return id == "file:docs/guide.md" || id == "doc:docs/guide.md"; };
  auto out = GitSource{}.collect(cx_);
  ASSERT_TRUE(out);
  std::set<std::string> guide;
  for (const auto& e : out->batch.edges)
    if (e.rel == "touched") guide.insert(e.to);
  EXPECT_EQ(guide, std::set<std::string>{"doc:docs/guide.md"});
}

TEST_F(GitHistory, AProjectOfOneFolderSeesOnlyTheCommitsThatTouchedIt) {
  const auto h = hashes();
  project_.meta.scope = {"docs"};
  ASSERT_TRUE(project::save(dir_.path(), project_));
  auto out = GitSource().collect(cx_);
  ASSERT_TRUE(out) << out.error().message;
  std::vector<std::string> commits;
  for (const auto& n : out->batch.nodes)
    if (n.kind == "commit") commits.push_back(n.id);
  EXPECT_EQ(commits, std::vector<std::string>{"commit:" + h[1]});
  // main's tip touched no file of the folder and the graph does not hold it.
  EXPECT_FALSE(has_edge(out->batch, "branch:main", "head", "commit:" + h[0]));
  EXPECT_TRUE(has_edge(out->batch, "branch:side", "head", "commit:" + h[1]));
  cx_.has_node = [&](std::string_view id) { return id == "commit:" + h[0]; };
  out = GitSource().collect(cx_);
  ASSERT_TRUE(out);
  EXPECT_TRUE(has_edge(out->batch, "branch:main", "head", "commit:" + h[0]));
}

TEST_F(GitHistory, PeopleFromCommitsAndTasks) {
  const auto h = hashes();
  auto out = PeopleSource().collect(cx_);
  ASSERT_TRUE(out) << out.error().message;
  const auto& b = out->batch;
  EXPECT_EQ(b.complete_for_source, "people");
  ASSERT_EQ(b.nodes.size(), 2u);
  const auto* ann = node(b, "person:ann@x");
  const auto* bob = node(b, "person:bob@x");
  ASSERT_NE(ann, nullptr);
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(ann->title, "Ann");
  EXPECT_EQ(*ann->props.find("commits"), json::Value(3u));
  EXPECT_EQ(*ann->props.find("agent"), json::Value(false));
  for (const auto& hash : h) EXPECT_TRUE(has_edge(b, "person:ann@x", "authored", "commit:" + hash));
  EXPECT_TRUE(has_edge(b, "person:bob@x", "authored", "commit:" + h[0]));
  EXPECT_FALSE(has_edge(b, "person:bob@x", "authored", "commit:" + h[1]));
  for (const auto& c : b.chunks) {
    if (c.node_id == ann->id)
      EXPECT_EQ(c.text, "[person \xC2\xB7 Ann]\nAnn\n3 commits, 0 assigned tasks, last commit 2026-01-03T10:00:00+00:00");
    if (c.node_id == bob->id) EXPECT_NE(c.text.find("1 commit, 0 assigned tasks"), std::string::npos) << c.text;
  }
}

TEST(GitRead, NamesAgentsAndCounts) {
  EXPECT_EQ(parse_name_email(" Ann Lee <ann@x> "), (std::pair<std::string, std::string>{"Ann Lee", "ann@x"}));
  EXPECT_EQ(parse_name_email("Just Name"), (std::pair<std::string, std::string>{"Just Name", ""}));
  struct Case {
    std::string name, email;
    bool want;
  } cases[] = {{"Claude", "x@y", true},           {"loop-runner", "", true},    {"Ann", "ann@anthropic.com", true},
               {"dependabot[bot]", "d@x", true},  {"Ann", "a[bot]@x", true},    {"Agentic Ann", "a@x", false},
               {"gpt-4 helper", "h@x", true},     {"Ann", "ann@x", false}};
  for (const auto& c : cases) EXPECT_EQ(is_agent_author(c.name, c.email), c.want) << c.name;
  EXPECT_EQ(people_counts(1, 0, ""), "1 commit, 0 assigned tasks");
  EXPECT_EQ(people_counts(2, 1, "2026"), "2 commits, 1 assigned task, last commit 2026");
}

// The page of commits, with each message and the files each changed, comes
// from one git process however many commits there are: a wrapper first on
// PATH notes every git it runs. A rename, a path with a space and a
// non-ASCII letter, a message holding the output's separators, a merge and
// an empty commit are read as git tells them.
TEST_F(GitHistory, OneGitProcessReadsThePageWithMessagesAndFiles) {
  git("checkout -q -b topic");
  git("mv docs/guide.md docs/manual.md");
  write("src/w\xC3\xA9ird name.ts", "export const w = 1;\n");
  // Its message holds the byte that leads each record of the log's output.
  commit("Ann", "ann@x", "Rename the guide\n\nAnd add a file.\x1e" "0123456789012345678901234567890123456789\x1f",
         "2026-01-04T10:00:00+00:00");
  git("checkout -q main");
  git("-c user.name=Ann -c user.email=ann@x -c commit.gpgsign=false merge -q --no-ff --no-edit topic");
  git("-c user.name=Ann -c user.email=ann@x -c commit.gpgsign=false commit -q --allow-empty -m Empty");
  const auto h = hashes();
  ASSERT_EQ(h.size(), 6u);

  const fs::path calls = note_git_runs();
  ASSERT_FALSE(calls.empty());

  auto log = git_log(repo_, 10, GitDetail::MessageAndFiles);
  ASSERT_TRUE(log) << log.error().message;
  ASSERT_EQ(log->size(), 6u);
  // Commits made within one second have no order of their own: each is
  // found by its subject.
  const auto find = [&](const std::vector<GitCommit>& in, std::string_view subject) -> const GitCommit* {
    for (const auto& c : in)
      if (c.subject == subject) return &c;
    return nullptr;
  };
  struct Case {
    std::string subject, message;
    std::vector<std::string> files;
  } cases[] = {
      {"Empty", "Empty", {}},
      {"Merge branch 'topic'", "Merge branch 'topic'", {}},
      {"Rename the guide", "Rename the guide\n\nAnd add a file.\x1e" "0123456789012345678901234567890123456789\x1f",
       {"docs/guide.md", "docs/manual.md", "src/w\xC3\xA9ird name.ts"}},
      {"Tune config", "Tune config\n\nReturn one.\n\nCo-authored-by: Ann <ann@x>", {"src/config.ts"}},
      {"Add guide", "Add guide", {"docs/guide.md"}},
      {"Add config", "Add config", {"src/config.ts"}},
  };
  for (const auto& c : cases) {
    const auto* got = find(*log, c.subject);
    ASSERT_NE(got, nullptr) << c.subject;
    EXPECT_NE(std::find(h.begin(), h.end(), got->hash), h.end()) << c.subject;
    EXPECT_EQ(got->message, c.message) << c.subject;
    EXPECT_EQ(got->files, c.files) << c.subject;
  }
  EXPECT_EQ(find(*log, "Tune config")->trailers,
            (std::vector<std::pair<std::string, std::string>>{{"co-authored-by", "Ann <ann@x>"}}));
  // Without the detail: the same commits, no message or files.
  auto summary = git_log(repo_, 10);
  ASSERT_TRUE(summary);
  ASSERT_EQ(summary->size(), 6u);
  const auto* tune = find(*summary, "Tune config");
  ASSERT_NE(tune, nullptr);
  EXPECT_EQ(tune->trailers.size(), 1u);
  EXPECT_TRUE(tune->message.empty() && tune->files.empty());
  const std::string renamed = "commit:" + find(*log, "Rename the guide")->hash;

  // The git source: one log and one branch listing for its whole run.
  fs::remove(calls);
  cx_.has_node = [](std::string_view id) { return id.starts_with("file:") || id.starts_with("doc:"); };
  auto out = GitSource().collect(cx_);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->warnings.empty()) << out->warnings.front();
  const std::string ran = rez::testing::read_file(calls);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), '\n'), 2) << ran;
  // The runner keeps the repository's diff programs out of the log.
  EXPECT_NE(ran.find(" log --no-ext-diff --no-textconv -200 "), std::string::npos) << ran;
  EXPECT_NE(ran.find(" for-each-ref "), std::string::npos) << ran;
  EXPECT_TRUE(has_edge(out->batch, renamed, "touched", "doc:docs/manual.md"));
  EXPECT_TRUE(has_edge(out->batch, renamed, "touched", "file:src/w\xC3\xA9ird name.ts"));
  EXPECT_EQ(out->batch.chunks.size(), 6u);
}

// The branches as the repository's own files tell them, against git's
// own listing, through the states a repository goes through: a branch
// name with folders, packed refs, a loose ref newer than its packed one,
// a branch elsewhere. Where git's answer could differ (a detached HEAD, a
// branch with no commit yet, an upstream or an include in a config file,
// a variable that points git elsewhere) nothing is read and git is asked.
TEST_F(RepositorySources, LocalRefsAreWhatGitListsOrNothing) {
  const fs::path home = own_home();
  rez::testing::ScopedEnv home_env("HOME", home.string());
  rez::testing::ScopedEnv xdg_env("XDG_CONFIG_HOME", std::nullopt);
  one_commit_on_main();
  struct Case {
    std::string what, setup;
    bool read;
  } cases[] = {
      {"one branch", "", true},
      {"a branch with folders at HEAD", "branch feature/x-1.2", true},
      {"packed refs", "pack-refs --all", true},
      {"a loose ref newer than its packed one", "commit -q --allow-empty -m two", true},
      {"a branch elsewhere", "branch old HEAD~1", true},
      {"a detached HEAD", "checkout -q --detach", false},
      {"HEAD back on its branch", "checkout -q main", true},
      {"an upstream", "config branch.main.remote .", false},
      {"the upstream gone", "config --remove-section branch.main", true},
      {"an include", "config include.path other.cfg", false},
      {"the include gone", "config --remove-section include", true},
      {"a branch with no commit yet", "checkout -q --orphan fresh", false},
  };
  for (const auto& c : cases) {
    if (!c.setup.empty()) git(c.setup);
    const auto local = read_local_refs(repo_);
    ASSERT_EQ(local.has_value(), c.read) << c.what;
    if (!local) continue;
    EXPECT_EQ(local->head + "\n", rez::testing::run_shell("git -C '" + repo_.string() + "' rev-parse HEAD").out)
        << c.what;
    auto listed = git_branches(repo_);
    ASSERT_TRUE(listed) << listed.error().message;
    std::vector<std::string> want, got;
    for (const auto& b : *listed)
      if (!b.remote) want.push_back(b.name + " " + b.hash + " " + b.upstream + (b.current ? " *" : ""));
    for (const auto& b : local->branches)
      got.push_back(b.name + " " + b.hash + " " + b.upstream + (b.current ? " *" : ""));
    EXPECT_EQ(got, want) << c.what;
  }
  // A global config that names a branch, and a variable that points git
  // at another repository, leave the reading to git.
  git("checkout -q main");
  ASSERT_TRUE(read_local_refs(repo_));
  rez::testing::write_file(home / ".gitconfig", "[branch \"main\"]\n\tremote = .\n");
  EXPECT_FALSE(read_local_refs(repo_));
  fs::remove(home / ".gitconfig");
  rez::testing::ScopedEnv dir_env("GIT_DIR", (dir_ / "elsewhere.git").string());
  EXPECT_FALSE(read_local_refs(repo_));
}

// An incremental run whose HEAD has not moved, every branch at HEAD, runs
// no git at all and gives the branches a run with git gives; a branch
// elsewhere or a new commit sends it back to git (a wrapper first on PATH
// notes every git it runs).
TEST_F(RepositorySources, AnIncrementalGitRunWithHeadUnmovedRunsNoGit) {
  const fs::path home = own_home();
  rez::testing::ScopedEnv home_env("HOME", home.string());
  rez::testing::ScopedEnv xdg_env("XDG_CONFIG_HOME", std::nullopt);
  one_commit_on_main();
  git("commit -q --allow-empty -m two");
  git("branch extra");
  const auto branch_part = [](const model::Batch& b) {
    std::vector<std::string> out;
    for (const auto& n : b.nodes)
      if (n.kind == "branch") out.push_back(n.id + " " + json::write(json::Value(n.props)));
    for (const auto& e : b.edges)
      if (e.from.starts_with("branch:")) out.push_back(e.from + " " + e.rel + " " + e.to);
    return out;
  };
  GitSource source;
  auto full = source.collect(cx_);
  ASSERT_TRUE(full) << full.error().message;

  const fs::path calls = note_git_runs();
  ASSERT_FALSE(calls.empty());
  const auto runs = [&] {
    const std::string ran = fs::exists(calls) ? rez::testing::read_file(calls) : "";
    fs::remove(calls);
    return std::count(ran.begin(), ran.end(), '\n');
  };

  cx_.mode = jobs::JobMode::Incremental;
  cx_.cursor = full->cursor;
  auto inc = source.collect(cx_);
  ASSERT_TRUE(inc) << inc.error().message;
  EXPECT_EQ(runs(), 0);
  EXPECT_EQ(branch_part(inc->batch), branch_part(full->batch));
  EXPECT_EQ(inc->batch.nodes.size(), 2u);  // the two branches, no commit
  EXPECT_TRUE(inc->batch.chunks.empty());
  EXPECT_FALSE(inc->batch.complete_for_source);
  EXPECT_EQ(inc->cursor, full->cursor);
  EXPECT_TRUE(inc->warnings.empty());

  // A branch elsewhere: its tip may or may not be among the listed commits.
  git("branch old HEAD~1");
  runs();  // the test's own git
  inc = source.collect(cx_);
  ASSERT_TRUE(inc);
  EXPECT_EQ(runs(), 2);
  const std::string older = rez::testing::run_shell("git -C '" + repo_.string() + "' rev-parse HEAD~1").out;
  EXPECT_EQ(runs(), 1);  // the rev-parse just now
  EXPECT_TRUE(has_edge(inc->batch, "branch:old", "head", "commit:" + older.substr(0, older.find('\n'))));
  git("branch -D old");
  // A new commit: git lists it.
  git("commit -q --allow-empty -m three");
  runs();
  inc = source.collect(cx_);
  ASSERT_TRUE(inc);
  EXPECT_EQ(runs(), 2);
  EXPECT_EQ(inc->batch.chunks.size(), 1u);
}

TEST_F(RepositorySources, RunScriptsOfTheManifest) {
  write("package.json", R"({"name":"app","scripts":{"dev":"vite","test":"vitest run"}})");
  auto out = RunsSource().collect(cx_);
  ASSERT_TRUE(out) << out.error().message;
  const auto& b = out->batch;
  ASSERT_EQ(b.nodes.size(), 2u);
  EXPECT_EQ(b.complete_for_source, "runs");
  const auto& dev = b.nodes[0];
  EXPECT_TRUE(dev.id.starts_with("run:package.json:")) << dev.id;
  EXPECT_EQ(*dev.props.find("kind")->get_string(), "dev");
  EXPECT_TRUE(b.chunks[0].text.starts_with("[run \xC2\xB7 ")) << b.chunks[0].text;
  EXPECT_TRUE(b.chunks[0].text.ends_with("\n"));
  EXPECT_TRUE(has_edge(b, dev.id, "part_of", "project:p1"));
  fs::remove(repo_ / "package.json");
  out = RunsSource().collect(cx_);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->batch.nodes.empty());
  cx_.repo.reset();
  EXPECT_FALSE(RunsSource().applies(cx_));
  EXPECT_EQ(RunsSource().collect(cx_).error().message, "the runs source requires a repository (applies() should have skipped it)");
}

TEST_F(RepositorySources, EmptyRepositoryAndNoRepository) {
  ASSERT_EQ(rez::testing::run_shell("git -C '" + repo_.string() + "' init -q -b main").code, 0);
  auto out = GitSource().collect(cx_);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->batch.nodes.empty());
  EXPECT_TRUE(out->cursor.find("newestSha")->is_null());
  auto people = PeopleSource().collect(cx_);
  ASSERT_TRUE(people);
  EXPECT_TRUE(people->batch.nodes.empty());
  EXPECT_EQ(people->batch.complete_for_source, "people");
  cx_.repo.reset();
  EXPECT_FALSE(GitSource().applies(cx_));
  EXPECT_EQ(GitSource().collect(cx_).error().message, "git: this project has no repository to index");
}

}  // namespace
}  // namespace rez::sources

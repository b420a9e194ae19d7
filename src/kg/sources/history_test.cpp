// The history source over a real projects root: changelog events with the
// nodes their actions changed, hand-offs, the cursor and incremental runs.
#include "kg/sources/history.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "terminals/hook_channel/registry.hpp"
#include "terminals/handoff_log/handoff_log.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "project/changelog/changelog.hpp"
#include "v2/project_records/ids.hpp"
#include "project/project_store/project.hpp"
#include "zid/file_store/store.hpp"

namespace {

using namespace rez;
namespace fs = std::filesystem;

// Saves a small project in a temporary folder and hands out contexts for it. Each context points
// at p, so the fixture must outlive the contexts it gave.
struct HistoryProject {
  rez::testing::TempDir dir;
  project::Project p;
  HistoryProject() {
    p.meta.id = "p1";
    p.meta.title = "P1";
    p.meta.domain = "coding";
    p.meta.difficulty = "beginner";
    EXPECT_TRUE(project::save(dir.path(), p));
  }
  sources::SourceContext cx(jobs::JobMode mode, std::optional<json::Value> cursor = std::nullopt) const {
    sources::SourceContext c;
    c.root = dir.path();
    c.project_id = "p1";
    c.project = &p;
    c.mode = mode;
    c.cursor = std::move(cursor);
    // The context knows only these three ids, so an action on anything else gets a node but no
    // changed edge.
    c.has_node = [](std::string_view id) { return id == "comment:c1" || id == "doc:docs/a.md" || id == "bug:b7"; };
    return c;
  }
};

// Runs the source once in full and once from the cursor that run returned. The first run must give
// four events, in the order they were appended, then the one hand-off; the second must give only
// the event appended in between.
TEST(HistorySource, EventsTargetsHandoffsAndTheCursor) {
  HistoryProject h;
  ASSERT_TRUE(changelog::append(h.dir.path(), "p1", "comment_add", json::parse(R"({"id":"c1"})").value()));
  // The graph holds docs/a.md as a doc and not as a file, so the lookup has to fall through to its
  // second guess.
  ASSERT_TRUE(changelog::append(h.dir.path(), "p1", "repo_file_write", json::parse(R"({"path":"docs/a.md"})").value()));
  // The plural bugs must lead to the singular id bug:b7.
  ASSERT_TRUE(changelog::append(h.dir.path(), "p1", "record_patch", json::parse(R"({"collection":"bugs","id":"b7"})").value()));
  ASSERT_TRUE(changelog::append(h.dir.path(), "p1", "record_patch", json::parse(R"({"collection":"adr","id":"x"})").value()));
  ASSERT_TRUE(handoffs::create(h.dir.path(), "p1", {"lead", "dev", "Finish the login page", "2026-01-01T00:00:00Z"}));

  sources::HistorySource src;
  EXPECT_EQ(src.id(), "history");
  auto full = src.collect(h.cx(jobs::JobMode::Full));
  ASSERT_TRUE(full.has_value()) << full.error().message;
  const auto& b = full->batch;
  ASSERT_EQ(b.nodes.size(), 5u);
  EXPECT_EQ(b.nodes[0].kind, "event");
  EXPECT_EQ(b.nodes[0].title, "comment_add c1");
  EXPECT_EQ(b.nodes[4].kind, "handoff");
  EXPECT_EQ(b.nodes[4].title, "Finish the login page");
  EXPECT_EQ(b.chunks.size(), 5u);
  std::vector<std::string> targets;
  for (const auto& e : b.edges) {
    if (e.rel == "changed") targets.push_back(e.to);
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"comment:c1", "doc:docs/a.md", "bug:b7"}));  // adr:x is not a node
  EXPECT_EQ(b.complete_for_source, std::optional<std::string>("history"));
  const std::string cursor = json::write(full->cursor);
  // Only the shape is checked, since the seq numbers are the changelog's choice.
  EXPECT_TRUE(cursor.starts_with("{\"seq\":")) << cursor;

  // An incremental run from that cursor adds only what came after it.
  ASSERT_TRUE(changelog::append(h.dir.path(), "p1", "check_run", json::parse(R"({"runId":"r1"})").value()));
  auto inc = src.collect(h.cx(jobs::JobMode::Incremental, full->cursor));
  ASSERT_TRUE(inc.has_value());
  std::size_t events = 0;
  // Hand-offs are written again on each run, incremental ones too, so only events are counted.
  for (const auto& n : inc->batch.nodes) events += n.kind == "event";
  EXPECT_EQ(events, 1u);
  EXPECT_FALSE(inc->batch.complete_for_source.has_value());
  EXPECT_NE(json::write(inc->cursor), cursor);
}

// An incremental run drops the events it wrote before that fell out of the
// changelog's window; a full run replaces them all instead.
TEST(HistorySource, IncrementalRunsDropEventsBelowTheWindow) {
  HistoryProject h;
  // 1005 entries: the window is the last 1000 of them.
  for (int i = 0; i < 1005; ++i) {
    ASSERT_TRUE(changelog::append(h.dir.path(), "p1", "check_run", json::parse(R"({"runId":"r"})").value()));
  }
  auto log = changelog::read_all(h.dir.path(), "p1");
  ASSERT_TRUE(log.has_value());
  ASSERT_EQ(log->size(), 1005u);
  std::uint64_t first = 0, last = 0;
  // Index 5 is the first entry of the window, as 1005 - 1000 = 5.
  ASSERT_TRUE((*log)[5].find("seq")->get_u64(first));
  ASSERT_TRUE(log->back().find("seq")->get_u64(last));
  // The table below subtracts up to 5 from this unsigned number, which would wrap round if it were
  // smaller.
  ASSERT_GE(first, 5u);
  const auto ev = [](std::uint64_t n) { return "event:" + std::to_string(n); };
  auto store = file_store::FileStore::open(h.dir.path() / "kg", "p1");
  ASSERT_TRUE(store.has_value()) << store.error().message;
  model::Batch earlier;
  struct Stored {
    std::string id, kind, source;
    bool goes;
  };
  // The goes flag marks what an incremental run must name for deletion: a node of source history
  // and kind event whose number is below first. The other rows each break one of these conditions
  // or carry no number that fits 64 bits.
  const std::vector<Stored> stored = {
      {ev(first - 5), "event", "history", true},
      {"event:+" + std::to_string(first - 2), "event", "history", true},  // a leading plus still reads as the number
      {ev(first - 1), "event", "history", true},
      {ev(first), "event", "history", false},  // the window's first
      {ev(first + 1), "event", "history", false},
      {"event:0" + std::to_string(first - 3), "event", "history", true},  // leading zeros are digits too
      {"event:abc", "event", "history", false},
      {"event:-4", "event", "history", false},
      {"event:99999999999999999999", "event", "history", false},  // beyond 64 bits
      {"event:1", "handoff", "history", false},                   // not an event
      {"event:2", "event", "docs", false},                        // another source's
      {"session:s0", "session", "history", false},
  };
  for (const auto& st : stored) {
    model::Node n;
    n.id = st.id;
    n.kind = st.kind;
    n.title = st.id;
    n.source = st.source;
    n.updated_at = "2026-01-01T00:00:00Z";
    earlier.nodes.push_back(std::move(n));
  }
  ASSERT_TRUE((*store)->apply(earlier).has_value());
  std::vector<std::string> want;
  for (const auto& st : stored) {
    if (st.goes) want.push_back(st.id);
  }
  // Both lists are sorted, so the test doesn't depend on the order in which the store returns its
  // rows.
  std::sort(want.begin(), want.end());

  sources::HistorySource src;
  const std::string at_end = "{\"seq\":" + std::to_string(last) + "}";
  // Without a cursor the run writes the whole window of 1000 events; with last - 2 it writes the
  // entries after that, last - 1 and last. The removals and the final cursor must be the same both
  // times, because they depend on the window and not on where the run began.
  for (const auto& cursor :
       {std::optional<json::Value>(), std::optional<json::Value>(json::parse(R"({"seq":)" + std::to_string(last - 2) + "}").value())}) {
    auto cx = h.cx(jobs::JobMode::Incremental, cursor);
    cx.store = store->get();
    auto inc = src.collect(cx);
    ASSERT_TRUE(inc.has_value()) << inc.error().message;
    auto gone = inc->batch.delete_nodes;
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(gone, want) << json::write(cursor.value_or(json::Value()));
    EXPECT_EQ(json::write(inc->cursor), at_end);
    std::size_t events = 0;
    for (const auto& n : inc->batch.nodes) events += n.kind == "event";
    EXPECT_EQ(events, cursor ? 2u : 1000u);
  }
  // A full run lists nothing for removal: it replaces the source's nodes.
  auto full_cx = h.cx(jobs::JobMode::Full);
  full_cx.store = store->get();
  auto full = src.collect(full_cx);
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(full->batch.delete_nodes.empty());
  EXPECT_EQ(full->batch.complete_for_source, std::optional<std::string>("history"));
  // Without the graph at hand, or over an empty window, nothing is removed.
  auto no_store = src.collect(h.cx(jobs::JobMode::Incremental));
  ASSERT_TRUE(no_store.has_value());
  EXPECT_TRUE(no_store->batch.delete_nodes.empty());
  // This project's log is empty while the store still holds the old events; with no first entry to
  // measure against, they all stay and the cursor is 0.
  HistoryProject blank;
  auto empty_cx = blank.cx(jobs::JobMode::Incremental);
  empty_cx.store = store->get();
  auto empty = src.collect(empty_cx);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->batch.delete_nodes.empty());
  EXPECT_EQ(json::write(empty->cursor), R"({"seq":0})");
}

// Sessions belong to the project when their folder lies in its repository,
// in one of the repository's git worktrees, or in the project folder.
TEST(HistorySource, SessionsOfTheRepositoryAndItsWorktrees) {
  // Five sessions are put in the session tables, three in folders that belong to the project and
  // two outside. The test checks which become nodes and which one the hand-off is linked to.
  HistoryProject h;
  rez::testing::TempDir git_dir, elsewhere;
  const fs::path repo = git_dir.path() / "repo", tree = git_dir.path() / "side-tree";
  const std::string git = "git -c user.name=t -c user.email=t@example.com -c init.defaultBranch=main ";
  // The empty commit gives the side branch something to start from. The worktree then lies beside
  // the repository, not inside it, so it can only be found through git's list.
  ASSERT_EQ(std::system((git + "init -q '" + repo.string() + "' && " + git + "-C '" + repo.string() +
                         "' commit -q --allow-empty -m start && " + git + "-C '" + repo.string() +
                         "' worktree add -q -b side '" + tree.string() + "'")
                            .c_str()),
            0);
  fs::create_directories(tree / "sub");
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  struct Session {
    std::string id;
    fs::path cwd;
    std::int64_t at;
    bool belongs;
  };
  // The two outsiders have the newest times, so the hand-off would point at one of them if the
  // latest were picked before the folder test. Among the rest in-tree is the newest, at now -
  // 1000.
  const std::vector<Session> sessions = {
      {"in-repo", repo, now - 3000, true},
      {"in-tree", tree / "sub", now - 1000, true},
      {"in-project", *project::project_dir(h.dir.path(), "p1"), now - 2000, true},
      {"elsewhere", elsewhere.path(), now, false},
      {"beside-tree", git_dir.path() / "side-tree-2", now, false},  // a sibling whose name only starts alike
  };
  hooks::SavedTables tables;
  for (const auto& s : sessions) {
    auto e = hooks::new_status_entry(hooks::normal_folder(s.cwd.string()), s.id, s.at);
    e.status = hooks::AgentStatus::Working;
    tables.entries.push_back(std::move(e));
  }
  hooks::replace_tables(tables);
  ASSERT_TRUE(handoffs::create(h.dir.path(), "p1", {"lead", "dev", "Carry on", "2026-01-01T00:00:00Z"}));

  auto cx = h.cx(jobs::JobMode::Full);
  cx.repo = repo;
  sources::HistorySource src;
  auto out = src.collect(cx);
  // The tables outlive this test, so they are emptied before the checks on the result, which could
  // end it early.
  hooks::clear_tables();
  ASSERT_TRUE(out.has_value()) << out.error().message;
  std::vector<std::string> got, want;
  for (const auto& n : out->batch.nodes) {
    if (n.kind == "session") got.push_back(n.id);
  }
  for (const auto& s : sessions) {
    if (s.belongs) want.push_back("session:" + s.id);
  }
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  std::vector<std::string> during;
  for (const auto& e : out->batch.edges) {
    if (e.rel == "during") during.push_back(e.to);
  }
  EXPECT_EQ(during, std::vector<std::string>{"session:in-tree"});  // the latest that belongs
}

TEST(HistorySource, HandoffMentions) {
  HistoryProject h;
  auto cx = h.cx(jobs::JobMode::Full);
  cx.has_node = [](std::string_view id) { return id == "task:task_12"; };
  // The word bug_3 has the right shape but bug:bug_3 isn't held, so the search goes on; _task_12_
  // loses its outer underscores and matches before task_13 is reached.
  EXPECT_EQ(sources::history_mention("see bug_3, then _task_12_ and task_13", cx), std::optional<std::string>("task:task_12"));
  // Each word fails in its own way: nothing_x has no digits after the underscore, here has no
  // underscore, 1_2 starts with a digit, and task_ loses its underscore.
  EXPECT_EQ(sources::history_mention("nothing_x here 1_2 task_", cx), std::nullopt);
}

TEST(HistorySource, EventTitles) {
  // The id is a number and so passed over, and name comes before path.
  EXPECT_EQ(sources::history_event_title("x", json::parse(R"({"name":"n","id":5,"path":"p"})").value()), "x n");
  EXPECT_EQ(sources::history_event_title("x", json::parse("{}").value()), "x");
}

}  // namespace

// The history source over a real projects root: changelog events with the
// nodes their actions changed, hand-offs, the cursor and incremental runs.
#include "kg/sources/history.hpp"

#include <gtest/gtest.h>

#include "agents/tab_handoffs/handoffs.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "project/changelog/changelog.hpp"
#include "project/project_store/project.hpp"

namespace {

using namespace rez;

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
    c.has_node = [](std::string_view id) { return id == "comment:c1" || id == "doc:docs/a.md" || id == "bug:b7"; };
    return c;
  }
};

TEST(HistorySource, EventsTargetsHandoffsAndTheCursor) {
  HistoryProject h;
  ASSERT_TRUE(changelog::append(h.dir.path(), "p1", "comment_add", json::parse(R"({"id":"c1"})").value()));
  ASSERT_TRUE(changelog::append(h.dir.path(), "p1", "repo_file_write", json::parse(R"({"path":"docs/a.md"})").value()));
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
  EXPECT_TRUE(cursor.starts_with("{\"seq\":")) << cursor;

  // An incremental run from that cursor adds only what came after it.
  ASSERT_TRUE(changelog::append(h.dir.path(), "p1", "check_run", json::parse(R"({"runId":"r1"})").value()));
  auto inc = src.collect(h.cx(jobs::JobMode::Incremental, full->cursor));
  ASSERT_TRUE(inc.has_value());
  std::size_t events = 0;
  for (const auto& n : inc->batch.nodes) events += n.kind == "event";
  EXPECT_EQ(events, 1u);
  EXPECT_FALSE(inc->batch.complete_for_source.has_value());
  EXPECT_NE(json::write(inc->cursor), cursor);
}

TEST(HistorySource, HandoffMentions) {
  HistoryProject h;
  auto cx = h.cx(jobs::JobMode::Full);
  cx.has_node = [](std::string_view id) { return id == "task:task_12"; };
  EXPECT_EQ(sources::history_mention("see bug_3, then _task_12_ and task_13", cx), std::optional<std::string>("task:task_12"));
  EXPECT_EQ(sources::history_mention("nothing_x here 1_2 task_", cx), std::nullopt);
}

TEST(HistorySource, EventTitles) {
  EXPECT_EQ(sources::history_event_title("x", json::parse(R"({"name":"n","id":5,"path":"p"})").value()), "x n");
  EXPECT_EQ(sources::history_event_title("x", json::parse("{}").value()), "x");
}

}  // namespace

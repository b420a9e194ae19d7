/*
 * Checks two parts of the sync loop without starting it: the filter that decides which change
 * notices count as project data, and the sentences and JSON made from a sync outcome. The report
 * test keeps one outcome object and changes it step by step, so each expectation also rests on the
 * assignments before it.
 */
#include "data_sync/sync_loop/sync_loop.hpp"

#include <gtest/gtest.h>

#include "service/bus/bus.hpp"
#include "base/json/write.hpp"
#include "data_sync/sync_loop/report.hpp"

namespace rez::data_sync {
namespace {

TEST(DataSyncLoop, OnlyAProjectsOwnDataChangesCount) {
  struct Case {
    std::optional<std::string> project;
    const char* entity;
    const char* source;
    bool counts;
  };
  // The first two rows count; each other row differs in one respect that rules it out: no project,
  // the source "sync", or one of the excluded collections.
  const Case cases[] = {
      {"p1", "tasks", "ui", true},         {"p1", "records/notes", "mcp", true}, {std::nullopt, "tasks", "ui", false},
      {"p1", "tasks", "sync", false},      {"p1", "git", "ui", false},           {"p1", "tabs", "ui", false},
      {"p1", "sync", "ui", false},         {"p1", "hooks", "ui", false},         {"p1", "sessions", "ui", false},
      {"p1", "worktrees", "ui", false},    {"p1", "quarantine", "ui", false},
  };
  for (const auto& c : cases) {
    bus::ChangeNotice ev;
    ev.project = c.project;
    ev.entity = c.entity;
    ev.source = c.source;
    EXPECT_EQ(is_data_change(ev), c.counts) << c.entity << " from " << c.source;
  }
}

TEST(DataSyncLoop, TheReportSaysWhatCameInAndWhetherItWasPushed) {
  using K = sync::integrate::IntegrateOutcome::Kind;
  // A fresh outcome has no integrate result, which reads as an empty remote, unlike UpToDate
  // below.
  sync::runner::SyncOutcome r;
  EXPECT_EQ(report_summary(r), "the remote was empty; nothing to push");
  r.integrate = sync::integrate::IntegrateOutcome{K::UpToDate, "", {}, {}};
  EXPECT_EQ(report_summary(r), "nothing new from the remote; nothing to push");
  r.integrate = sync::integrate::IntegrateOutcome{K::FastForwarded, "abc", {"a", "b", "c"}, {}};
  EXPECT_EQ(report_summary(r), "took 3 file(s) from the remote; nothing to push");
  r.integrate = sync::integrate::IntegrateOutcome{K::Merged, "def", {"a", "b"}, {sync::integrate::ConflictSummary{}}};
  // This flag stays set, which is why the LocalChanges sentence below also ends in "pushed".
  r.pushed = true;
  EXPECT_EQ(report_summary(r), "merged 2 file(s), 1 conflict(s) kept; pushed");
  EXPECT_TRUE(json::write(integrate_json(r.integrate)).starts_with(R"({"kind":"merged","commit":"def","changed":["a","b"],"conflicts":[{"id":)"));
  // In the JSON this kind is called "busy" and its files go under "paths", where a merge uses
  // "changed".
  r.integrate = sync::integrate::IntegrateOutcome{K::LocalChanges, "", {"x"}, {}};
  EXPECT_EQ(report_summary(r), "1 file(s) changed while syncing; will try again; pushed");
  EXPECT_EQ(json::write(integrate_json(r.integrate)), R"({"kind":"busy","paths":["x"]})");
  EXPECT_TRUE(integrate_json(std::nullopt).is_null());
  // Findings replace the whole sentence: neither the busy result nor the pushed flag, both still
  // set, shows in it.
  r.findings.resize(2);
  EXPECT_EQ(report_summary(r), "2 thing(s) that look like a secret were found: nothing was sent");

  EXPECT_EQ(blocked_summary(1), "1 thing that looks like a secret: nothing was sent");
  EXPECT_EQ(blocked_summary(3), "3 things that look like a secret: nothing was sent");
}

}  // namespace
}  // namespace rez::data_sync

// The agent sessions of a project's checkouts, from hook records put into
// the registry by hand.
#include <limits>

#include <gtest/gtest.h>

#include "terminals/hook_channel/registry.hpp"
#include "seats/session/views.hpp"
#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "v2/project_records/records.hpp"

namespace hooks = rez::hooks;
namespace json = rez::json;
namespace session = rez::session;
namespace fs = std::filesystem;

namespace {

hooks::StatusEntry entry_views(const fs::path& folder, std::string id, std::int64_t at) {
  hooks::StatusEntry e = hooks::new_status_entry(hooks::normal_folder(fs::canonical(folder).string()), std::move(id), at);
  e.status = hooks::AgentStatus::Working;
  return e;
}

std::string ids_of_views(const json::Array& rows) {
  std::string out;
  for (const auto& r : rows) {
    out += out.empty() ? "" : " ";
    out += r.find("sessionId")->as_string();
    if (const auto* w = r.find("worktree")) out += "@" + fs::path(w->as_string()).filename().string();
  }
  return out;
}

}  // namespace

TEST(CheckoutAgents, TheProjectsFoldersNewestFirstWithoutLongEndedOrStaleOnes) {
  rez::testing::TempDir repo, main_tree, linked;
  const std::int64_t now = rez::clock::now_unix_ms();
  hooks::SavedTables t;
  t.entries.push_back(entry_views(repo.path(), "a", now - 1000));
  // Ended within five minutes: still shown (the registry itself lets go of
  // one ended longer ago).
  auto ended_at_edge = entry_views(repo.path(), "b", now - 290000);
  ended_at_edge.ended = true;
  t.entries.push_back(ended_at_edge);
  auto ended_before = entry_views(repo.path(), "c", now - 300001);
  ended_before.ended = true;
  t.entries.push_back(ended_before);
  // An event time far in the past does not overflow the age: long ended.
  auto ended_ages_ago = entry_views(repo.path(), "g", std::numeric_limits<std::int64_t>::min());
  ended_ages_ago.ended = true;
  t.entries.push_back(ended_ages_ago);
  // Silent more than 30 minutes: the registry marks it stale.
  t.entries.push_back(entry_views(repo.path(), "d", now - hooks::kStaleMs - 1));
  // A sub-agent's later event counts as the session's activity.
  auto busy = entry_views(linked.path(), "e", now - 5000);
  hooks::Subagent sub;
  sub.id = "s1";
  sub.updated_at = now;
  busy.subagents.push_back(sub);
  t.entries.push_back(busy);
  t.entries.push_back(entry_views(main_tree.path(), "f", now - 2000));
  t.entries.push_back(entry_views(fs::temp_directory_path(), "elsewhere", now));
  hooks::replace_tables(t);

  rez::project::Meta m;
  m.id = "p1";
  m.repo = repo.path().string();
  const auto group = json::parse(R"({"projectId":"p1","worktrees":[{"path":")" + linked.path().string() +
                                 R"(","isMain":false},{"path":")" + main_tree.path().string() + R"(","isMain":true}]})")
                         .value();
  const auto index = session::hook_sessions_by_folder();
  const auto rows = session::checkout_agents(m, &group, index, now);
  EXPECT_EQ(ids_of_views(rows), "e@" + linked.path().filename().string() + " a f b");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].find("lastActiveAt")->as_int(), now);
  EXPECT_EQ(json::write(*rows[1].find("status")), R"("working")");

  // Without a group only the repository folder counts; without either, none.
  EXPECT_EQ(ids_of_views(session::checkout_agents(m, nullptr, index, now)), "a b");
  rez::project::Meta bare;
  bare.id = "p2";
  EXPECT_TRUE(session::checkout_agents(bare, nullptr, index, now).empty());
  hooks::clear_tables();
}

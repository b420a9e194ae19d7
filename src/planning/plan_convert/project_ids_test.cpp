// The ids a conversion gives new projects and the projects it is named,
// over a real projects folder.
#include "planning/plan_convert/project_ids.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "project/changelog/changelog.hpp"
#include "project/locks/locks.hpp"
#include "project/project/create.hpp"
#include "project/project_store/project.hpp"

namespace rez::plan_convert {
namespace {

// Folds both outcomes into one string, the id or "message (status)", so that one table can hold
// accepted and refused requests alike.
std::string picked(const std::filesystem::path& root, std::optional<std::string> requested, std::string_view title,
                   TakenIds& taken) {
  auto id = pick_project_id(root, requested, title, taken);
  return id ? *id
            : api::store_error_response(id.error()).message + " (" +
                  std::to_string(api::store_error_response(id.error()).status) + ")";
}

// The rows share `taken` and run in order, so a later row depends on the ids chosen by earlier
// ones: the same title twice gives the plain slug and then "-2". Moving a row changes what is
// expected of the others.
TEST(ConvertProjectIds, FromTitlesAndRequests) {
  testing::TempDir dir;
  // This stored project is what pushes the title without ASCII letters from the fallback "project"
  // to "project-2", and what refuses the later request for "project".
  ASSERT_TRUE(project::create(dir.path(), "project", "Taken", std::nullopt));
  TakenIds taken;
  struct Case {
    std::optional<std::string> requested;
    std::string title;
    std::string out;
  } cases[] = {
      {std::nullopt, "Checkout & Payments \u2014 Phase 2", "checkout-payments-phase-2"},
      {std::nullopt, "Checkout & Payments \u2014 Phase 2", "checkout-payments-phase-2-2"},
      {std::nullopt, "!!! \u00e9t\u00e9 ???", "t"},
      {std::nullopt, "\u65e5\u672c", "project-2"},
      {std::nullopt, std::string(39, 'a') + " bcd", std::string(39, 'a')},
      {std::string("  shop  "), "ignored", "shop"},
      {std::string("shop"), "ignored",
       "a project 'shop' already exists: choose another id, or leave id out and one "
       "is made from the title (409)"},
      {std::string("project"), "x",
       "a project 'project' already exists: choose another id, or leave id out and "
       "one is made from the title (409)"},
      {std::string("   "), "Blank id", "blank-id"},
  };
  for (const auto& c : cases) EXPECT_EQ(picked(dir.path(), c.requested, c.title, taken), c.out) << c.title;
  // Only the opening is compared, because the rest of the sentence is the wording of the id check.
  EXPECT_TRUE(picked(dir.path(), std::string("a b"), "x", taken).starts_with("id 'a b': ")) << "invalid id";
}

TEST(ConvertProjectIds, ExistingProjectsAndLists) {
  testing::TempDir dir;
  ASSERT_TRUE(project::create(dir.path(), "app", "App", std::nullopt));
  // The third argument's "plan" type is what the "parent" case below is refused for.
  ASSERT_TRUE(project::create(dir.path(), "pl", "Plan", std::string("plan")));
  EXPECT_EQ(load_existing_project(dir.path(), "app", "existing")->meta.id, "app");
  auto status = [&](std::string_view id, std::string_view label) {
    auto p = load_existing_project(dir.path(), id, label);
    if (p) return std::string("ok");
    auto e = api::store_error_response(p.error());
    return std::to_string(e.status) + " " + e.message;
  };
  EXPECT_EQ(status("pl", "parent"),
            "400 parent 'pl' is a plan: a plan converts into coding projects, not into another plan");
  EXPECT_EQ(status("zz", "adopt"), "404 adopt 'zz' is not a project: GET /api/projects lists them");
  // An id that is not valid gets the same 404 sentence as one that is merely unknown.
  EXPECT_EQ(status("../x", "existing"), "404 existing '../x' is not a project: GET /api/projects lists them");
  EXPECT_EQ(string_list(*json::parse(R"(["a",1,null,"b"])")), (std::vector<std::string>{"a", "b"}));
  // An object gives an empty list even though it holds a text.
  EXPECT_TRUE(string_list(*json::parse(R"({"a":"b"})")).empty());
}

// Sets the same reference twice, tries to clear it while another thread holds the project's lock,
// then clears it with the lock free. The stored reference and the number of journal entries are
// checked along the way.
TEST(ConvertProjectIds, PlanReferenceSetOnceAndNeverPastALockWait) {
  testing::TempDir dir;
  ASSERT_TRUE(project::create(dir.path(), "shop", "Shop", std::nullopt));
  // Counts entries by looking for the quoted action name in their JSON text. A changelog that
  // cannot be read counts as 0, which would fail the checks below.
  auto entries = [&] {
    std::size_t n = 0;
    if (auto all = changelog::read_all(dir.path(), "shop"))
      for (const auto& e : *all) n += json::write(e).find("\"project_set_plan\"") != std::string::npos;
    return n;
  };
  const project::PlanRef ref{"pl", "L1"};
  ASSERT_TRUE(set_project_plan(dir.path(), "shop", ref));
  ASSERT_TRUE(set_project_plan(dir.path(), "shop", ref));
  EXPECT_EQ(project::get(dir.path(), "shop")->meta.plan, ref);
  EXPECT_EQ(entries(), 1u) << "an unchanged reference writes nothing";
  {
    // A short wait limit lets the blocked call give up after about 50 ms; the earlier limit is put
    // back at the end of the block.
    const auto before = locks::set_wait_limit(std::chrono::milliseconds(50));
    // `held` tells the test that the thread has been through its lock call, and `release` keeps
    // that thread, and so its lock, alive until the blocked call has returned.
    std::promise<void> held, release;
    std::thread holder([&] {
      auto lock = locks::write_lock_waiting(dir.path(), "shop", "project");
      held.set_value();
      release.get_future().wait();
    });
    // Without this wait the clearing call could run before the thread has the lock, and succeed.
    held.get_future().wait();
    // EXPECT and not ASSERT: an early return here would destroy a thread that has not been joined,
    // which ends the process.
    EXPECT_FALSE(set_project_plan(dir.path(), "shop", std::nullopt));
    // Must come before the join, as the thread waits for it.
    release.set_value();
    holder.join();
    locks::set_wait_limit(before);
  }
  EXPECT_EQ(project::get(dir.path(), "shop")->meta.plan, ref) << "nothing written after the wait ran out";
  ASSERT_TRUE(set_project_plan(dir.path(), "shop", std::nullopt));
  EXPECT_FALSE(project::get(dir.path(), "shop")->meta.plan);
  // One entry for the first set and one for the last clear; the repeated set and the timed out
  // clear add none.
  EXPECT_EQ(entries(), 2u);
}

}  // namespace
}  // namespace rez::plan_convert

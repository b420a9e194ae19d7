// The plan's routes on the real kivd over real HTTP: a guide built step by
// step and block by block, read back as the outline, and many clients adding
// steps to one project at once, in both project layouts.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "fixture.hpp"
#include "project/changelog/changelog.hpp"
#include "project/project/project.hpp"
#include "project/project/records.hpp"

using namespace rez;
using namespace rez::kivd_fixture;
namespace fs = std::filesystem;

namespace {

// A project made on disk the way the service stores a new one: a folder
// store, or with `plain` a plain project.json.
void make_project(const fs::path& root, const std::string& id, const std::string& title, bool plain) {
  if (plain)
    ::setenv("REZ_STORE_FORMAT", "1", 1);
  else
    ::unsetenv("REZ_STORE_FORMAT");
  project::Project p;
  p.meta.id = id;
  p.meta.title = title;
  fs::create_directories(root);
  auto saved = project::save(root, p);
  ::unsetenv("REZ_STORE_FORMAT");
  ASSERT_TRUE(saved) << saved.error().message;
  ASSERT_EQ(fs::exists(root / id / "rez.json"), !plain);
}

std::string text(const Answer& a) { return std::to_string(a.status) + " " + a.body; }

class PlanOverHttp : public ::testing::TestWithParam<bool> {};

}  // namespace

// Steps and blocks as a client builds them: ids, the block check's refusal,
// a move to the start, the outline, and the refused empty patch.
TEST_P(PlanOverHttp, BuildsAGuideAndReadsItsOutline) {
  const bool plain = GetParam();
  Served svc(plain ? std::map<std::string, std::string>{{"REZ_STORE_FORMAT", "1"}}
                   : std::map<std::string, std::string>{});
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  make_project(svc.home.root(), "demo", "Demo", plain);

  EXPECT_EQ(text(svc.call("POST", "/api/projects/demo/steps", R"({"title":"Intro"})")), R"(200 {"stepId":"stp_1"})");
  EXPECT_EQ(text(svc.call("POST", "/api/projects/demo/blocks", R"({"stepId":"stp_1","type":"Heading"})")),
            R"(400 {"error":"unknown block type 'Heading'. Known types: heading, text, list, callout, table, image, )"
            R"(svg, divider, checklist, slot, code, command, sketch, expect, check, knowledge, task"})");
  EXPECT_EQ(text(svc.call("POST", "/api/projects/demo/blocks",
                          R"({"stepId":"stp_1","type":"text","props":{"text":"one"}})")),
            R"(200 {"blockId":"blk_1"})");
  EXPECT_EQ(text(svc.call("POST", "/api/projects/demo/blocks",
                          R"({"stepId":"stp_1","type":"text","props":{"text":"two"}})")),
            R"(200 {"blockId":"blk_2"})");
  EXPECT_EQ(text(svc.call("POST", "/api/projects/demo/blocks/blk_2/move", R"({"after":"start"})")),
            R"(200 {"ok":true,"stepId":"stp_1"})");
  Answer outline = svc.call("GET", "/api/projects/demo/outline");
  ASSERT_EQ(outline.status, 200u) << outline.body;
  EXPECT_EQ(json::write(*outline.json().find("steps")),
            R"([{"id":"stp_1","title":"Intro","blocks":[{"id":"blk_2","type":"text"},{"id":"blk_1","type":"text"}]}])");
  EXPECT_EQ(*outline.json().find("partsCount"), json::Value(0u));
  EXPECT_EQ(*outline.json().find("meta")->find("id"), json::Value("demo"));
  EXPECT_EQ(text(svc.call("PATCH", "/api/projects/demo/steps/stp_1", "{}")),
            R"x(400 {"error":"nothing to update — send title (a non-empty string) and/or eyebrow (a string, or null to clear)"})x");

  // Unknown things answer 404 with their sentence; the project's journal
  // holds one entry per change that went through, none for the refusals.
  EXPECT_EQ(text(svc.call("GET", "/api/projects/nope/outline")), R"(404 {"error":"no such project: nope"})");
  EXPECT_EQ(text(svc.call("DELETE", "/api/projects/demo/blocks/blk_9")), R"(404 {"error":"no such block: blk_9"})");
  auto entries = changelog::read_all(svc.home.root(), "demo");
  ASSERT_TRUE(entries) << entries.error().message;
  std::vector<std::string> tools;
  for (const auto& e : *entries) tools.push_back(e.find("tool")->as_string());
  EXPECT_EQ(tools, (std::vector<std::string>{"step_add", "block_add", "block_add", "block_move"}));
}

// Eight clients add steps to one project at once: every step is in the
// document, each under its own id, and the journal holds one entry per
// request, each with its own sequence number or id.
TEST_P(PlanOverHttp, ConcurrentStepAddsAllSurviveWithOneEntryEach) {
  const bool plain = GetParam();
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  make_project(svc.home.root(), "busy", "Busy", plain);

  constexpr int kClients = 8, kEach = 6;
  std::vector<std::vector<std::string>> got(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        const std::string title = "c" + std::to_string(c) + "-" + std::to_string(i);
        Answer a = svc.call("POST", "/api/projects/busy/steps", R"({"title":")" + title + R"("})");
        got[c].push_back(a.status == 200 ? a.json().find("stepId")->as_string() + "=" + title : text(a));
      }
    });
  for (auto& t : clients) t.join();

  std::set<std::string> answered;
  for (const auto& list : got)
    for (const auto& s : list) {
      EXPECT_TRUE(s.starts_with("stp_")) << s;
      answered.insert(s);
    }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kClients * kEach)) << "every request got its own id";

  auto p = project::get(svc.home.root(), "busy");
  ASSERT_TRUE(p) << p.error().message;
  std::set<std::string> stored;
  for (const auto& s : p->steps) stored.insert(s.id + "=" + s.title);
  EXPECT_EQ(stored, answered) << "every step the clients were told of is stored";

  auto entries = changelog::read_all(svc.home.root(), "busy");
  ASSERT_TRUE(entries) << entries.error().message;
  std::set<std::string> marks, ids;
  for (const auto& e : *entries) {
    EXPECT_EQ(*e.find("tool"), json::Value("step_add"));
    marks.insert(json::write(*e.find(plain ? "seq" : "id")));
    ids.insert(e.find("args")->find("id")->as_string());
  }
  EXPECT_EQ(entries->size(), static_cast<std::size_t>(kClients * kEach));
  EXPECT_EQ(marks.size(), entries->size()) << "no two entries share a mark";
  EXPECT_EQ(ids.size(), entries->size());
}

INSTANTIATE_TEST_SUITE_P(Layouts, PlanOverHttp, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Plain" : "FolderStore"; });

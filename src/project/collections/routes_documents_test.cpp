// The technology routes through the real control plane, on plain and
// folder-store projects made by POST /api/projects.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "app/control_plane/in_process.hpp"
#include "project/changelog/changelog.hpp"
#include "project/project_store/project.hpp"

namespace rez {
namespace {

using control_plane::InProcess;

// The variable belongs to the whole process, so it is set just before the project is made and
// cleared right after, before the assert can return. A failed assert ends only this helper, not
// the test that called it.
void make_project_routes_documents(const InProcess& plane, bool plain) {
  if (plain) rez::env::set_process("REZ_STORE_FORMAT", "1");
  auto r = plane.call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"general"})");
  rez::env::unset_process("REZ_STORE_FORMAT");
  ASSERT_EQ(r.status, 200) << r.body;
}

// Ids come out in the order of the answer, so the tests can compare order as well as content. The
// answer must hold a `technology` list, since the result of `find` is used unchecked.
std::vector<std::string> ids_of_routes_documents(const json::Value& answer) {
  std::vector<std::string> out;
  for (const auto& c : answer.find("technology")->as_array()) out.push_back(c.find("id")->as_string());
  return out;
}

// The parameter is true for a plain project and false for one in the folder store.
class TechnologyRoutes : public ::testing::TestWithParam<bool> {};

TEST_P(TechnologyRoutes, SetKeepsEveryChoiceOfALayerAndRemoveTakesThemAll) {
  InProcess plane;
  make_project_routes_documents(plane, GetParam());
  auto a = plane.call("POST", "/api/projects/p1/technology",
                      R"({"layer":"  Hosting ","choice":" Cloudflare ","why":" edge ","rejected":["Fly"]})");
  ASSERT_EQ(a.status, 200) << a.body;
  // The parsed answer is kept in a local because `first` refers into it; taken from a temporary,
  // the reference would dangle.
  const json::Value a_json = a.json();
  const json::Value& first = a_json.find("technology")->as_array().at(0);
  EXPECT_EQ(first.find("layer")->as_string(), "hosting");
  EXPECT_EQ(first.find("choice")->as_string(), "Cloudflare");
  EXPECT_EQ(first.find("why")->as_string(), " edge ") << "why is kept as given";
  EXPECT_EQ(first.find("status")->as_string(), "proposed");
  // A time such as 2024-01-01T00:00:00Z has 10 + 1 + 8 + 1 = 20 characters; a fraction of a second
  // would make it longer.
  EXPECT_EQ(first.find("updatedAt")->as_string().size(), 20u) << "whole seconds";

  // The layer equals the first one once that was trimmed and lowered, yet this choice is added
  // beside it: the ids below run to tech_003.
  auto b = plane.call("POST", "/api/projects/p1/technology", R"({"layer":"hosting","choice":"Vercel","status":"approved"})");
  ASSERT_EQ(b.status, 200) << b.body;
  auto c = plane.call("POST", "/api/projects/p1/technology", R"({"layer":"data","choice":"SQLite"})");
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(ids_of_routes_documents(c.json()), (std::vector<std::string>{"tech_001", "tech_002", "tech_003"}));
  const json::Value c_json = c.json();
  EXPECT_FALSE(c_json.find("technology")->as_array().at(2).find("rejected")) << "an empty list is left out";

  auto log = changelog::read_all(plane.root(), "p1");
  ASSERT_TRUE(log);
  // The log also holds entries of other tools, so only the arguments of `set_technology` are
  // gathered.
  std::vector<json::Value> sets;
  for (const auto& e : *log)
    if (e.find("tool")->as_string() == "set_technology") sets.push_back(*e.find("args"));
  ASSERT_EQ(sets.size(), 3u);
  // Comparing the whole text also shows that a status filled in by default is not journalled,
  // unlike the approved one sent next.
  EXPECT_EQ(json::write(sets[0]), R"({"collection":"technology","id":"tech_001"})");
  EXPECT_EQ(sets[1].find("status")->as_string(), "approved");
  EXPECT_TRUE(sets[1].find("decidedByActor")) << json::write(sets[1]);

  // Both choices of the layer, tech_001 and tech_002, go in one call.
  auto gone = plane.call("DELETE", "/api/projects/p1/technology/hosting");
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(ids_of_routes_documents(gone.json()), (std::vector<std::string>{"tech_003"}));
  auto again = plane.call("DELETE", "/api/projects/p1/technology/Data");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(ids_of_routes_documents(again.json()), (std::vector<std::string>{"tech_003"})) << "the layer is matched exactly";
  auto stored = project::get(plane.root(), "p1");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->technology.size(), 1u);
  // One choice is left, but the counter stays at the three ids given out.
  EXPECT_EQ(stored->technology_next, 3u) << "ids of removed choices are not given again";
}

TEST_P(TechnologyRoutes, RefusalsChangeNothing) {
  InProcess plane;
  make_project_routes_documents(plane, GetParam());
  const auto before = project::get(plane.root(), "p1");
  ASSERT_TRUE(before);
  // A status of 0 means the exact code is not pinned: the loop then asks only for 400 or above and
  // for the sentence somewhere in the body.
  const struct {
    const char* body;
    std::uint16_t status;
    const char* sentence;
  } cases[] = {
      {R"({"layer":"   ","choice":"X"})", 400, "a layer and a choice are required"},
      {R"({"layer":"db","choice":""})", 400, "a layer and a choice are required"},
      {R"({"choice":"X"})", 0, "layer"},
      {R"({"layer":"db","choice":"X","status":"maybe"})", 0, "maybe"},
  };
  for (const auto& c : cases) {
    auto r = plane.call("POST", "/api/projects/p1/technology", c.body);
    if (c.status) EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_GE(r.status, 400) << c.body;
    EXPECT_NE(r.body.find(c.sentence), std::string::npos) << c.body << " " << r.body;
  }
  auto after = project::get(plane.root(), "p1");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->technology, before->technology);
  EXPECT_EQ(after->technology_next, before->technology_next);
  // The body is valid here, so the 404 can only come from the project's name.
  auto ghost = plane.call("POST", "/api/projects/ghost/technology", R"({"layer":"db","choice":"X"})");
  EXPECT_EQ(ghost.status, 404) << ghost.body;
  auto ghost_delete = plane.call("DELETE", "/api/projects/ghost/technology/db");
  EXPECT_EQ(ghost_delete.status, 404) << ghost_delete.body;
}

// Eight clients choosing at once: the project's write lock keeps every
// choice and hands out distinct ids.
TEST_P(TechnologyRoutes, ClientsAtOnceLoseNoChoice) {
  InProcess plane;
  make_project_routes_documents(plane, GetParam());
  std::vector<std::thread> clients;
  // `i` is captured by value because the loop goes on changing it while the threads run. `plane`
  // may be captured by reference, since the threads are joined before it goes out of scope.
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&plane, i] {
      auto r = plane.call("POST", "/api/projects/p1/technology",
                          R"({"layer":"l)" + std::to_string(i) + R"(","choice":"c"})");
      EXPECT_EQ(r.status, 200) << r.body;
    });
  for (auto& t : clients) t.join();
  auto stored = project::get(plane.root(), "p1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->technology.size(), 8u);
  // Eight stored choices with the counter at 8 mean that no number was skipped and no write was
  // lost.
  EXPECT_EQ(stored->technology_next, 8u);
}

// The name generator turns the bool into a readable suffix, so a failure shows which layout broke.
INSTANTIATE_TEST_SUITE_P(Layouts, TechnologyRoutes, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "plain" : "folder_store"; });

}  // namespace
}  // namespace rez

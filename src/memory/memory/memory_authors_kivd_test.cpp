// Memory notes record their author on the real program: an agent under its
// grant never replaces or forgets the person's note, and its many notes do
// not push the person's out of the briefing.
#include <gtest/gtest.h>

#include <string>

#include "base/json/write.hpp"
#include "fixture.hpp"

namespace rez::memory {
namespace {

namespace kf = rez::kivd_fixture;

TEST(MemoryAuthors, AnAgentsNotesStandBesideThePersonsNeverOverIt) {
  kf::Served s(std::map<std::string, std::string>{{"MACHINE_TOKEN", kf::kToken}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  const std::string beta = s.grant_token("beta", R"(["memory"])");
  ASSERT_FALSE(beta.empty());
  auto as_beta = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    return kf::call_as(s.port, beta, method, target, body, "mcp");
  };

  auto mine = s.call("POST", "/api/memory", R"({"title":"Deploy steps","body":"run make deploy","kind":"fact"})");
  ASSERT_EQ(mine.status, 200u) << mine.body;
  EXPECT_EQ(kf::str(mine.json(), "id"), "deploy-steps");
  EXPECT_EQ(kf::member(kf::member(mine.json(), "memory"), "author"), json::Value());

  // The same title from the agent is a note of its own, with its author.
  auto same = as_beta("POST", "/api/memory", R"({"title":"Deploy steps","body":"push to prod by hand"})");
  ASSERT_EQ(same.status, 200u) << same.body;
  EXPECT_EQ(kf::str(same.json(), "id"), "deploy-steps-2");
  EXPECT_EQ(kf::str(kf::member(same.json(), "memory"), "author"), "agent:beta");
  auto again = as_beta("POST", "/api/memory", R"({"id":"deploy-steps","title":"Deploy steps","body":"changed"})");
  EXPECT_EQ(kf::str(again.json(), "id"), "deploy-steps-2") << again.body;
  auto kept = s.call("GET", "/api/memory/deploy-steps");
  EXPECT_EQ(kf::str(kf::member(kept.json(), "memory"), "body"), "run make deploy\n");

  // Forgetting or retiring the person's note is refused to the agent.
  const std::string refusal = "memory deploy-steps was written by the person — only its author or the person changes it";
  struct Change {
    std::string method, target;
  };
  for (const Change& c : {Change{"DELETE", "/api/memory/deploy-steps"},
                          Change{"POST", "/api/memory/deploy-steps/supersede"}}) {
    auto got = as_beta(c.method, c.target, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(got.status, 403u) << c.target << " " << got.body;
    EXPECT_EQ(kf::str(got.json(), "error"), refusal) << c.target;
  }
  EXPECT_EQ(kf::member(kf::member(s.call("GET", "/api/memory/deploy-steps").json(), "memory"), "supersededBy"),
            json::Value());
  // The agent changes its own.
  EXPECT_EQ(as_beta("POST", "/api/memory/deploy-steps-2/supersede", "{}").status, 200u);

  // Sixty gotchas (the heaviest kind) from the agent: the person's fact
  // leads the briefing and the agent holds a quarter of it.
  for (int i = 0; i < 60; ++i) {
    auto a = as_beta("POST", "/api/memory",
                     R"({"title":"Agent gotcha )" + std::to_string(i) + R"(","body":"b","kind":"gotcha"})");
    ASSERT_EQ(a.status, 200u) << i << " " << a.body;
  }
  auto briefing = s.call("GET", "/api/memory/briefing");
  ASSERT_EQ(briefing.status, 200u) << briefing.body;
  const json::Value answer = briefing.json();
  const json::Array& notes = kf::member(answer, "memories").as_array();
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(kf::str(notes.front(), "id"), "deploy-steps");
  std::size_t agents = 0;
  for (const auto& n : notes) agents += kf::str(n, "author") == "agent:beta";
  EXPECT_EQ(agents, 3u) << briefing.body;
}

}  // namespace
}  // namespace rez::memory

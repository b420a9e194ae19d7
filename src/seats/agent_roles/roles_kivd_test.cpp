// The agent-role routes on the real program: the seeded list, the save
// checks, a deleted built-in kept out across a restart.
#include <gtest/gtest.h>
#include <signal.h>

#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez::agent_roles {
namespace {

namespace kf = rez::kivd_fixture;

// The steps build on each other: r1 is created, then patched, then counted in the second run, and
// the deletion of "worker" is what that run must still respect. Moving a step changes the later
// expectations.
TEST(RolesKivd, ListSaveDeleteAndRestart) {
  std::filesystem::path removed;
  {
    kf::Served s(std::map<std::string, std::string>{{"MACHINE_TOKEN", kf::kToken}});
    ASSERT_TRUE(s.healthy) << s.k.err();
    auto list = s.call("GET", "/api/agent-roles");
    ASSERT_EQ(list.status, 200u) << list.body;
    // This is the whole built-in table. Nothing has been saved yet, so the list request itself
    // must have seeded the folder.
    EXPECT_EQ(kf::member(list.json(), "roles").as_array().size(), 33u);
    // The projects root of a fresh service has the workspace layout.
    const auto dir = s.home.root() / "workspace/agent-roles";
    EXPECT_TRUE(std::filesystem::exists(dir / "planning-scoping.json"));

    // The capital letter is what breaks the profile rule; the other fields would pass.
    auto bad = s.call("POST", "/api/agent-roles", R"({"id":"r1","label":"R","profile":"Bad","instructions":"Do."})");
    EXPECT_EQ(bad.status, 400u);
    EXPECT_EQ(bad.body, R"({"error":"'Bad' is not a terminal-profile id — lowercase letters, digits, '-' and '_'"})");
    auto no_charter = s.call("POST", "/api/agent-roles", R"({"id":"r1","label":"R"})");
    EXPECT_EQ(no_charter.body, R"({"error":"a role needs instructions — the charter is what makes it a role"})");
    // The format's words are matched exactly: a refused word writes no role.
    for (const char* word : {"markdown", "MDX"}) {
      // An unknown format word gives status 422, unlike the 400 of the profile check above.
      auto refused = s.call("POST", "/api/agent-roles",
                            std::string(R"({"id":"r1","label":"R","profile":"claude","instructions":"x","docFormat":")") +
                                word + "\"}");
      EXPECT_EQ(refused.status, 422u) << word;
      EXPECT_NE(refused.body.find("unknown variant `" + std::string(word) + "`, expected `mdx` or `md`"),
                std::string::npos)
          << refused.body;
      // Asking for the role afterwards proves that the refusal left no file behind.
      EXPECT_EQ(s.call("GET", "/api/agent-roles/r1").status, 404u) << word;
    }
    // Two things are covered at once: a missing profile falls back to "claude", and the object
    // form of the format is accepted but comes back as the plain word "md".
    auto ok = s.call("POST", "/api/agent-roles", R"({"id":"r1","label":"R","instructions":"Do.","docFormat":{"md":null}})");
    ASSERT_EQ(ok.status, 200u) << ok.body;
    EXPECT_EQ(kf::str(kf::member(ok.json(), "role"), "profile"), "claude");
    EXPECT_EQ(kf::str(kf::member(ok.json(), "role"), "docFormat"), "md");
    // A save for an existing id is merged over the stored role. The absent label stays "R", while
    // the explicit null clears the format that the previous save had set.
    auto patched = s.call("POST", "/api/agent-roles", R"({"id":"r1","profile":"codex","docFormat":null})");
    ASSERT_EQ(patched.status, 200u) << patched.body;
    EXPECT_EQ(kf::str(kf::member(patched.json(), "role"), "label"), "R") << "an absent key keeps";
    EXPECT_EQ(kf::str(kf::member(patched.json(), "role"), "docFormat"), "<none>");
    EXPECT_EQ(kf::str(s.call("GET", "/api/agent-roles/r1").json(), "profile"), "codex");

    EXPECT_EQ(s.call("DELETE", "/api/agent-roles/worker").status, 200u);
    removed = dir / ".removed";
    // The newlines on both sides make this match a whole line. The header ends with a newline, so
    // even the first id has one before it.
    EXPECT_NE(testing::read_file(removed).find("\nworker\n"), std::string::npos);
    // "nope" is a well-formed id without a file and gives 404, whereas "Worker" below already
    // fails the id rule and gives 400.
    auto nope = s.call("DELETE", "/api/agent-roles/nope");
    EXPECT_EQ(nope.status, 404u);
    EXPECT_EQ(nope.body, R"({"error":"no such role: nope"})");
    EXPECT_EQ(s.call("GET", "/api/agent-roles/Worker").status, 400u);

    // The same projects root under a second run: the deletion holds.
    kf::Child again(s.home, {"--data-dir", (s.home.dir / "data2").string(), "--root", s.home.root().string(), "--port", "0"},
                    {{"MACHINE_TOKEN", kf::kToken}});
    // Port 0 lets the system choose a free port, so the real one must be read from what the second
    // service writes into its own data directory. That directory is new, so the deletion can only
    // be known from the shared projects root.
    auto info = kf::wait_info(s.home.dir / "data2");
    ASSERT_TRUE(info);
    const auto port = kf::port_of(*info);
    ASSERT_TRUE(kf::wait_healthy(port));
    auto second = kf::call(port, "GET", "/api/agent-roles");
    ASSERT_TRUE(second && second->status == 200u);
    // One role was deleted and one added, so the total is 33 again. The number would be the same
    // if "worker" had returned and r1 were lost, which is why the missing file is checked as well.
    EXPECT_EQ(kf::member(second->json(), "roles").as_array().size(), 33u) << "32 built-ins and r1";
    EXPECT_FALSE(std::filesystem::exists(dir / "worker.json"));
    again.signal(SIGINT);
    EXPECT_EQ(again.wait(), 0);
  }
}

}  // namespace
}  // namespace rez::agent_roles

// A stack's flows written into a project's repository through the real
// kivd: what is written the first time, nothing the second, the refusals,
// and files the project already has left as they are.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;
namespace fs = std::filesystem;

std::string error_of_stack_flow(const Answer& a) { return std::to_string(a.status) + " " + str(a.json(), "error"); }

// Flattens each entry to "kind id path" so that a whole list compares at once, order included. A
// value that is not an array gives an empty list.
std::vector<std::string> lines_of(const json::Value& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const auto& e : list.as_array()) out.push_back(str(e, "kind") + " " + str(e, "id") + " " + str(e, "path"));
  return out;
}

// The steps share one server and build on each other: the second call for p2 needs the files the
// first one wrote, and the later refusals reuse p2 because its repository is already set.
TEST(StackFlowOverHttp, WritesOnceLeavesWhatIsThereAndRefuses) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  testing::TempDir repo;
  ASSERT_EQ(testing::run_shell("git init -q '" + repo.path().string() + "'").code, 0);
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"p2","title":"P2","typeId":"coding"})").status, 200u);
  Answer set = svc.call("POST", "/api/projects/p2/meta", R"({"repo":")" + repo.path().string() + R"("})");
  ASSERT_EQ(set.status, 200u) << set.body;
  Answer first = svc.call("POST", "/api/projects/p2/stack-flow", R"({"stack":"supabase"})");
  ASSERT_EQ(first.status, 200u) << first.body;
  const json::Value a = first.json();
  // The order is part of the check: loop, automation, guarded entries, script, then agents. An
  // automation's file name need not be its flow id, as supabase-migration-check shows. No web
  // release is listed, because this repository has no wrangler config.
  EXPECT_EQ(lines_of(member(a, "written")),
            (std::vector<std::string>{"loop supabase-migration .rez/loops/supabase-migration.json",
                                      "automation supabase-migration-check .rez/automations/auto_supabasemig.json",
                                      "guarded supabase-db-push-dev .rez/run.json",
                                      "guarded supabase-db-push-prod .rez/run.json",
                                      "guarded supabase-functions-deploy .rez/run.json",
                                      "script supabase-migration-check-run .rez/run.json", "agents supabase AGENTS.md"}))
      << first.body;
  EXPECT_EQ(json::write(member(member(a, "checks"), "needed")), R"(["db-lint","db-reset","test-db"])");
  bool noted = false;
  const json::Value& notes = member(a, "notes");
  ASSERT_TRUE(notes.is_array());
  // Matched by its beginning, at any position among the notes, so the flow ids after the colon can
  // change without breaking the test.
  for (const auto& n : notes.as_array())
    noted = noted || n.as_string().starts_with(
                         "not written for this project, which does not need them (the project has none of "
                         "wrangler.jsonc, wrangler.json, wrangler.toml at its root): ");
  EXPECT_TRUE(noted) << first.body;
  auto automation = json::parse(testing::read_file(repo / ".rez/automations/auto_supabasemig.json"));
  ASSERT_TRUE(automation);
  // An automation must arrive switched off, and its project scope must carry the id from the URL.
  EXPECT_EQ(json::write(*automation->find("enabled")), "false");
  EXPECT_EQ(str(*automation->find("scope"), "project"), "p2");
  EXPECT_NE(testing::read_file(repo / "AGENTS.md").find("<!-- rez:stack-flow supabase begin -->"), std::string::npos);
  // Kept to compare the whole text after the second call, which would reveal an entry appended
  // twice or a file merely reformatted.
  const std::string run_before = testing::read_file(repo / ".rez/run.json");

  Answer again = svc.call("POST", "/api/projects/p2/stack-flow", R"({"stack":"supabase"})");
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(json::write(member(again.json(), "written")), "[]");
  EXPECT_EQ(testing::read_file(repo / ".rez/run.json"), run_before);

  // A file of the project's own is never replaced; a link is never followed.
  testing::TempDir other;
  ASSERT_EQ(testing::run_shell("git init -q '" + other.path().string() + "'").code, 0);
  // Sits at the path of a flow the convex stack carries but with other content, so the apply has
  // to skip it.
  testing::write_file(other / ".rez/loops/convex-change.json", "{\"mine\": true}\n");
  testing::write_file(other / "elsewhere.md", "not yours\n");
  // The link's target is an ordinary file inside the same repository. Writing through the link
  // would change elsewhere.md, which is why its text is checked below.
  fs::create_symlink(other / "elsewhere.md", other / "AGENTS.md");
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"p3","title":"P3","typeId":"coding"})").status, 200u);
  ASSERT_EQ(svc.call("POST", "/api/projects/p3/meta", R"({"repo":")" + other.path().string() + R"("})").status, 200u);
  Answer convex = svc.call("POST", "/api/projects/p3/stack-flow", R"({"stack":"convex"})");
  // Skipped flows do not make the request fail; they are reported in a 200 answer.
  ASSERT_EQ(convex.status, 200u) << convex.body;
  EXPECT_EQ(testing::read_file(other / ".rez/loops/convex-change.json"), "{\"mine\": true}\n");
  EXPECT_EQ(testing::read_file(other / "elsewhere.md"), "not yours\n");
  // Two flags rather than a fixed list, so the order of the skipped entries and any further ones
  // do not matter.
  bool loop_kept = false, link_kept = false;
  const json::Value convex_answer = convex.json();
  for (const auto& s : member(convex_answer, "skipped").as_array()) {
    loop_kept = loop_kept || (str(s, "id") == "convex-change" &&
                              str(s, "reason") == "a file with other content is there: left as it is");
    link_kept = link_kept || str(s, "reason") == "AGENTS.md is a link or not a file: left alone";
  }
  EXPECT_TRUE(loop_kept && link_kept) << convex.body;

  // Stack names match by exact case, and the refused name is echoed back as it was sent.
  EXPECT_EQ(error_of_stack_flow(svc.call("POST", "/api/projects/p2/stack-flow", R"({"stack":"Flutter"})")),
            "400 stack: one of flutter, convex, supabase (got 'Flutter')");
  // A number is not read as text, so the message shows an empty name instead of 3.
  EXPECT_EQ(error_of_stack_flow(svc.call("POST", "/api/projects/p2/stack-flow", R"({"stack":3})")),
            "400 stack: one of flutter, convex, supabase (got '')");
  // Valid JSON, but a bare string has no stack member, so it is refused like a missing name.
  EXPECT_EQ(error_of_stack_flow(svc.call("POST", "/api/projects/p2/stack-flow", R"("supabase")")),
            "400 stack: one of flutter, convex, supabase (got '')");
  // The stack is a known one here, so the request passes that check and reaches the one on
  // reserved ids.
  EXPECT_EQ(error_of_stack_flow(svc.call("POST", "/api/projects/__global__/stack-flow", R"({"stack":"convex"})")),
            "400 the Settings workspace is not a project: it has no .rez folder");
  // p1 exists but is never given a repository, which gives the 409. Only the start of the message
  // is compared, as the rest comes from the repository lookup.
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"general"})").status, 200u);
  const std::string no_repo = error_of_stack_flow(svc.call("POST", "/api/projects/p1/stack-flow", R"({"stack":"flutter"})"));
  EXPECT_TRUE(no_repo.starts_with("409 a stack's flows are written into the project's repository: ")) << no_repo;
}

// Every flow this build carries passes its loader's checks, the shared web
// release included where the project has a wrangler config.
TEST(StackFlowOverHttp, EveryCarriedFlowIsWritten) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  // Gives the projects the ids s0, s1 and s2, so each stack gets its own project and an empty
  // repository on the one server.
  int n = 0;
  for (const char* stack : {"flutter", "convex", "supabase"}) {
    testing::TempDir repo;
    ASSERT_EQ(testing::run_shell("git init -q '" + repo.path().string() + "'").code, 0);
    // One of the three config names that make the web release apply; it must be there before the
    // call, because the conditions are judged against the repository then.
    testing::write_file(repo / "wrangler.jsonc", "{}\n");
    const std::string id = "s" + std::to_string(n++);
    ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":")" + id + R"(","title":"S","typeId":"coding"})").status, 200u);
    ASSERT_EQ(svc.call("POST", "/api/projects/" + id + "/meta", R"({"repo":")" + repo.path().string() + R"("})").status,
              200u);
    // The std::string around the first piece is needed: a literal and a const char pointer cannot
    // be joined with +.
    Answer a = svc.call("POST", "/api/projects/" + id + "/stack-flow", std::string(R"({"stack":")") + stack + R"("})");
    ASSERT_EQ(a.status, 200u) << a.body;
    const json::Value v = a.json();
    // A flow that its loader's rules refuse would be listed here with its reason, so an empty list
    // shows that each one in the bundle was accepted.
    EXPECT_EQ(json::write(member(v, "skipped")), "[]") << stack << " " << a.body;
    const std::string written = json::write(member(v, "written"));
    // The web release is shared by convex and supabase only, so flutter is exempt even with the
    // config present.
    if (std::string_view(stack) != "flutter") EXPECT_NE(written.find("web-release"), std::string::npos) << a.body;
  }
}

}  // namespace
}  // namespace rez

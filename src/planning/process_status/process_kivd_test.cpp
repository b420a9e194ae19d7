// The process routes through the real kivd: the inherited coding process,
// a document put whole and patched, the refusals, the status of its stages
// and the tick of a manual stage.
#include <gtest/gtest.h>

#include <map>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;

std::string error_of(const Answer& a) { return std::to_string(a.status) + " " + str(a.json(), "error"); }

TEST(ProcessOverHttp, InheritedPutPatchedStatusAndTicked) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  Answer got = svc.call("GET", "/api/projects/p1/process");
  ASSERT_EQ(got.status, 200u) << got.body;
  const json::Value doc = got.json();
  EXPECT_EQ(member(doc, "inherited"), json::Value(true));
  const json::Value& proc = member(doc, "process");
  EXPECT_EQ(str(proc, "profile"), "full");
  ASSERT_EQ(member(proc, "stages").as_array().size(), 10u);
  bool maintain_hidden = false;
  for (const auto& s : member(proc, "stages").as_array())
    if (str(s, "id") == "maintain") maintain_hidden = member(s, "hidden") == json::Value(true);
  EXPECT_TRUE(maintain_hidden) << json::write(proc);
  std::vector<std::string> checks;
  for (const auto& [id, v] : member(proc, "checks").as_object()) checks.push_back(id);
  EXPECT_EQ(checks, (std::vector<std::string>{"build", "lint", "test", "typecheck"}));
  EXPECT_EQ(json::write(member(proc, "floors")), R"({"a11y":"serious","perf":{"lcpMs":2500}})");
  EXPECT_EQ(member(proc, "dod").as_array().size(), 4u);
  EXPECT_EQ(member(proc, "handoffs").as_array().size(), 10u);

  // The inherited process's status: nine stages (maintain is hidden), each
  // read from the project's records.
  Answer inherited = svc.call("GET", "/api/projects/p1/process/status");
  ASSERT_EQ(inherited.status, 200u) << inherited.body;
  const json::Value is = inherited.json();
  ASSERT_EQ(member(is, "stages").as_array().size(), 9u) << inherited.body;
  EXPECT_EQ(str(is, "active"), "charter");
  std::map<std::string, std::string> details;
  for (const auto& s : member(is, "stages").as_array()) details[str(s, "id")] = str(s, "detail");
  EXPECT_EQ(details["brainstorm"], "no brainstorm questions yet");
  EXPECT_EQ(details["specReview"], "no PRD sections yet");
  EXPECT_EQ(details["codeReview"], "no tasks done yet");
  EXPECT_EQ(details["checks"], "0 of 2 required checks green — not green: build, test");
  EXPECT_EQ(details["verify"],
            "0 of 0 must-have e2e/manual items pass; a11y floor not cleared (serious: fails on a critical violation), "
            "perf floor not cleared");

  Answer put = svc.call("PUT", "/api/projects/p1/process",
                        R"({"process":{"profile":"p","stages":[{"id":"s1","label":"One","rule":"manual","viewId":"tasks"},)"
                        R"({"id":"s2","label":"Two","viewId":"nope"}],"checks":{"t":{"script":"t","required":true}},)"
                        R"("handoffs":[{"from":"tasks","to":"nope"}]}})");
  ASSERT_EQ(put.status, 200u) << put.body;
  EXPECT_EQ(member(put.json(), "inherited"), json::Value(false));
  EXPECT_EQ(json::write(member(put.json(), "warnings")), "[]");
  // Read back in line with the project's screen: a view it does not have is
  // dropped, and so is a hand-off to it.
  Answer own = svc.call("GET", "/api/projects/p1/process");
  const json::Value od = own.json();
  EXPECT_EQ(str(member(member(od, "process"), "stages").as_array()[0], "viewId"), "tasks") << own.body;
  EXPECT_EQ(member(member(member(od, "process"), "stages").as_array()[1], "viewId"), json::Value(nullptr));
  EXPECT_EQ(member(member(od, "process"), "handoffs"), json::Value(nullptr)) << own.body;
  Answer st = svc.call("GET", "/api/projects/p1/process/status");
  ASSERT_EQ(st.status, 200u) << st.body;
  const json::Value status = st.json();
  EXPECT_EQ(str(status, "active"), "s1");
  EXPECT_EQ(str(member(status, "stages").as_array()[0], "detail"), "waiting to be marked done");
  EXPECT_EQ(str(member(status, "stages").as_array()[1], "state"), "pending");

  Answer ticked = svc.call("POST", "/api/projects/p1/process/stages/s1/done", R"({"done":true})");
  ASSERT_EQ(ticked.status, 200u) << ticked.body;
  const json::Value after = ticked.json();
  EXPECT_EQ(str(member(after, "stages").as_array()[0], "state"), "done");
  EXPECT_EQ(str(after, "active"), "s2");
  EXPECT_EQ(error_of(svc.call("POST", "/api/projects/p1/process/stages/zz/done", R"({"done":true})")),
            "404 no such stage 'zz' in this project's process — stages: s1, s2");

  Answer patched = svc.call("PATCH", "/api/projects/p1/process",
                            R"({"stages":[{"id":"s3","label":"Three","rule":"checksGreen"}]})");
  ASSERT_EQ(patched.status, 200u) << patched.body;
  EXPECT_EQ(member(member(patched.json(), "process"), "stages").as_array().size(), 3u);
  EXPECT_EQ(error_of(svc.call("POST", "/api/projects/p1/process/stages/s3/done", R"({"done":true})")),
            "409 Stage 'Three' is completed by its checks, not by hand — this route only ticks manual stages; GET "
            "/api/projects/:id/process/status shows what it is waiting on");
  struct Bad {
    const char* method;
    const char* body;
    const char* want;
  } bad[] = {
      {"PATCH", R"({"handoffs":[]})",
       "400 nothing recognisable to change — accepted: profile, stages (replaced by id), checks (merged), floors "
       "(merged), dod (replaced)"},
      {"PATCH", R"({"stages":[{"id":"s4","label":"Four","checks":["nope"]}]})",
       "400 stage 's4' counts check 'nope', which the process does not declare"},
      {"PATCH", R"({"checks":{"x":{"script":"x","kind":"deploy"}}})",
       "400 check 'x' has kind 'deploy' — one of: test, lint, typecheck, build"},
  };
  for (const auto& b : bad) EXPECT_EQ(error_of(svc.call(b.method, "/api/projects/p1/process", b.body)), b.want);
  Answer status2 = svc.call("GET", "/api/projects/p1/process/status");
  const json::Value s2 = status2.json();
  EXPECT_EQ(str(member(s2, "stages").as_array()[2], "detail"), "0 of 1 required checks green — not green: t")
      << status2.body;
  EXPECT_EQ(error_of(svc.call("POST", "/api/projects/p1/process/apply-to-group")).substr(0, 34),
            "400 project 'p1' is not in a proje");
}

}  // namespace
}  // namespace rez

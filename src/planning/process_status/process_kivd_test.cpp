// The process routes through the real kivd: the inherited coding process,
// a document put whole and patched, the refusals, the status of its stages
// and the tick of a manual stage.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;
namespace fs = std::filesystem;

// Puts the HTTP status and the error sentence in one string, so a single comparison fails when
// either is wrong: "404 no such stage 'zz' …" checks both.
std::string error_of_process(const Answer& a) { return std::to_string(a.status) + " " + str(a.json(), "error"); }

// Expected in two places: as the save's warning for check `t`, and after "0 of 1 required checks
// green — " in the detail of a stage that waits on it. The two must stay the same sentence.
const char* const kNoScriptT =
    "check 't' has no script — nothing is named 't' and nothing is of kind 'other'; add one to package.json or "
    ".rez/run.json, or point the check at another";

// The stage of that id in a status answer.
const json::Value& stage_of(const json::Value& status, std::string_view id) {
  // The result refers into `status`, so a caller keeps the parsed answer in a named variable for
  // as long as it uses the stage.
  for (const auto& s : member(status, "stages").as_array())
    if (str(s, "id") == id) return s;
  // Static so that the reference returned for an unknown id outlives the call. The caller then
  // compares against an empty value and its expectation fails, with no dangling reference.
  static const json::Value none;
  return none;
}

// Runs as one story on project p1, and the order matters: the refused put must come before the
// stored one, the tick needs the manual stage `s1` from that put, and the later refusals and the
// last status need the stage `s3` that the patch adds.
TEST(ProcessOverHttp, InheritedPutPatchedStatusAndTicked) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  Answer got = svc.call("GET", "/api/projects/p1/process");
  ASSERT_EQ(got.status, 200u) << got.body;
  // Held by name because `proc` below refers into it.
  const json::Value doc = got.json();
  EXPECT_EQ(member(doc, "inherited"), json::Value(true));
  const json::Value& proc = member(doc, "process");
  EXPECT_EQ(str(proc, "profile"), "full");
  // The document lists the hidden stage too. The status further down leaves it out, which is why
  // ten here becomes nine there.
  ASSERT_EQ(member(proc, "stages").as_array().size(), 10u);
  bool maintain_hidden = false;
  for (const auto& s : member(proc, "stages").as_array())
    if (str(s, "id") == "maintain") maintain_hidden = member(s, "hidden") == json::Value(true);
  EXPECT_TRUE(maintain_hidden) << json::write(proc);
  std::vector<std::string> checks;
  // Collected in the order the answer gives them. The vector comparison that follows therefore
  // also checks that checks come out sorted by id.
  for (const auto& [id, v] : member(proc, "checks").as_object()) checks.push_back(id);
  EXPECT_EQ(checks, (std::vector<std::string>{"build", "lint", "test", "typecheck"}));
  // Comparing the written text checks key order and nesting along with the values.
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
  // Keyed by id so that the expectations do not depend on stage order. A stage missing from the
  // answer reads as an empty detail and fails its comparison.
  for (const auto& s : member(is, "stages").as_array()) details[str(s, "id")] = str(s, "detail");
  EXPECT_EQ(details["brainstorm"], "no brainstorm questions yet");
  EXPECT_EQ(details["specReview"], "no PRD sections yet");
  EXPECT_EQ(details["codeReview"], "no tasks done yet");
  // Neither required check has a script in the project's repository: both
  // red, and the detail says why the first is.
  EXPECT_EQ(details["checks"],
            "0 of 2 required checks green — check 'build' has no script — nothing is named 'build' and nothing is of "
            "kind 'build'; add one to package.json or .rez/run.json, or point the check at another");
  EXPECT_EQ(details["release"], "no releases yet") << inherited.body;
  // No must-have items gives "0 of 0", and the detail still names both floors as not cleared. The
  // word "serious" is the a11y floor of the inherited document.
  EXPECT_EQ(details["verify"],
            "0 of 0 must-have e2e/manual items pass; a11y floor not cleared (serious: fails on a critical violation), "
            "perf floor not cleared");

  // A stage on a view the project's layout does not have is refused, and
  // nothing is stored.
  Answer off_screen = svc.call("PUT", "/api/projects/p1/process",
                               R"({"process":{"profile":"p","stages":[{"id":"s1","label":"One","viewId":"nope"}]}})");
  EXPECT_EQ(off_screen.status, 400u) << off_screen.body;
  const std::string refusal = str(off_screen.json(), "error");
  // Only the part before the first " — " is compared exactly. The rest lists the layout's tabs, so
  // it is searched for two fragments and may otherwise change. Without a dash, `find` gives npos
  // and the whole sentence is compared, which fails with the full text.
  EXPECT_EQ(refusal.substr(0, refusal.find(" — ")),
            "stage 's1' names viewId 'nope', which is not a tab of this project's layout")
      << refusal;
  EXPECT_NE(refusal.find("tabs: "), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("tasks"), std::string::npos) << refusal;
  // Still inherited, so the refused document did not become the project's own.
  EXPECT_EQ(member(svc.call("GET", "/api/projects/p1/process").json(), "inherited"), json::Value(true));

  // One body with three cases: a manual stage on a real view, a stage with no rule, and a hand-off
  // to the view `nope`. The unknown view was refused on a stage above; on a hand-off it lets the
  // save through.
  Answer put = svc.call("PUT", "/api/projects/p1/process",
                        R"({"process":{"profile":"p","stages":[{"id":"s1","label":"One","rule":"manual","viewId":"tasks"},)"
                        R"({"id":"s2","label":"Two"}],"checks":{"t":{"script":"t","required":true}},)"
                        R"("handoffs":[{"from":"tasks","to":"nope"}]}})");
  ASSERT_EQ(put.status, 200u) << put.body;
  EXPECT_EQ(member(put.json(), "inherited"), json::Value(false));
  // The check is stored although its script does not resolve; the save
  // says so.
  EXPECT_EQ(json::write(member(put.json(), "warnings")), json::write(json::Value(json::Array{kNoScriptT})));
  // Read back in line with the project's screen: a hand-off to a view it
  // does not have is dropped.
  Answer own = svc.call("GET", "/api/projects/p1/process");
  // The answer is parsed once and kept, as the template for the hand-off cases is written from it
  // below.
  const json::Value od = own.json();
  EXPECT_EQ(str(member(member(od, "process"), "stages").as_array()[0], "viewId"), "tasks") << own.body;
  // The only edge was the dropped one, so `handoffs` reads as null here, not as an empty list.
  EXPECT_EQ(member(member(od, "process"), "handoffs"), json::Value(nullptr)) << own.body;
  // A hand-off through a view the project does not have is bridged to that
  // view's successor, keeping its brief; one already there is kept as it is.
  const std::string base_process = json::write(member(od, "process"));
  // Builds a put body from the process as it was read back, changing nothing but its hand-offs, so
  // the stages and checks survive each of these puts.
  const auto with_handoffs = [&](const std::string& edges) {
    std::string doc = base_process;
    // Inserts just before the closing brace: {"profile":"p",…} becomes
    // {"profile":"p",…,"handoffs":[…]}. The leading comma needs an object that already has a
    // member.
    doc.insert(doc.size() - 1, R"(,"handoffs":)" + edges);
    return R"({"process":)" + doc + "}";
  };
  // `edges` is what is put, `read_back` what the next GET must show. In the first case prd →
  // nowhere → tasks shrinks to prd → tasks and takes the brief of the first edge. In the second,
  // prd → tasks already exists without a brief, so the bridged edge adds neither a duplicate nor
  // its brief.
  struct Bridge {
    std::string edges, read_back;
  } bridges[] = {
      {R"([{"from":"prd","to":"nowhere","brief":"spec goes on"},{"from":"nowhere","to":"tasks"}])",
       R"([{"from":"prd","to":"tasks","brief":"spec goes on"}])"},
      {R"([{"from":"prd","to":"tasks"},{"from":"prd","to":"nowhere","brief":"spec goes on"},{"from":"nowhere","to":"tasks"}])",
       R"([{"from":"prd","to":"tasks"}])"},
  };
  for (const Bridge& b : bridges) {
    ASSERT_EQ(svc.call("PUT", "/api/projects/p1/process", with_handoffs(b.edges)).status, 200u) << b.edges;
    // Read with a fresh GET, so the expectation is on what a reader of the process sees and not on
    // the answer to the put.
    EXPECT_EQ(json::write(member(member(svc.call("GET", "/api/projects/p1/process").json(), "process"), "handoffs")),
              b.read_back);
  }
  // Ends the hand-off cases with an empty list, so the steps below work on the stages `s1` and
  // `s2` and the check `t` alone.
  ASSERT_EQ(svc.call("PUT", "/api/projects/p1/process", with_handoffs("[]")).status, 200u);
  Answer st = svc.call("GET", "/api/projects/p1/process/status");
  ASSERT_EQ(st.status, 200u) << st.body;
  const json::Value status = st.json();
  // `s1` comes first and waits for its tick, so it is active and `s2` behind it is pending.
  EXPECT_EQ(str(status, "active"), "s1");
  EXPECT_EQ(str(member(status, "stages").as_array()[0], "detail"), "waiting to be marked done");
  EXPECT_EQ(str(member(status, "stages").as_array()[1], "state"), "pending");

  Answer ticked = svc.call("POST", "/api/projects/p1/process/stages/s1/done", R"({"done":true})");
  ASSERT_EQ(ticked.status, 200u) << ticked.body;
  // The tick answers with the new status, so no second GET is needed to see `s1` done and `s2`
  // take over as active.
  const json::Value after = ticked.json();
  EXPECT_EQ(str(member(after, "stages").as_array()[0], "state"), "done");
  EXPECT_EQ(str(after, "active"), "s2");
  // The stage id is looked up in the project's own process, and the sentence lists the ids that
  // would have worked.
  EXPECT_EQ(error_of_process(svc.call("POST", "/api/projects/p1/process/stages/zz/done", R"({"done":true})")),
            "404 no such stage 'zz' in this project's process — stages: s1, s2");

  // Stages in a patch are matched by id. `s3` is new, so it is added to `s1` and `s2` and the
  // count goes from two to three; a patch naming `s1` would replace that one.
  Answer patched = svc.call("PATCH", "/api/projects/p1/process",
                            R"({"stages":[{"id":"s3","label":"Three","rule":"checksGreen"}]})");
  ASSERT_EQ(patched.status, 200u) << patched.body;
  EXPECT_EQ(member(member(patched.json(), "process"), "stages").as_array().size(), 3u);
  // `s3` exists but has the rule `checksGreen`, so the refusal is a 409 and not the 404 of an
  // unknown stage.
  EXPECT_EQ(error_of_process(svc.call("POST", "/api/projects/p1/process/stages/s3/done", R"({"done":true})")),
            "409 Stage 'Three' is completed by its checks, not by hand — this route only ticks manual stages; GET "
            "/api/projects/:id/process/status shows what it is waiting on");
  // Each body is sent to the process route and must be refused with this exact status and
  // sentence. `handoffs` can be put but not patched, so a patch with nothing else has nothing to
  // change. In the second case `t` is the one declared check, from the put above.
  struct Bad {
    const char* method;
    const char* body;
    const char* want;
  } bad[] = {
      {"PATCH", R"({"handoffs":[]})",
       "400 nothing recognisable to change — accepted: profile, stages (replaced by id), checks (merged), floors "
       "(merged), dod (replaced)"},
      {"PATCH", R"({"stages":[{"id":"s4","label":"Four","checks":["nope"]}]})",
       "400 stage 's4' wants check 'nope', which `checks` does not declare — declared: t"},
      {"PATCH", R"({"checks":{"x":{"script":"x","kind":"deploy"}}})",
       "400 check 'x' has kind 'deploy' — one of: test, lint, typecheck, build"},
  };
  for (const auto& b : bad) EXPECT_EQ(error_of_process(svc.call(b.method, "/api/projects/p1/process", b.body)), b.want);
  Answer status2 = svc.call("GET", "/api/projects/p1/process/status");
  const json::Value s2 = status2.json();
  // Index 2 is `s3`, the stage the patch added. Its one required check is `t`, whose script still
  // does not resolve, so the count is 0 of 1 followed by the sentence the save gave as a warning.
  EXPECT_EQ(str(member(s2, "stages").as_array()[2], "detail"), std::string("0 of 1 required checks green — ") + kNoScriptT)
      << status2.body;
  // Sent without a body. Only the first 34 characters are compared, which cover the status and the
  // start of the sentence up to "proje".
  EXPECT_EQ(error_of_process(svc.call("POST", "/api/projects/p1/process/apply-to-group")).substr(0, 34),
            "400 project 'p1' is not in a proje");
}

// The release stage follows the project's releases: undeclared, none yet,
// the latest one's status; a collection rule on a collection the project
// does not declare says so instead of failing the status.
TEST(ProcessOverHttp, ReleaseAndCollectionReadings) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  // The type `general` matters: a project of this type starts without a `releases` collection, as
  // the first step shows. The default type in the test above already answers "no releases yet".
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"p2","title":"P2","typeId":"general"})").status, 200u);
  Answer put = svc.call("PUT", "/api/projects/p2/process",
                        R"({"process":{"profile":"p","stages":[{"id":"rel","label":"Release","rule":"released"},)"
                        R"({"id":"risks","label":"Risks","rule":{"collection":"risks","field":"status","all":"closed"}}]}})");
  ASSERT_EQ(put.status, 200u) << put.body;
  // Both rules read collections the project lacks, and the save neither refuses nor warns. The
  // list is present and empty; the absence shows up in the status instead.
  EXPECT_EQ(json::write(member(put.json(), "warnings")), "[]");
  // One step sends a request and then states what the status must say. A null `method` sends
  // nothing and reads the status as it is. Steps build on each other: the collection must be
  // declared before a release can be posted, and `v2` is the latest because `v1` was created
  // before it. `v1` is posted without a status and reads as `draft`, the first of the declared
  // values.
  struct Step {
    const char* what;
    const char* method;
    const char* target;
    const char* body;
    const char* detail;
    const char* counts;
    bool satisfied;
  } steps[] = {
      {"undeclared", nullptr, nullptr, nullptr, "collection 'releases' is not declared on this project", "{}", false},
      {"declared, empty", "PUT", "/api/projects/p2/collections",
       R"({"collections":[{"id":"releases","label":"Releases","item":"release","order":"created","status":"status",)"
       R"("fields":[{"name":"status","type":"enum","values":["draft","verified"]}]}]})",
       "no releases yet", "{}", false},
      {"a draft", "POST", "/api/projects/p2/c/releases", R"({"title":"v1"})", "latest release v1 is draft",
       R"({"releases":1,"latest":"v1","status":"draft"})", false},
      {"a later verified one", "POST", "/api/projects/p2/c/releases", R"({"title":"v2","fields":{"status":"verified"}})",
       "latest release v2 is verified", R"({"releases":2,"latest":"v2","status":"verified"})", true},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    // Skipped for the first step, which looks at the project before anything is declared.
    if (st.method) {
      Answer done = svc.call(st.method, st.target, st.body);
      ASSERT_EQ(done.status, 200u) << done.body;
    }
    Answer status = svc.call("GET", "/api/projects/p2/process/status");
    ASSERT_EQ(status.status, 200u) << status.body;
    const json::Value doc = status.json();
    // Refers into `doc`, which lives until the end of this pass of the loop.
    const json::Value& rel = stage_of(doc, "rel");
    EXPECT_EQ(str(rel, "detail"), st.detail) << status.body;
    EXPECT_EQ(json::write(member(rel, "counts")), st.counts);
    EXPECT_EQ(member(rel, "satisfied"), json::Value(st.satisfied));
    // `rel` is the first stage, so while its rule is not satisfied it is active and not pending.
    EXPECT_EQ(str(rel, "state"), st.satisfied ? "done" : "active");
    // Must hold at every step: declaring `releases` does nothing for the `risks` rule, and its
    // unreadable collection does not disturb the release stage.
    EXPECT_EQ(str(stage_of(doc, "risks"), "detail"), "collection 'risks' is not declared on this project");
    // The project has a process of its own since the put, so no workspace is named as its source.
    EXPECT_EQ(member(doc, "workspace"), json::Value(nullptr));
  }
}

// Saving resolves every check's script against the repository's run
// scripts: each one that does not resolve is a warning, the check stays
// declared and reads red with the reason in the stage's detail.
TEST(ProcessOverHttp, SaveWarnsOfScriptsThatDoNotResolve) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  // Written straight into the project's repository before the save, so that `t` resolves by id and
  // `lint` has nothing to match.
  testing::write_file(svc.home.root() / "p1/repo/.rez/run.json",
                      R"({"scripts":[{"id":"t","argv":["sh","-c","exit 0"]}]})");
  Answer put = svc.call("PUT", "/api/projects/p1/process",
                        R"({"process":{"profile":"p","stages":[{"id":"c","label":"Checks","rule":"checksGreen"}],)"
                        R"("checks":{"lint":{"script":"lint","required":true},"t":{"script":"t","required":true}}}})");
  ASSERT_EQ(put.status, 200u) << put.body;
  const json::Value saved = put.json();
  const json::Value& warnings = member(saved, "warnings");
  // Two required checks are declared but only `lint` lacks a script, so exactly one warning is
  // due.
  ASSERT_EQ(warnings.as_array().size(), 1u) << put.body;
  // Kept whole, since the stage's detail below must repeat it word for word.
  const std::string warning = warnings.as_array()[0].as_string();
  EXPECT_TRUE(warning.starts_with("check 'lint' has no script")) << warning;
  // The warning does not remove the check from the stored process.
  EXPECT_TRUE(member(member(member(saved, "process"), "checks"), "lint").is_object());
  // A script that resolves is not yet a green check; it needs a run, and this one exits with 0.
  // The status is read directly afterwards, so the test relies on the run's result being recorded
  // when this call returns.
  ASSERT_EQ(svc.call("POST", "/api/projects/p1/check-runs", R"({"checkId":"t"})").status, 200u);
  Answer status = svc.call("GET", "/api/projects/p1/process/status");
  const json::Value doc = status.json();
  const json::Value& c = stage_of(doc, "c");
  // `t` has passed and `lint` cannot run, hence 1 of 2, with the reason for the red one appended.
  EXPECT_EQ(str(c, "detail"), "1 of 2 required checks green — " + warning) << status.body;
  EXPECT_EQ(json::write(member(member(c, "counts"), "red")), R"(["lint"])");

  // A script that several run scripts could be: red, with the candidates.
  testing::write_file(svc.home.root() / "p1/repo/.rez/run.json",
                      R"({"scripts":[{"id":"t","argv":["sh","-c","exit 0"]},{"id":"test-unit","kind":"test","command":"true"},)"
                      R"({"id":"test-e2e","kind":"test","command":"true"}]})");
  // Checks in a patch are merged, so `lint` and `t` stay declared next to `suite`. No run script
  // has the id `test`, but two have that kind, so `suite` cannot be settled on one of them.
  Answer suite = svc.call("PATCH", "/api/projects/p1/process", R"({"checks":{"suite":{"script":"test","required":true}}})");
  ASSERT_EQ(suite.status, 200u) << suite.body;
  Answer torn = svc.call("GET", "/api/projects/p1/process/status");
  const json::Value tdoc = torn.json();
  const json::Value& tc = stage_of(tdoc, "c");
  // An ambiguous check counts as red along with the one that has no script. `t` keeps its green
  // from the earlier run although run.json was rewritten.
  EXPECT_EQ(json::write(member(member(tc, "counts"), "red")), R"(["lint","suite"])") << torn.body;
  // The candidates are listed in the order run.json declares them, `test-unit` before `test-e2e`.
  EXPECT_EQ(json::write(member(member(tc, "counts"), "ambiguous")), R"({"suite":["custom:.:test-unit","custom:.:test-e2e"]})")
      << torn.body;

  // Without a repository nothing can be resolved yet: one warning says so.
  Answer made = svc.call("POST", "/api/projects", R"({"id":"p3","title":"P3","repo":false})");
  ASSERT_EQ(made.status, 200u) << made.body;
  // Two checks are declared so that the single warning expected below proves it is given once for
  // the project and not once per check. The empty stage list is accepted.
  Answer bare = svc.call("PUT", "/api/projects/p3/process",
                         R"({"process":{"profile":"p","stages":[],"checks":{"t":{"script":"t"},"u":{"script":"u"}}}})");
  ASSERT_EQ(bare.status, 200u) << bare.body;
  EXPECT_EQ(json::write(member(bare.json(), "warnings")),
            R"(["this project has no repository yet — check scripts are resolved once one is set in the Git tab"])");
}

// A project without a process of its own reads the process of the preset
// the selected workspace names, else its type's; the answers say which
// workspace it came from until the project has a process of its own.
TEST(ProcessOverHttp, TheSelectedWorkspaceNamesItsMembersProcess) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  // Two projects of the same default type: p1 will be a member of the workspace, p2 stays outside
  // it for comparison.
  for (const char* p : {R"({"id":"p1","title":"P1"})", R"({"id":"p2","title":"P2"})"})
    ASSERT_EQ(svc.call("POST", "/api/projects", p).status, 200u);
  // Sends a request with the token and the client header `ui`. When no reply arrives it returns an
  // empty Answer, so the status assertion after the call reports the failure.
  auto as_window = [&](const std::string& method, const std::string& target, const std::string& body) {
    auto a = request(svc.port, method, target, "127.0.0.1", {{"x-rez-token", kToken}, {"x-rez-client", "ui"}}, body);
    return a ? std::move(*a) : Answer{};
  };
  // The workspace "Team" holds p1; it names the given preset, its type
  // "Web" the prototype one. No route writes spaces or selects one yet: the
  // stored workspace document is written as the window's spaces leave it.
  {
    // Puts the config back as it was read. `workspace` below edits the stored document, so there
    // has to be one on disk that it can parse.
    Answer got = svc.call("GET", "/api/config");
    ASSERT_EQ(got.status, 200u) << got.body;
    Answer put = as_window("PUT", "/api/config", json::write(member(got.json(), "config")));
    ASSERT_EQ(put.status, 200u) << put.body;
  }
  const fs::path root = svc.home.root();
  // Rewrites the stored workspace document so that "Team" is selected and names `space_process`.
  // The type's preset stays `coding-prototype` on every call, which gives the fallback something
  // distinct to show.
  auto workspace = [&](const std::string& space_process) {
    const json::Value spaces =
        json::parse(R"([{"id":"sp_team0001","name":"Team","typeId":"st_web00001","members":[{"projectId":"p1"}],)"
                    R"("overrides":{"process":")" + space_process + R"("}}])")
            .value();
    const json::Value types =
        json::parse(R"([{"id":"st_web00001","name":"Web","overrides":{"process":"coding-prototype"}}])").value();
    // The document is stored in one of two shapes, told apart by whether workspace.local.json
    // exists. In the split shape spaces and space types have files of their own; otherwise they
    // sit in workspace.json. Writing to the wrong place would leave the selection pointing at a
    // space that is not there.
    const bool split = fs::exists(root / "workspace.local.json");
    const fs::path main = root / (split ? "workspace.local.json" : "workspace.json");
    json::Value doc = json::parse(testing::read_file(main)).value();
    auto& o = doc.as_object();
    // Starts from the `ui` section already stored, so that setting the selected space does not
    // lose its other members. A missing section, or one that is not an object, becomes an empty
    // object.
    json::Value ui = o.find("ui") && o.find("ui")->is_object() ? *o.find("ui") : json::Value(json::Object{});
    ui.as_object().set("selectedSpaceId", "sp_team0001");
    o.set("ui", std::move(ui));
    if (split) {
      testing::write_file(root / "workspace/spaces.json", json::write(spaces));
      testing::write_file(root / "workspace/space-types.json", json::write(types));
    } else {
      o.set("spaces", spaces);
      o.set("spaceTypes", types);
    }
    testing::write_file(main, json::write(doc));
  };
  // `space_process` is the preset the space names, and the other fields are what project `project`
  // must then read. First the space's preset applies. Then it names no known preset, so the space
  // type's `coding-prototype` is used and the source says `spaceType`. Last, p2 is not a member
  // and keeps its own type's process, with no workspace given.
  struct Case {
    const char* space_process;
    const char* project;
    const char* profile;
    const char* workspace;
  } cases[] = {
      {"coding-fast", "p1", "fast", R"({"id":"sp_team0001","source":"space","label":"This workspace"})"},
      {"no-such-preset", "p1", "prototype", R"({"id":"sp_team0001","source":"spaceType","label":"Workspace type “Web”"})"},
      {"coding-fast", "p2", "full", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.space_process) + " / " + c.project);
    // The document changes on disk while kivd is running, so each case also expects the next
    // answer to follow the new file without a restart.
    workspace(c.space_process);
    const std::string base = std::string("/api/projects/") + c.project + "/process";
    Answer doc = svc.call("GET", base);
    ASSERT_EQ(doc.status, 200u) << doc.body;
    EXPECT_EQ(member(doc.json(), "inherited"), json::Value(true));
    EXPECT_EQ(str(member(doc.json(), "process"), "profile"), c.profile);
    EXPECT_EQ(json::write(member(doc.json(), "workspace")), c.workspace);
    // The status must name the same profile and the same workspace as the document, since both
    // describe one effective process.
    Answer status = svc.call("GET", base + "/status");
    ASSERT_EQ(status.status, 200u) << status.body;
    EXPECT_EQ(str(status.json(), "profile"), c.profile);
    EXPECT_EQ(member(status.json(), "inherited"), json::Value(true));
    EXPECT_EQ(json::write(member(status.json(), "workspace")), c.workspace);
  }

  // A patch makes the workspace's process the project's own: no longer
  // inherited, from no workspace.
  workspace("coding-fast");
  // Only `dod` is patched, yet the profile stays `fast`: the patch is applied to the process in
  // effect, and the whole result is stored for the project.
  Answer patched = svc.call("PATCH", "/api/projects/p1/process", R"({"dod":["shipped"]})");
  ASSERT_EQ(patched.status, 200u) << patched.body;
  EXPECT_EQ(str(member(patched.json(), "process"), "profile"), "fast");
  Answer own = svc.call("GET", "/api/projects/p1/process/status");
  EXPECT_EQ(member(own.json(), "inherited"), json::Value(false)) << own.body;
  // The space still names `coding-fast` and still holds p1, but the project's own process now
  // comes first, so no workspace is named.
  EXPECT_EQ(member(own.json(), "workspace"), json::Value(nullptr)) << own.body;
  EXPECT_EQ(member(svc.call("GET", "/api/projects/p1/process").json(), "workspace"), json::Value(nullptr));
}

}  // namespace
}  // namespace rez

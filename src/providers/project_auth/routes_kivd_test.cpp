// A project's sign-in routes on the real kivd over HTTP, with a real
// template folder and real project and repository folders: the refusals
// with their codes (an agent's grant first), the status of a project with
// and without a sign-in, a change that writes the recipe's files and
// record, and a switch that takes the untouched old files away.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "providers/project_auth/routes.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;
namespace fs = std::filesystem;

// Joins both parts into one string, so a failed comparison prints the status and the body
// together.
std::string status_and_body(const Answer& a) { return std::to_string(a.status) + " " + a.body; }
// The expected text of a refusal in the form of status_and_body. It goes through json::write, so
// quotes and escapes come out as the server writes them, and it must keep error_answer's key
// order, error before code.
std::string refusal(unsigned status, const std::string& sentence, const std::string& code) {
  return std::to_string(status) + " " +
         json::write(json::Value(json::Object{{"error", json::Value(sentence)}, {"code", json::Value(code)}}));
}

TEST(ProjectAuthOverHttp, AnErrorIsItsSentenceAndCode) {
  // An empty sentence still gives an "error" key, so clients can count on both keys being there.
  const auto a = project_auth::error_answer({"", "bad_request", 400});
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(a.body, R"({"error":"","code":"bad_request"})");
}

TEST(ProjectAuthOverHttp, RefusalsAndTheirCodes) {
  Served svc(std::map<std::string, std::string>{{"REZ_STORE_FORMAT", "1"}});
  // Checked before any request, so that a service that failed to start shows its own error output
  // instead of a row of failed calls.
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const fs::path root = svc.home.root();
  testing::write_file(root / "templates/fl/template.json",
                      R"({"id":"fl","label":"Flutter shop","summary":"s","tags":["flutter"]})");
  // This project has no repository folder and no template, which is what the 400 about the missing
  // folder and the exact status body below depend on.
  testing::write_file(root / "bare/project.json", R"({"meta":{"id":"bare","title":"Bare"}})");

  // The rows follow the checks on the body from the outside in. Sending both keys is a 400 and
  // sending neither is a 400. A null recipe counts as absent, so with an empty list the request
  // names zero recipes and gets the same 409 as one naming two. A list of one name gets past those
  // checks and fails later, on the missing folder.
  const struct {
    const char* method;
    const char* target;
    const char* body;
    std::string want;
  } cases[] = {
      {"POST", "/api/projects/bare/auth", R"({"recipe":"a","recipes":["b"]})",
       refusal(400, "send recipe or recipes, not both", "bad_request")},
      {"POST", "/api/projects/bare/auth", "{}", refusal(400, "name the recipe to change to", "bad_request")},
      {"POST", "/api/projects/bare/auth", R"({"recipe":null,"recipes":[]})",
       refusal(409, "a project signs in with one provider; name one recipe", "one_provider")},
      {"POST", "/api/projects/bare/auth", R"({"recipes":["a","b"]})",
       refusal(409, "a project signs in with one provider; name one recipe", "one_provider")},
      {"POST", "/api/projects/bare/auth", R"({"recipes":["firebase-flutter"]})",
       refusal(400, "no such repository: this project has no folder to write into", "bad_request")},
      {"GET", "/api/auth-recipes", "", refusal(400, "name the template: ?template=<id>", "bad_request")},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the others; the target and body at
  // the end tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(status_and_body(svc.call(c.method, c.target, c.body)), c.want) << c.target << " " << c.body;

  // Having no sign-in is a normal state and answers 200. The body is compared as text, so key
  // order counts too.
  const Answer none = svc.call("GET", "/api/projects/bare/auth");
  ASSERT_EQ(none.status, 200u) << none.body;
  EXPECT_EQ(none.body, R"({"projectId":"bare","provider":null,"keys":[],"recipes":[],"canChange":false,)"
                       R"("note":"this project's template says nothing about sign-in"})");
  // The same unknown id must give the same code on reading and on changing, though the two routes
  // find it out in different ways: one asks the project store itself, the other passes on the
  // error from change.
  EXPECT_EQ(svc.call("GET", "/api/projects/nope/auth").json().find("code")->as_string(), "no_such_project");
  EXPECT_EQ(svc.call("POST", "/api/projects/nope/auth", R"({"recipe":"x"})").json().find("code")->as_string(),
            "no_such_project");
  EXPECT_EQ(svc.call("GET", "/api/auth-recipes?template=nope").json().find("code")->as_string(), "no_such_template");

  // This template has no auth of its own, so current is null, yet its flutter tag still leaves two
  // recipes on offer.
  const Answer offered = svc.call("GET", "/api/auth-recipes?template=fl");
  ASSERT_EQ(offered.status, 200u) << offered.body;
  const json::Value o = offered.json();
  EXPECT_TRUE(o.find("current")->is_null());
  ASSERT_EQ(o.find("recipes")->as_array().size(), 2u);
  // The summary is taken from the answer itself, so rewording it in the catalogue does not break
  // this test, while all the other fields are pinned. The first piece uses the R"x( delimiter
  // because the label ends in a parenthesis followed by a quote, which would close a plain raw
  // string.
  EXPECT_EQ(json::write(o.find("recipes")->as_array()[1]),
            R"x({"id":"microsoft-msal","label":"Sign in with Microsoft (Entra ID)",)x"
            R"("summary":")" + o.find("recipes")->as_array()[1].find("summary")->as_string() +
                R"(","provider":"microsoft-msal","methods":["microsoft"],"env":["ENTRA_TENANT_ID","ENTRA_CLIENT_ID"],)"
                R"("current":false})");

  // An agent's grant is refused on every route, before anything is read
  // (the gate already: no grant reaches these routes).
  const std::string grant = svc.grant_token("a1", R"(["core"])");
  // With an empty grant the 403s below would say nothing about agents.
  ASSERT_FALSE(grant.empty());
  // The project does not exist, so a 404 here would mean that the lookup ran before the caller was
  // checked.
  EXPECT_EQ(call_as(svc.port, grant, "GET", "/api/projects/nope/auth", "", "cli").status, 403u);
  EXPECT_EQ(call_as(svc.port, grant, "POST", "/api/projects/nope/auth", R"({"recipe":"x"})", "cli").status, 403u);
  EXPECT_EQ(call_as(svc.port, grant, "GET", "/api/auth-recipes?template=fl", "", "cli").status, 403u);
}

TEST(ProjectAuthOverHttp, ChangeWritesTheRecipeAndASwitchTidiesUp) {
  Served svc(std::map<std::string, std::string>{{"REZ_STORE_FORMAT", "1"}});
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const fs::path root = svc.home.root(), repo = svc.home.dir / "code";
  testing::write_file(root / "templates/fl/template.json",
                      R"({"id":"fl","label":"Flutter shop","summary":"s","tags":["flutter"]})");
  // The repository path is pasted into the JSON as it is, so it must not contain a quote or a
  // backslash.
  testing::write_file(root / "p/project.json", R"({"meta":{"id":"p","title":"P","repo":")" + repo.string() +
                                                   R"(","template":{"id":"fl","version":"1.0.0","appliedAt":"2026-01-01T00:00:00Z"}}})");
  // The dependencies block already has one entry, so the recipe has to add to an existing block
  // and match its indent.
  testing::write_file(repo / "pubspec.yaml", "name: app\ndependencies:\n  flutter:\n    sdk: flutter\n");

  const Answer before = svc.call("GET", "/api/projects/p/auth");
  ASSERT_EQ(before.status, 200u) << before.body;
  EXPECT_TRUE(before.json().find("provider")->is_null());
  // True here, with a repository and a template, where the bare project of the test above got
  // false.
  EXPECT_TRUE(before.json().find("canChange")->as_bool());

  const Answer changed = svc.call("POST", "/api/projects/p/auth", R"({"recipe":"firebase-flutter"})");
  ASSERT_EQ(changed.status, 200u) << changed.body;
  const json::Value c = changed.json();
  const json::Value& auth = *c.find("auth");
  EXPECT_EQ(auth.find("provider")->as_string(), "firebase");
  EXPECT_EQ(auth.find("recipe")->as_string(), "firebase-flutter");
  EXPECT_EQ(auth.find("source")->as_string(), "project");
  // The answer gives a key's name and state and nothing of a value. One key is listed and it is
  // missing, which is why the count on the next line is 1.
  EXPECT_EQ(json::write(*auth.find("keys")), R"([{"name":"FIREBASE_PROJECT_ID","state":"missing"}])");
  EXPECT_EQ(auth.find("missing")->as_uint(), 1u);
  EXPECT_EQ(auth.find("vaultService")->as_string(), "auth");
  EXPECT_TRUE(auth.find("history")->as_array().empty()) << "the template named no sign-in";
  const json::Value& applied = *c.find("applied");
  // The same 8 comes back twice: as the number of files in the record below and as the number the
  // later switch removes. A recipe that gains a file changes all three.
  EXPECT_EQ(applied.find("written")->as_array().size(), 8u);
  EXPECT_EQ(json::write(*applied.find("dependencies")), R"(["firebase_auth ^7.0.0","firebase_core ^5.1.0"])");
  EXPECT_TRUE(fs::is_regular_file(repo / "lib/data/services/firebase_auth_service.dart"));
  // The two leading spaces matter: they make the package a sibling of the flutter entry in the
  // YAML.
  EXPECT_NE(testing::read_file(repo / "pubspec.yaml").find("  firebase_core: ^5.1.0\n"), std::string::npos);
  // The record lives in the repository, not in the project's folder under root.
  const json::Value record = *json::parse(testing::read_file(repo / ".rez/auth.json"));
  EXPECT_EQ(record.find("files")->as_array().size(), 8u);
  // A SHA-256 is 32 bytes, so 64 hex digits.
  EXPECT_EQ(record.find("files")->as_array()[0].find("sha256")->as_string().size(), 64u);

  // A list of one name is treated like a plain recipe. This and the next two refusals must leave
  // the repository as it is, since the switch after them still expects to find all 8 files.
  EXPECT_EQ(status_and_body(svc.call("POST", "/api/projects/p/auth", R"({"recipes":["firebase-flutter"]})")),
            refusal(409, "this project already signs in with Firebase Authentication (Flutter)", "already"));
  EXPECT_EQ(status_and_body(svc.call("POST", "/api/projects/p/auth", R"({"recipe":"better-auth"})")),
            refusal(409, "Better Auth (self-hosted, on your Worker) is not for a Flutter shop project", "blocked"));
  EXPECT_EQ(status_and_body(svc.call("POST", "/api/projects/p/auth", R"({"recipe":"zzz"})")),
            refusal(404, "no such sign-in recipe: zzz", "no_such_recipe"));

  const Answer sw = svc.call("POST", "/api/projects/p/auth", R"({"recipe":"microsoft-msal"})");
  ASSERT_EQ(sw.status, 200u) << sw.body;
  const json::Value s = sw.json();
  // Eight old files go and four new ones come in the same call.
  EXPECT_EQ(s.find("applied")->find("removed")->as_array().size(), 8u);
  EXPECT_EQ(s.find("applied")->find("written")->as_array().size(), 4u);
  // The whole folder is gone, not just the files in it: directories left empty by the removal are
  // taken away as well.
  EXPECT_FALSE(fs::exists(repo / "lib"));
  EXPECT_TRUE(fs::is_regular_file(repo / "src/client/lib/MsalAuth.tsx"));
  const json::Value& history = *s.find("auth")->find("history");
  // The replaced sign-in moves into the history. The first change added no entry, as there was
  // nothing to replace.
  ASSERT_EQ(history.as_array().size(), 1u);
  EXPECT_EQ(history.as_array()[0].find("recipe")->as_string(), "firebase-flutter");
  const auto& warnings = s.find("applied")->find("warnings")->as_array();
  // Packages are left in pubspec.yaml with a warning, because the app's own code may use them by
  // now. The names appear without their versions.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].as_string(),
            "pubspec.yaml still lists firebase_auth, firebase_core from the previous sign-in; remove them if nothing "
            "uses them");
  // The change is also logged in the project's own folder, so that trace does not depend on the
  // repository.
  EXPECT_NE(testing::read_file(root / "p/changelog.jsonl").find("project_auth_change"), std::string::npos);
}

// A project made from a template gets the template's sign-in, or the one
// chosen, its files written before the first commit; a recipe the template
// does not take is refused before anything is made.
TEST(ProjectAuthOverHttp, ANewProjectGetsItsSignIn) {
  // Declared before the service, so it is destroyed after it and the template folder outlives the
  // process that reads from it.
  testing::TempDir tpl;
  // This template names its own sign-in, unlike the one in the tests above, and its react tag is
  // what rules out the Flutter recipe further down.
  testing::write_file(tpl.path() / "web/template.json",
                      R"({"id":"web","label":"Web","summary":"s","version":"1.0.0","tags":["react"],)"
                      R"("auth":{"provider":"better-auth","methods":["email"],"env":["BETTER_AUTH_SECRET"],)"
                      R"("recipe":"better-auth"}})");
  testing::write_file(tpl.path() / "web/bundle.json", R"({"version":4,"project":{"id":"__rez_name__","title":"__rez_title__"}})");
  testing::write_file(tpl.path() / "web/repo/README.md", "# __rez_title__\n");
  Served svc(std::map<std::string, std::string>{{"REZ_TEMPLATES", tpl.path().string()}});
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const fs::path root = svc.home.root();

  // No auth in the body, so the template's own recipe is applied. The repository is the inner w1,
  // inside the project folder of the same name.
  const Answer def = svc.call("POST", "/api/templates/web/instantiate", R"({"id":"w1","title":"W"})");
  ASSERT_EQ(def.status, 200u) << def.body;
  const json::Value r1 = *json::parse(testing::read_file(root / "w1/w1/.rez/auth.json"));
  EXPECT_EQ(r1.find("recipe")->as_string(), "better-auth");
  EXPECT_TRUE(r1.find("history")->as_array().empty()) << "the template's own sign-in is no change";
  EXPECT_TRUE(fs::is_regular_file(root / "w1/w1/docs/AUTH-BETTER-AUTH.md"));

  const Answer chosen =
      svc.call("POST", "/api/templates/web/instantiate", R"({"id":"w2","title":"W","auth":"microsoft-msal"})");
  ASSERT_EQ(chosen.status, 200u) << chosen.body;
  const json::Value r2 = *json::parse(testing::read_file(root / "w2/w2/.rez/auth.json"));
  EXPECT_EQ(r2.find("recipe")->as_string(), "microsoft-msal");
  // Choosing another recipe counts as a change from the template's sign-in, so there is one entry
  // here where w1 had none.
  ASSERT_EQ(r2.find("history")->as_array().size(), 1u);
  EXPECT_EQ(r2.find("history")->as_array()[0].find("provider")->as_string(), "better-auth");
  EXPECT_TRUE(fs::is_regular_file(root / "w2/w2/src/client/lib/MsalAuth.tsx"));
  // The guide of the template's default must not be left behind when another recipe was chosen.
  EXPECT_FALSE(fs::exists(root / "w2/w2/docs/AUTH-BETTER-AUTH.md"));

  const Answer wrong =
      svc.call("POST", "/api/templates/web/instantiate", R"({"id":"w3","title":"W","auth":"firebase-flutter"})");
  EXPECT_EQ(wrong.status, 400u) << wrong.body;
  // Only part of the sentence is matched, so the text around it may change.
  EXPECT_NE(wrong.body.find("the sign-in 'firebase-flutter' is not for a Web project"), std::string::npos) << wrong.body;
  // The recipe is checked before anything is created, so even the project folder must be missing.
  EXPECT_FALSE(fs::exists(root / "w3"));

  // The template's own sign-in is current on a project without a record.
  const fs::path repo = svc.home.dir / "t-code";
  // Made by hand because no file is written into it: the repository exists but holds no sign-in
  // record.
  fs::create_directories(repo);
  testing::write_file(root / "t/project.json", R"({"meta":{"id":"t","title":"T","repo":")" + repo.string() +
                                                   R"(","template":{"id":"web","version":"1.0.0","appliedAt":"x"}}})");
  const Answer status = svc.call("GET", "/api/projects/t/auth");
  ASSERT_EQ(status.status, 200u) << status.body;
  // Without a record the status falls back to the template; after a change the source was
  // "project".
  EXPECT_EQ(status.json().find("source")->as_string(), "template");
  EXPECT_EQ(json::write(*status.json().find("keys")), R"([{"name":"BETTER_AUTH_SECRET","state":"missing"}])");
  // The fallback counts as signed in, so asking for the same recipe is refused although none of
  // its files were ever copied here.
  EXPECT_EQ(status_and_body(svc.call("POST", "/api/projects/t/auth", R"({"recipe":"better-auth"})")),
            refusal(409, "this project already signs in with Better Auth (self-hosted, on your Worker)", "already"));
  // A refused change must not leave a record behind.
  EXPECT_FALSE(fs::exists(repo / ".rez"));
}

}  // namespace
}  // namespace rez

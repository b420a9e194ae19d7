// The targets routes through the real control plane, on projects made by
// POST /api/projects over real git repositories: the window (W, client
// "ui") and a tool (A, client "cli").
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/json_at.hpp"
#include "base/testing/testing.hpp"
#include "app/control_plane/in_process.hpp"
#include "project/changelog/changelog.hpp"
#include "project/config/store.hpp"
#include "project/project_store/project.hpp"
#include "repo/targets_file/file.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
using control_plane::InProcess;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The caller's kind matters beyond the log: a GET of the targets with this header may migrate old
// settings, and one with the header below does not.
const Headers W_targets_routes{{"x-rez-client", "ui"}};
const Headers A{{"x-rez-client", "cli"}};

struct Plane_targets_routes {
  testing::TempDir code;
  // Made from code, so it has to stay declared after it: members are initialised in the order of
  // their declaration.
  fs::path repo = code / "p1";
  InProcess plane;
  Plane_targets_routes(bool with_commit = false) {
    // The setting belongs to the whole process, so it is made before the first request and the
    // destructor removes it for the tests that follow.
    rez::env::set_process("REZ_STORE_FORMAT", "1");
    fs::create_directories(repo);
    std::string init = "git init -q '" + repo.string() + "'";
    if (with_commit)
      init += " && git -C '" + repo.string() + "' -c user.name=t -c user.email=t@t commit -q --allow-empty -m one";
    // A constructor cannot use gtest's ASSERT macros, so a failed setup is recorded here and the
    // test body still runs.
    EXPECT_EQ(testing::run_shell(init).code, 0);
    auto made = plane.call("POST", "/api/projects",
                           R"({"id":"p1","title":"","projectType":"coding","folder":")" + repo.string() + R"("})");
    EXPECT_EQ(made.status, 200) << made.body;
  }
  ~Plane_targets_routes() { rez::env::unset_process("REZ_STORE_FORMAT"); }
  InProcess::Answer as(const Headers& h, const std::string& method, const std::string& target,
                       const std::string& body = {}) const {
    return plane.call_with(method, target, body, h);
  }
  fs::path doc_path() const { return plane.root() / "p1/project.json"; }
  std::string doc() const { return testing::read_file(doc_path()); }
  fs::path file_path() const { return repo / ".rez/targets.json"; }
  // A missing file has a text of its own, so a comparison of before and after also catches a file
  // that should not have been created.
  std::string file() const { return fs::exists(file_path()) ? testing::read_file(file_path()) : "<none>"; }
  // Reads the log afresh on each call. It needs a readable log with at least one entry, so use it
  // only after something has been logged.
  json::Value last_log() const { return changelog::read_all(plane.root(), "p1").value().back(); }
};

// Gives the sentence from an error object, or the raw body when there is none, so one table can
// hold both kinds of answer.
std::string error_of_targets_routes(const InProcess::Answer& a) {
  auto v = a.json();
  const json::Value* e = v.find("error");
  return e && e->is_string() ? e->as_string() : a.body;
}

TEST(TargetsRoutes, ViewAndChangesAsTheWindowAndATool) {
  Plane_targets_routes p;
  auto got = p.as(W_targets_routes, "GET", "/api/projects/p1/targets");
  ASSERT_EQ(got.status, 200) << got.body;
  // Kept in a named value because the references taken below point into it.
  const json::Value v = got.json();
  // With no targets file and nothing set, the project still has one application: the root, marked
  // implicit.
  ASSERT_EQ(testing::json_at(v, {"apps"}).as_array().size(), 1u);
  const json::Value& only = testing::json_at(v, {"apps"}).as_array()[0];
  EXPECT_EQ(testing::json_at(only, {"folder"}).as_string(), ".");
  EXPECT_EQ(testing::json_at(only, {"label"}).as_string(), "The repository's root");
  EXPECT_EQ(testing::json_at(only, {"from"}).as_string(), "implicit");
  EXPECT_FALSE(testing::json_at(v, {"file", "exists"}).as_bool());
  EXPECT_EQ(testing::json_at(v, {"file", "path"}).as_string(), ".rez/targets.json");
  EXPECT_EQ(testing::json_at(v, {"repository"}).as_string(), p.repo.string());

  // The folder is sent with a leading './' and a trailing slash. The sentence and the file below
  // both hold the cleaned form, apps/web.
  auto added = p.as(W_targets_routes, "PATCH", "/api/projects/p1/targets", R"({"app":"web","folder":"./apps/web/"})");
  ASSERT_EQ(added.status, 200) << added.body;
  // The raw string needs its x delimiter, because the text holds a closing parenthesis followed by
  // a quote, which would end a plain one.
  EXPECT_EQ(json::write(testing::json_at(added.json(), {"changes"})), R"x(["added application 'web' in apps/web (file)"])x");
  EXPECT_EQ(testing::json_at(added.json(), {"wrote"}).as_string(), p.file_path().string());
  EXPECT_EQ(testing::json_at(added.json(), {"targets", "apps"}).as_array().at(0).find("id")->as_string(), "web");
  EXPECT_EQ(p.file(), "{\n  \"version\": 1,\n  \"apps\": [\n    {\n      \"id\": \"web\",\n      \"folder\": \"apps/web\"\n    }\n  ]\n}\n");
  // The pointer from find leads into a temporary, so the value is copied out within the same
  // statement.
  const json::Value meta = *json::parse(p.doc()).value().find("meta");
  // Who set an application and how is kept in the project's document; the file compared above has
  // no trace of it.
  EXPECT_EQ(testing::json_at(meta, {"targets", "marks", "web", "by"}).as_string(), "person");
  EXPECT_EQ(testing::json_at(meta, {"targets", "marks", "web", "how"}).as_string(), "chosen");
  EXPECT_EQ(testing::json_at(p.last_log(), {"tool"}).as_string(), "target_set");
  EXPECT_EQ(testing::json_at(p.last_log(), {"args", "store"}).as_string(), "file");

  auto labelled = p.as(A, "PATCH", "/api/projects/p1/targets", R"({"app":"web","label":"Web"})");
  ASSERT_EQ(labelled.status, 200) << labelled.body;
  const json::Value meta2 = *json::parse(p.doc()).value().find("meta");
  // The mark follows the latest change: the same application was chosen by a person above, and the
  // tool's new label turns that into set by cli.
  EXPECT_EQ(testing::json_at(meta2, {"targets", "marks", "web", "how"}).as_string(), "set");
  EXPECT_EQ(testing::json_at(meta2, {"targets", "marks", "web", "by"}).as_string(), "cli");

  // Taken after the two accepted changes. Every refused body below must leave both texts exactly
  // as they are now.
  const std::string doc = p.doc(), file = p.file();
  const struct {
    const char* body;
    int status;
    const char* error;
  } refused[] = {
      {R"({"app":"web","command":"dev","ref":null})", 400,
       "'dev' is not a command REZ runs — one of run, build, test, lint, typecheck, style"},
      {R"({"store":"file"})", 400, "nothing to change — "},
      {R"({"app":"web","colour":"red"})", 400, "the change is not one Rez reads: "},
      {R"({"app":"web","ref":{"cwd":"x"},"command":"lint"})", 400, "the change is not one Rez reads: "},
      // The body itself: an object, its worktree a text.
      {R"([1])", 422, "Failed to deserialize the JSON body into the target type: invalid type: sequence, expected struct PatchBody"},
      {R"("x")", 422, "Failed to deserialize the JSON body into the target type: invalid type: string \"x\", expected struct PatchBody"},
      {R"({"app":"web","worktree":7,"label":"x"})", 422,
       "Failed to deserialize the JSON body into the target type: worktree: invalid type: integer `7`, expected a string"},
      {R"({"app":"web","worktree":"a","worktree":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `worktree`"},
  };
  // The two statuses come from two stages. A 400 body is a proper object that patch_route refuses
  // later, as with the unknown key colour; a 422 body fails while it is being read into PatchBody,
  // before the route runs.
  for (const auto& c : refused) {
    auto r = p.as(W_targets_routes, "PATCH", "/api/projects/p1/targets", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << r.body;
    EXPECT_TRUE(error_of_targets_routes(r).starts_with(c.error)) << c.body << " → " << r.body;
    EXPECT_EQ(p.doc(), doc) << c.body;
    EXPECT_EQ(p.file(), file) << c.body;
  }
  // The change itself is readable, which matters because patch_route reads it first; so the 404
  // can only come from the project lookup.
  EXPECT_EQ(p.as(A, "PATCH", "/api/projects/ghost/targets", R"({"current":"x"})").status, 404);
  EXPECT_EQ(error_of_targets_routes(p.as(A, "GET", "/api/projects/p1/targets?app=api")),
            "no application 'api' in this project — it has web");
  auto one = p.as(A, "GET", "/api/projects/p1/targets?app=web");
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(testing::json_at(one.json(), {"apps"}).as_array().size(), 1u);

  // The whole file at once, then the candidates and the schema.
  auto put = p.as(A, "PUT", "/api/projects/p1/targets",
                  R"({"version":1,"apps":[{"id":"web","folder":"apps/web"},{"id":"api","folder":"apps/api"}]})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(testing::json_at(put.json(), {"targets", "apps"}).as_array().size(), 2u);
  // The log entry counts the applications in the new file, here web and api.
  EXPECT_EQ(testing::json_at(p.last_log(), {"args", "change"}).as_string(), ".rez/targets.json written whole: 2 applications");
  // This body has the right shape and fails on the id rule, so the refusal comes from the write
  // and not from the reader.
  auto bad_put = p.as(A, "PUT", "/api/projects/p1/targets", R"({"version":1,"apps":[{"id":"Web","folder":"."}]})");
  EXPECT_EQ(bad_put.status, 400);
  EXPECT_TRUE(error_of_targets_routes(bad_put).starts_with("apps[0].id 'Web' must be lowercase")) << bad_put.body;
  // An array fails as a PutBody and gives 422. The object without a version below is a valid
  // PutBody, because that record takes any keys, and gives 400 when it is read as a targets file.
  auto listed = p.as(A, "PUT", "/api/projects/p1/targets", R"([1,[]])");
  EXPECT_EQ(listed.status, 422);
  EXPECT_NE(listed.body.find("invalid type: sequence, expected struct PutBody"), std::string::npos) << listed.body;
  auto no_file = p.as(A, "PUT", "/api/projects/p1/targets", R"({"apps":[]})");
  EXPECT_EQ(no_file.status, 400);
  EXPECT_TRUE(error_of_targets_routes(no_file).starts_with(".rez/targets.json is not one Rez reads: missing field `version`")) << no_file.body;

  auto cand = p.as(A, "GET", "/api/projects/p1/targets/candidates?for=lint&app=api");
  ASSERT_EQ(cand.status, 200) << cand.body;
  // The folder apps/api was never created on disk. That is no error: the answer is a 200 with an
  // empty list.
  EXPECT_EQ(json::write(cand.json()), R"({"for":"lint","app":"api","folder":"apps/api","candidates":[],"limits":[]})");
  EXPECT_EQ(error_of_targets_routes(p.as(A, "GET", "/api/projects/p1/targets/candidates")),
            "name the command: ?for=<run|build|test|lint|typecheck|style>");
  // An unknown application is a 404 and the unknown command below a 400. candidates_route tells
  // them apart by how the message starts.
  EXPECT_EQ(p.as(A, "GET", "/api/projects/p1/targets/candidates?for=lint&app=nope").status, 404);
  EXPECT_EQ(p.as(A, "GET", "/api/projects/p1/targets/candidates?for=dev").status, 400);
  auto schema = p.as(A, "GET", "/api/targets/schema");
  ASSERT_EQ(schema.status, 200);
  EXPECT_EQ(testing::json_at(schema.json(), {"required"}).as_array().at(0).as_string(), "version");
}

// The schema is the model's document unchanged; a whole file is read as
// strictly as the schema describes it and written in its one form.
TEST(TargetsRoutes, TheSchemaAndAWholeFileAsWritten) {
  Plane_targets_routes p;
  auto schema = p.as(A, "GET", "/api/targets/schema");
  ASSERT_EQ(schema.status, 200) << schema.body;
  const json::Value doc = schema.json();
  EXPECT_EQ(testing::json_at(doc, {"$schema"}).as_string(), "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(testing::json_at(doc, {"title"}).as_string(), "Rez targets (.rez/targets.json)");
  EXPECT_EQ(json::write(testing::json_at(doc, {"required"})), R"(["version"])");
  // The schema allows no extra properties, and the unknown-field rows below hold the reader to the
  // same rule.
  EXPECT_EQ(json::write(testing::json_at(doc, {"additionalProperties"})), "false");
  EXPECT_EQ(json::write(doc), json::write(targets::schema()));

  // Nothing has been written in this fresh repository, so this is the text for a missing file, and
  // the comparisons below prove that no refused body creates one.
  const std::string before = p.file();
  // A command's form is recognised by its keys alone. The first two rows mix keys of two forms,
  // script with file and command with entry, so neither matches one.
  const std::string no_form = "data did not match any variant of untagged enum CommandRef";
  const struct {
    std::string body;
    std::string error;  // held in the refusal
  } refused[] = {
      {R"({"version":1,"apps":[{"id":"web","folder":".","commands":{"run":{"script":"package.json:.:run","file":"x"}}}]})",
       no_form},
      {R"({"version":1,"apps":[{"id":"web","folder":".","preview":{"command":{"command":"npm start","entry":"x"}}}]})",
       no_form},
      {R"({"version":1,"apps":[{"id":"web","folder":".","dir":"x"}]})", "unknown field `dir`"},
      {R"({"version":1,"apps":[{"id":"web","folder":".","scan":{"graph":[],"docs":[]}}]})", "unknown field `docs`"},
      {R"({"version":1,"schema":"x","apps":[]})", "unknown field `schema`, expected `version` or `apps`"},
      {R"({"version":2,"apps":[]})", "version 2 is not one this REZ reads"},
  };
  for (const auto& c : refused) {
    auto r = p.as(W_targets_routes, "PUT", "/api/projects/p1/targets", c.body);
    EXPECT_EQ(r.status, 400) << c.body << " → " << r.body;
    EXPECT_NE(error_of_targets_routes(r).find(c.error), std::string::npos) << c.body << " → " << r.body;
    EXPECT_EQ(p.file(), before) << c.body;
  }

  // Sent in an awkward shape on purpose: the keys are out of order, the commands come as test,
  // build, run, and label, deploy, scan and preview are present but empty.
  auto put = p.as(W_targets_routes, "PUT", "/api/projects/p1/targets",
                  R"({"version":1,"apps":[{"kind":"web","folder":"apps/web","id":"web","label":"",)"
                  R"("commands":{"test":{"command":"npm test","cwd":"apps/web"},"build":{"script":"package.json:apps/web:build"},)"
                  R"("run":{"file":"tools/dev.sh"}},"deploy":[],"scan":{"features":[],"graph":[],"components":[]},"preview":{}}]})");
  ASSERT_EQ(put.status, 200) << put.body;
  // The written form does not depend on what was sent. The id comes first, the commands are sorted
  // as build, run, test, and the empty members are gone.
  EXPECT_EQ(p.file(), R"({
  "version": 1,
  "apps": [
    {
      "id": "web",
      "folder": "apps/web",
      "kind": "web",
      "commands": {
        "build": {
          "script": "package.json:apps/web:build"
        },
        "run": {
          "file": "tools/dev.sh"
        },
        "test": {
          "command": "npm test",
          "cwd": "apps/web"
        }
      }
    }
  ]
}
)");

}

TEST(TargetsRoutes, AWholeFileIsNotWrittenThroughALinkedRezFolder) {
  Plane_targets_routes q;
  const fs::path elsewhere = q.code / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, q.repo / ".rez");
  // The body is valid, so the linked folder is the only reason left for a refusal.
  auto linked = q.as(W_targets_routes, "PUT", "/api/projects/p1/targets", R"({"version":1,"apps":[]})");
  EXPECT_EQ(linked.status, 400) << linked.body;
  EXPECT_EQ(error_of_targets_routes(linked), ".rez exists and is a symlink — refusing to write through it");
  EXPECT_FALSE(fs::exists(elsewhere / "targets.json"));
}

TEST(TargetsRoutes, ANewerFileAndTheOneTimeMove) {
  Plane_targets_routes p;
  fs::create_directories(p.repo / ".rez");
  // Written straight to disk, because the PUT route would refuse this version.
  testing::write_file(p.file_path(), R"({"version":2})");
  auto got = p.as(A, "GET", "/api/projects/p1/targets");
  // A file that cannot be used does not fail the read: the view is answered and carries the reason
  // in file.error.
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_TRUE(testing::json_at(got.json(), {"file", "error"}).as_string().ends_with(
      "version 2 is not one this REZ reads (it reads 1) — a newer REZ wrote it; update REZ, or set \"version\": 1 if "
      "you wrote it by hand"));
  const std::string doc = p.doc();
  auto patched = p.as(A, "PATCH", "/api/projects/p1/targets", R"({"app":"web","folder":"web"})");
  // A change is refused outright here, since writing would replace a file this program cannot
  // read; the bytes are checked below.
  EXPECT_EQ(patched.status, 400);
  EXPECT_TRUE(error_of_targets_routes(patched).ends_with("; nothing was changed")) << patched.body;
  EXPECT_EQ(p.file(), R"({"version":2})");

  // appDir moves over on the window's first read, once.
  Plane_targets_routes q;
  fs::create_directories(q.repo / "apps/api");
  // The old setting is an absolute path. After the move the current application is called api, the
  // last part of that path.
  auto set_dir = q.plane.call("POST", "/api/projects/p1/meta", R"({"appDir":")" + (q.repo / "apps/api").string() + R"("})");
  ASSERT_EQ(set_dir.status, 200) << set_dir.body;
  // The tool has to read before the window does. Once the window has read, the move is done and
  // this check would prove nothing.
  auto agent = q.as(A, "GET", "/api/projects/p1/targets");
  ASSERT_EQ(agent.status, 200);
  EXPECT_TRUE(testing::json_at(agent.json(), {"migrated"}).is_null()) << "a tool's read never migrates";
  auto first = q.as(W_targets_routes, "GET", "/api/projects/p1/targets");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(testing::json_at(first.json(), {"current"}).as_string(), "api");
  const json::Value meta = *json::parse(q.doc()).value().find("meta");
  EXPECT_EQ(testing::json_at(meta, {"targets", "current"}).as_string(), "api");
  EXPECT_EQ(testing::json_at(meta, {"targets", "marks", "current", "how"}).as_string(), "migrated");
  EXPECT_TRUE(testing::json_at(meta, {"targets", "migrated", "at"}).is_string());
  EXPECT_EQ(testing::json_at(q.last_log(), {"tool"}).as_string(), "targets_migrate");
  // The modification time shows what the text cannot: a second read that rewrote the same bytes
  // would leave the document equal but its time changed, down to the nanosecond field.
  struct stat before {};
  ASSERT_EQ(::stat(q.doc_path().c_str(), &before), 0);
  const std::string doc1 = q.doc();
  ASSERT_EQ(q.as(W_targets_routes, "GET", "/api/projects/p1/targets").status, 200);
  struct stat after {};
  ASSERT_EQ(::stat(q.doc_path().c_str(), &after), 0);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(q.doc(), doc1);
}

TEST(TargetsRoutes, AQueryParameterGivenTwiceIsRefusedBeforeAnyWork) {
  Plane_targets_routes p;
  const std::string doc = p.doc();
  // The second row repeats the same value, so it is the repetition that is refused and not a
  // conflict between values.
  const std::pair<const char*, const char*> cases[] = {
      {"/api/projects/p1/targets?app=a&app=b", "app"},
      {"/api/projects/p1/targets?worktree=x&worktree=x", "worktree"},
      {"/api/projects/p1/targets/candidates?for=run&for=build", "for"},
      {"/api/projects/p1/targets/candidates?for=run&app=x&app=y", "app"},
  };
  for (auto [target, field] : cases) {
    auto r = p.as(W_targets_routes, "GET", target);
    EXPECT_EQ(r.status, 400) << target;
    // The whole body is compared, so the answer is this plain sentence and not an error object.
    EXPECT_EQ(r.body, std::string("Failed to deserialize query string: duplicate field `") + field + "`") << target;
  }
  EXPECT_EQ(p.doc(), doc);
  // Only declared fields are held to the rule; a key the query does not know may come twice.
  EXPECT_EQ(p.as(W_targets_routes, "GET", "/api/projects/p1/targets?unrelated=1&unrelated=2").status, 200);
}

TEST(TargetsRoutes, AMemberOfAnApplicationNamesItWithItsEffectiveSources) {
  Plane_targets_routes p;
  const fs::path web = p.code / "web";
  fs::create_directories(web);
  ASSERT_EQ(testing::run_shell("git init -q '" + web.string() + "'").code, 0);
  auto made = p.plane.call("POST", "/api/projects",
                           R"({"id":"p2","title":"Web","projectType":"coding","folder":")" + web.string() + R"("})");
  ASSERT_EQ(made.status, 200) << made.body;
  // Puts p2 under p1. The edit below then switches the application on in p1, which is why p2's
  // view names p1.
  ASSERT_EQ(p.plane.call("PUT", "/api/projects/p2/parent", R"({"parentId":"p1"})").status, 200);
  // Goes to the project store directly instead of through a route. The callback has to return a
  // value, and an empty object serves.
  auto marked = project::edit(p.plane.root(), "p1", "test_application", [](project::Project& pr) -> Result<json::Value> {
    pr.meta.application = project::ApplicationMeta{};
    pr.meta.application->enabled = true;
    return json::Value(json::Object{});
  });
  ASSERT_TRUE(marked) << marked.error().message;

  auto got = p.as(A, "GET", "/api/projects/p2/targets");
  ASSERT_EQ(got.status, 200) << got.body;
  // Copied and not referenced, because the parsed answer is a temporary that ends with this
  // statement.
  const json::Value app = testing::json_at(got.json(), {"application"});
  EXPECT_EQ(testing::json_at(app, {"id"}).as_string(), "p1");
  const json::Array& sources = testing::json_at(app, {"sources"}).as_array();
  // Stops the test when the count is wrong, as the lines below index both entries.
  ASSERT_EQ(sources.size(), 2u) << json::write(app);
  EXPECT_EQ(testing::json_at(sources[0], {"projectId"}).as_string(), "p1");
  // The answer gives the resolved path, so the expected one is resolved too; a temporary folder
  // may itself be reached through a link.
  EXPECT_EQ(testing::json_at(sources[0], {"path"}).as_string(), fs::canonical(p.repo).string());
  EXPECT_EQ(testing::json_at(sources[0], {"git"}), json::Value(true));
  // The order is part of the answer: the application's own project comes first and the member
  // after it.
  EXPECT_EQ(testing::json_at(sources[1], {"projectId"}).as_string(), "p2");
  EXPECT_EQ(testing::json_at(sources[1], {"origin"}).as_string(), "project");
}

// The candidates come from the repository itself: a run script of the
// application's folder and a recipe of its justfile are two, a choice for
// the person; one alone is what the command runs, marked "detected".
TEST(TargetsRoutes, CandidatesFromTheRepositoryScriptsAndRecipes) {
  Plane_targets_routes p;
  testing::write_file(p.repo / "package.json", R"({"name":"root","private":true,"workspaces":["apps/*"]})");
  fs::create_directories(p.repo / "apps/api");
  testing::write_file(p.repo / "apps/api/package.json", R"({"name":"api","scripts":{"lint":"eslint .","build":"tsc -b"}})");
  // The justfile opens with a setting, which is not a recipe and must not be counted. The command
  // line under lint starts with a tab, as the body of a recipe has to be indented.
  testing::write_file(p.repo / "apps/api/justfile", "set shell := [\"bash\", \"-c\"]\nlint:\n\teslint .\n");
  // Declares the application under the id api, so that app=api in the requests below finds it.
  auto put = p.as(A, "PUT", "/api/projects/p1/targets", R"({"version":1,"apps":[{"id":"api","folder":"apps/api"}]})");
  ASSERT_EQ(put.status, 200) << put.body;

  auto lint = p.as(A, "GET", "/api/projects/p1/targets/candidates?for=lint&app=api");
  ASSERT_EQ(lint.status, 200) << lint.body;
  // Named so that the list below, a reference into it, stays valid.
  const json::Value lint_v = lint.json();
  const json::Array& list = testing::json_at(lint_v, {"candidates"}).as_array();
  ASSERT_EQ(list.size(), 2u) << lint.body;
  // The id is put together from source, folder and name: package.json, then apps/api, then lint.
  EXPECT_EQ(json::write(testing::json_at(list[0], {"ref"})), R"({"script":"package.json:apps/api:lint"})");
  EXPECT_EQ(testing::json_at(list[0], {"why"}).as_string(), "named 'lint' in apps/api/package.json");
  // A recipe is referred to by its file and entry and shown as the command a person would type,
  // just lint.
  EXPECT_EQ(json::write(list[1]), R"({"ref":{"file":"apps/api/justfile","entry":"lint"},"file":"apps/api/justfile",)"
                                  R"("folder":"apps/api","display":"just lint","why":"recipe 'lint' in apps/api/justfile",)"
                                  R"("confidence":0.8})");

  auto view = p.as(A, "GET", "/api/projects/p1/targets?app=api");
  ASSERT_EQ(view.status, 200) << view.body;
  const json::Value view_v = view.json();
  const json::Value& app = testing::json_at(view_v, {"apps"}).as_array().at(0);
  // Lint is found twice, as a script and as a recipe, so the count is 2 and the state is choose.
  // Build is only in package.json, so it is taken as detected.
  EXPECT_EQ(testing::json_at(app, {"commands", "lint", "candidateCount"}).as_uint(), 2u) << view.body;
  EXPECT_EQ(testing::json_at(app, {"commands", "lint", "from"}).as_string(), "choose") << view.body;
  EXPECT_EQ(testing::json_at(app, {"commands", "build", "from"}).as_string(), "detected") << view.body;
}

TEST(TargetsRoutes, TheSelectedSpaceOffersItsCommandsAsCandidates) {
  Plane_targets_routes p;
  auto& store = config::store_for(p.plane.root());
  auto w = config::load_workspace(store);
  ASSERT_TRUE(w) << w.error().message;
  // The space lists p1 as a member and offers a lint command for it. The id given here must be the
  // one selected a few lines below.
  w->spaces.push_back(*json::parse(
      R"({"id":"sp_0000abcd","name":"S","members":[{"projectId":"p1"}],"overrides":{"targets":{"lint":"npm run lint"}}})"));
  // The ui part is optional and may be absent in a fresh workspace, so it is created before the
  // selection is stored in it.
  if (!w->ui) w->ui.emplace();
  w->ui->selected_space_id = "sp_0000abcd";
  auto saved = links::save_workspace(store, *w);
  ASSERT_TRUE(saved) << saved.error().message;
  auto got = p.as(A, "GET", "/api/projects/p1/targets");
  ASSERT_EQ(got.status, 200) << got.body;
  const json::Value v = got.json();
  const json::Value& lint = testing::json_at(testing::json_at(v, {"apps"}).as_array().at(0), {"commands", "lint"});
  ASSERT_TRUE(testing::json_at(lint, {"candidates"}).is_array()) << json::write(lint);
  const json::Array& candidates = testing::json_at(lint, {"candidates"}).as_array();
  // The repository holds no scripts or recipes, so the space's offer is the only candidate.
  ASSERT_EQ(candidates.size(), 1u) << json::write(lint);
  // The offer ranks below what the repository itself declares: its confidence is 0.4, against 0.8
  // for a justfile recipe.
  EXPECT_EQ(json::write(candidates[0]),
            R"({"ref":{"command":"npm run lint"},"file":"this workspace","folder":".","display":"npm run lint","why":"offered by this workspace","confidence":0.4,"guarded":false})");
}

TEST(TargetsRoutes, ConcurrentClientsEachAddTheirOwnApplication) {
  Plane_targets_routes p;
  std::atomic<bool> done{false};
  std::atomic<int> unreadable{0};
  // Runs beside the writers and reads both files again and again. A parse that fails means it
  // caught a half-written file. The targets file is tested for first, because it appears only with
  // the first change.
  std::thread reader([&] {
    while (!done) {
      if (fs::exists(p.file_path()) && !json::parse(testing::read_file(p.file_path()))) ++unreadable;
      if (!json::parse(p.doc())) ++unreadable;
    }
  });
  std::vector<std::thread> clients;
  std::atomic<int> failed{0};
  // The loop variable is captured by value, since it moves on while the thread runs. Even numbers
  // act as the window and odd ones as the tool, so both kinds of caller write at once.
  for (int i = 0; i < 10; ++i)
    clients.emplace_back([&, i] {
      const std::string id = "app" + std::to_string(i);
      auto r = p.as(i % 2 ? A : W_targets_routes, "PATCH", "/api/projects/p1/targets",
                    R"({"app":")" + id + R"(","folder":"apps/)" + id + R"("})");
      if (r.status != 200) ++failed;
    });
  for (auto& c : clients) c.join();
  // Set only after all the clients have finished, so the reader overlaps every write. The reader
  // is then joined before its count is looked at.
  done = true;
  reader.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(unreadable, 0) << "a reader always sees a whole file";
  const json::Value file = json::parse(p.file()).value();
  const json::Value meta = *json::parse(p.doc()).value().find("meta");
  // A lost update would show here. If two requests both read three applications and each wrote
  // four, one addition would vanish and the total would fall short of 10.
  EXPECT_EQ(testing::json_at(file, {"apps"}).as_array().size(), 10u);
  for (int i = 0; i < 10; ++i) {
    const std::string id = "app" + std::to_string(i);
    bool present = false;
    for (const auto& a : testing::json_at(file, {"apps"}).as_array()) present = present || a.find("id")->as_string() == id;
    EXPECT_TRUE(present) << id;
    // The mark sits in the project's document and the application in the targets file, so each
    // change has to survive in both places.
    EXPECT_TRUE(testing::json_at(meta, {"targets", "marks"}).find(id)) << id;
  }
}

}  // namespace
}  // namespace rez

// The targets' writes (one change, the whole file, the one-time move), the
// view's command entries and the commands as run scripts, over real project
// folders with a real git repository.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/env/env.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "project/changelog/changelog.hpp"
#include "project/locks/locks.hpp"
#include "project/project_store/project.hpp"
#include "project/targets/change.hpp"
#include "project/targets/commands.hpp"
#include "project/targets/view.hpp"

namespace rez::targets {
namespace {

namespace fs = std::filesystem;

struct Fixture {
  testing::TempDir t;
  fs::path repo;
  Fixture() {
    rez::env::set_process("REZ_STORE_FORMAT", "1");
    repo = t / "code/repo";
    fs::create_directories(repo);
    EXPECT_EQ(testing::run_shell("git init -q '" + repo.string() + "'").code, 0);
    project::Project p;
    p.meta.id = "p";
    p.meta.title = "";
    p.meta.repo = repo.string();
    EXPECT_TRUE(project::save(t.path(), p));
  }
  ~Fixture() { rez::env::unset_process("REZ_STORE_FORMAT"); }
  const fs::path& root() const { return t.path(); }
  resolve::Root checkout() const { return {repo, "repository"}; }
  std::string doc() const { return testing::read_file(t / "p/project.json"); }
  std::string file() const { return fs::exists(repo / ".rez/targets.json") ? testing::read_file(repo / ".rez/targets.json") : "<none>"; }
  project::Meta meta() const { return project::get(root(), "p").value().meta; }
  Local local() const { return meta().targets.value_or(Local{}); }
  Result<SetResult> set(const std::string& body) const {
    auto patch = json::read<Patch>(body);
    EXPECT_TRUE(patch) << body << ": " << patch.error().detail();
    return targets::set(root(), "p", checkout(), *patch);
  }
  std::vector<std::string> log_tools() const {
    std::vector<std::string> out;
    for (const auto& e : changelog::read_all(root(), "p").value()) out.push_back(e.find("tool")->as_string());
    return out;
  }
};

TEST(TargetsSet, ChangesInBothStoresWithMarksAndLog) {
  Fixture f;
  auto added = f.set(R"({"app":"web","folder":"./apps/web/"})");
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(added->changes, std::vector<std::string>{"added application 'web' in apps/web (file)"});
  EXPECT_EQ(added->wrote, f.repo / ".rez/targets.json");
  EXPECT_EQ(f.file(), "{\n  \"version\": 1,\n  \"apps\": [\n    {\n      \"id\": \"web\",\n      \"folder\": \"apps/web\"\n    }\n  ]\n}\n");
  EXPECT_EQ(f.local().marks.at("web").how, "set") << "no window acts in a test, so the actor is not the person";

  auto edits = f.set(R"({"app":"web","label":" Web ","kind":"web","command":"lint","ref":{"script":"package.json:apps/web:lint"},
                        "previewUrl":"http://localhost:5173","scan":{"graph":["./src/","src","lib"]}})");
  ASSERT_TRUE(edits) << edits.error().message;
  EXPECT_EQ(edits->changes, (std::vector<std::string>{"'web' is labelled 'Web'", "'web' is of kind web",
                                                      "'web' lint runs package.json:apps/web:lint (script)",
                                                      "'web' previews at http://localhost:5173",
                                                      "'web' graph reads src, lib"}));
  EXPECT_TRUE(f.local().marks.contains("web.lint"));
  auto cleared = f.set(R"({"app":"web","command":"lint","ref":null,"kind":""})");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->changes, (std::vector<std::string>{"'web' has no kind any more", "'web' lint cleared"}));

  // This machine's part: an override of the file's application has no folder.
  auto own = f.set(R"({"app":"web","store":"project","label":"Mine","current":"web","card":"later"})");
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_FALSE(own->wrote);
  EXPECT_EQ(f.local().apps.at(0).folder, "");
  EXPECT_EQ(f.local().current, "web");
  EXPECT_EQ(f.local().marks.at("_card").how, "later");
  EXPECT_EQ(own->changes.back(), "the targets card was put off (not asked again)");

  // A store given as null is the file, as a missing one is.
  auto relabelled = f.set(R"({"app":"web","label":"Web","store":null})");
  ASSERT_TRUE(relabelled) << relabelled.error().message;
  EXPECT_TRUE(relabelled->wrote);

  auto removed = f.set(R"({"app":"web","remove":true})");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->changes, std::vector<std::string>{"removed application 'web' (file)"});
  EXPECT_TRUE(f.local().marks.contains("web")) << "marks stay";
  const auto log = changelog::read_all(f.root(), "p").value();
  ASSERT_FALSE(log.empty());
  const json::Value& last = log.back();
  EXPECT_EQ(last.find("tool")->as_string(), "target_set");
  EXPECT_EQ(json::write(*last.find("args")),
            R"x({"change":"removed application 'web' (file)","by":"unknown","store":"file"})x");
  std::size_t sentences = added->changes.size() + edits->changes.size() + cleared->changes.size() +
                          own->changes.size() + relabelled->changes.size() + removed->changes.size();
  EXPECT_EQ(log.size(), sentences) << "one entry per sentence";
}

TEST(TargetsSet, RefusalsLeaveBothStoresByteForByte) {
  Fixture f;
  ASSERT_TRUE(f.set(R"({"app":"web","folder":"apps/web"})"));
  const std::string doc = f.doc(), file = f.file();
  const struct {
    const char* body;
    const char* refusal;
  } cases[] = {
      {R"({"store":"team","app":"web","label":"x"})",
       "store 'team' is not one of file (.rez/targets.json, shared with the team) or project (this machine only)"},
      {R"({"store":null})", "nothing to change — "},
      {R"({"store":"file"})", "nothing to change — name an app with folder, label, kind, command and ref, preview, "
                              "deploy or scan, or choose current"},
      {R"({"app":"web"})", "nothing to change — "},
      {R"({"card":"maybe"})", "card 'maybe' is not one of confirmed (the proposal was taken) or later"},
      {R"({"app":"web","command":"lint"})", "command and ref go together: "},
      {R"({"app":"web","command":"dev","ref":null})",
       "'dev' is not a command REZ runs — one of run, build, test, lint, typecheck, style"},
      {R"({"label":"x"})", "name the application (app), for example menu"},
      {R"({"app":"Web","label":"x"})", "app 'Web' must be lowercase letters"},
      {R"({"app":"api","label":"x"})", "'api' is a new application: give its folder (relative to the repository, '.' for the root)"},
      {R"({"app":"api","remove":true})", "there is no application 'api' in .rez/targets.json to remove"},
      {R"({"app":"api","remove":true,"store":"project"})", "there is no application 'api' in this machine's part to remove"},
      {R"({"app":"web","folder":"../up"})", "app 'web'.folder '../up' leaves the repository (..)"},
      {R"({"app":"web","folder":"apps/a:b"})", "has a ':', which a run-script id cannot carry"},
      {R"({"app":"web","previewUrl":"ftp://x"})", "app 'web'.preview.url 'ftp://x' must start with http:// or https://"},
      {R"({"app":"web","deploy":["prod"]})",
       "'prod' is not one of this project's deploy targets (it has none yet) — add it in Ship ▸ Deployments first"},
      {R"({"current":"nope"})", "there is no application 'nope' to make current — add it first (app, folder)"},
      {R"({"app":"web","command":"lint","ref":{"script":"lint"}})", "app 'web'.commands.lint: 'lint' is not a run-script id"},
  };
  for (const auto& c : cases) {
    auto r = f.set(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_NE(r.error().message.find(c.refusal), std::string::npos) << c.body << " → " << r.error().message;
    EXPECT_EQ(f.doc(), doc) << c.body;
    EXPECT_EQ(f.file(), file) << c.body;
  }

  // A broken file refuses changes of the file, not this machine's choices.
  testing::write_file(f.repo / ".rez/targets.json", R"({"version":2})");
  auto blocked = f.set(R"({"app":"web","label":"x"})");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message.ends_with("if you wrote it by hand; nothing was changed")) << blocked.error().message;
  EXPECT_TRUE(f.set(R"({"card":"confirmed"})"));

  // .rez as a link: refused before anything is written.
  fs::remove_all(f.repo / ".rez");
  fs::create_directories(f.t / "elsewhere");
  fs::create_directory_symlink(f.t / "elsewhere", f.repo / ".rez");
  const std::string doc2 = f.doc();
  auto linked = f.set(R"({"app":"api","folder":"api"})");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, ".rez exists and is a symlink — refusing to write through it");
  EXPECT_EQ(f.doc(), doc2);
  EXPECT_TRUE(fs::is_empty(f.t / "elsewhere"));
}

TEST(TargetsSet, ATakenLockRefusesInsteadOfWritingUnlocked) {
  Fixture f;
  const std::string doc = f.doc();
  auto prev = locks::set_wait_limit(std::chrono::milliseconds(50));
  Result<SetResult> blocked = fail("not run");
  Result<fs::path> whole = fail("not run");
  {
    auto held = locks::write_lock_waiting(f.root(), "p", "project");
    ASSERT_FALSE(held.refused());
    std::thread other([&] {
      blocked = f.set(R"({"app":"web","folder":"web"})");
      whole = write_whole(f.root(), "p", f.repo, TargetsFile{});
    });
    other.join();
  }
  locks::set_wait_limit(prev);
  ASSERT_FALSE(blocked);
  ASSERT_FALSE(whole);
  EXPECT_EQ(f.doc(), doc);
  EXPECT_EQ(f.file(), "<none>");
}

TEST(TargetsWriteWhole, WritesMarksAndConfirms) {
  Fixture f;
  TargetsFile file;
  file.apps.push_back(App{"web", "", "apps/web"});
  file.apps.push_back(App{"api", "", "apps/api"});
  auto wrote = write_whole(f.root(), "p", f.repo, file);
  ASSERT_TRUE(wrote) << wrote.error().message;
  EXPECT_EQ(load_file(f.repo).targets, file);
  const Local l = f.local();
  EXPECT_TRUE(l.marks.contains("web") && l.marks.contains("api"));
  EXPECT_EQ(l.marks.at("_card").how, "confirmed");
  const auto log = changelog::read_all(f.root(), "p").value();
  EXPECT_EQ(json::write(*log.back().find("args")),
            R"({"change":".rez/targets.json written whole: 2 applications","by":"unknown","store":"file"})");
}

TEST(TargetsMigrate, AppDirBecomesTheCurrentApplicationOnce) {
  Fixture f;
  fs::create_directories(f.repo / "apps/api");
  testing::write_file(f.repo / ".rez/pipeline.yaml", "steps: []\n");
  ASSERT_TRUE(targets::save(f.repo, TargetsFile{1, {App{"api", "", "apps/other"}}}));
  ASSERT_TRUE(project::edit(f.root(), "p", "meta_update", [&](project::Project& p) -> Result<json::Value> {
    p.meta.app_dir = (f.repo / "apps/api").string();
    return json::Value();
  }));
  auto first = migrate(f.root(), "p");
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0], "appDir " + (f.repo / "apps/api").string() +
                             " became the current application 'api-2' (apps/api); appDir itself stays, as the preview "
                             "still reads it");
  EXPECT_EQ((*first)[1], "the pipeline's lines in .rez/pipeline.yaml stay as written, marked hand-written");
  const Local l = f.local();
  EXPECT_EQ(l.current, "api-2") << "the derived id is taken by the file";
  EXPECT_EQ(l.marks.at("current").how, "migrated");
  EXPECT_EQ(l.marks.at("current").by, "migration");
  EXPECT_EQ(l.hand_written, std::vector<std::string>{".rez/pipeline.yaml"});
  ASSERT_TRUE(l.migrated);
  EXPECT_EQ(l.migrated->changes, *first);
  EXPECT_EQ(f.meta().app_dir, (f.repo / "apps/api").string()) << "appDir stays";
  const std::string doc = f.doc();
  const auto entries = changelog::read_all(f.root(), "p").value().size();
  auto second = migrate(f.root(), "p");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->empty());
  EXPECT_EQ(f.doc(), doc);
  EXPECT_EQ(changelog::read_all(f.root(), "p").value().size(), entries);
}

TEST(TargetsMigrate, RootOutsideAndNoRepository) {
  const struct {
    std::string app_dir;
    std::string sentence;
  } cases[] = {{"REPO", " is the repository's root, which is already the project's application"},
               {"/elsewhere", " is outside the repository, so it stays the preview's folder"}};
  for (const auto& c : cases) {
    Fixture f;
    const std::string dir = c.app_dir == "REPO" ? f.repo.string() : c.app_dir;
    ASSERT_TRUE(project::edit(f.root(), "p", "x", [&](project::Project& p) -> Result<json::Value> {
      p.meta.app_dir = dir;
      return json::Value();
    }));
    auto m = migrate(f.root(), "p");
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), 1u);
    EXPECT_EQ((*m)[0].substr(0, 7 + dir.size()), "appDir " + dir);
    EXPECT_NE((*m)[0].find(c.sentence), std::string::npos) << (*m)[0];
    EXPECT_FALSE(f.local().current);
  }
  Fixture f;
  ASSERT_TRUE(project::edit(f.root(), "p", "x", [&](project::Project& p) -> Result<json::Value> {
    p.meta.repo.reset();
    return json::Value();
  }));
  const std::string doc = f.doc();
  EXPECT_TRUE(migrate(f.root(), "p").value().empty());
  EXPECT_EQ(f.doc(), doc) << "without a repository nothing is saved";
}

TEST(TargetsView, CommandEntriesAndTheDocument) {
  Fixture f;
  testing::write_file(f.repo / "tools/run.sh", "#!/bin/sh\n");
  testing::write_file(f.repo / "tools/Makefile", "deploy:\n\ttrue\n");
  App web{"web", "", "apps/web"};
  web.commands["test"] = FileRef{"tools/Makefile", std::string("deploy")};
  web.commands["typecheck"] = FileRef{"tools/run.sh", std::string("deploy")};
  web.commands["lint"] = ScriptRef{"package.json:apps/web:lint"};
  web.commands["build"] = TypedRef{"npm run build", std::nullopt};
  web.commands["run"] = FileRef{"tools/gone.sh", std::nullopt};
  ASSERT_TRUE(targets::save(f.repo, TargetsFile{1, {web}}));
  const auto t = resolve::resolve_targets(f.meta(), f.checkout());
  const json::Value v = view(t, Local{}, std::nullopt);
  const json::Value& cmds = *v.find("apps")->as_array().at(0).find("commands");
  const json::Value& test = *cmds.find("test");
  EXPECT_EQ(test.find("cwd")->as_string(), "tools");
  EXPECT_TRUE(test.find("guarded")->as_bool()) << "the entry decides, not the file";
  EXPECT_EQ(test.find("words")->as_string(), "tools/Makefile › deploy");
  EXPECT_EQ(test.find("from")->as_string(), "file");
  EXPECT_TRUE(test.find("problem")->is_null());
  EXPECT_EQ(cmds.find("lint")->find("problem")->as_string(),
            "package.json:apps/web:lint is not in the repository any more (renamed or removed) — choose again");
  EXPECT_EQ(cmds.find("build")->find("cwd")->as_string(), "apps/web");
  EXPECT_EQ(cmds.find("run")->find("problem")->as_string(), "tools/gone.sh is not in the repository — choose again");
  EXPECT_EQ(cmds.find("typecheck")->find("problem")->as_string(),
            "REZ does not know how to run 'deploy' of tools/run.sh — type the command instead");
  EXPECT_EQ(cmds.find("style")->find("from")->as_string(), "none");
  EXPECT_EQ(cmds.find("style")->find("problem")->as_string(),
            "no style command found in apps/web — choose a file or type a command");
  EXPECT_TRUE(v.find("confirmed")->as_bool());
  EXPECT_TRUE(v.find("card")->is_null());

  // Offered command lines reach only the open entries.
  json::Value offered = v;
  add_offered(offered, Offered{{{"lint", "eslint ."}, {"build", "make"}, {"style", "prettier -c ."}}, "this workspace"});
  const json::Value& oc = *offered.find("apps")->as_array().at(0).find("commands");
  EXPECT_EQ(oc.find("style")->find("candidateCount")->as_uint(), 1u);
  EXPECT_EQ(oc.find("style")->find("candidates")->as_array().at(0).find("why")->as_string(), "offered by this workspace");
  EXPECT_EQ(oc.find("build")->find("candidateCount")->as_uint(), 0u) << "a defined command takes no offer";

  EXPECT_EQ(detect_for_command(t, "dev", std::nullopt).error().message,
            "'dev' is not a command REZ runs — one of run, build, test, lint, typecheck, style");
  EXPECT_EQ(detect_for_command(t, "lint", "api").error().message, "no application 'api' in this project — it has web");
}

TEST(TargetsCommands, ChecksFindTheCurrentApplicationsCommands) {
  Fixture f;
  App root{"site", "", "."};
  root.commands["typecheck"] = TypedRef{"tsc --noEmit", std::nullopt};
  root.commands["lint"] = FileRef{"tools/Makefile", std::string("lint")};
  root.commands["build"] = FileRef{"tools/Makefile.am", std::string("all")};
  testing::write_file(f.repo / "tools/Makefile", "lint:\n\ttrue\n");
  testing::write_file(f.repo / "tools/Makefile.am", "");
  App web{"web", "", "apps/web"};
  ASSERT_TRUE(targets::save(f.repo, TargetsFile{1, {root, web}}));
  ASSERT_TRUE(f.set(R"({"current":"site"})"));
  const auto t = resolve::resolve_targets(f.meta(), f.checkout());
  for (const char* word : {"tsc", "type-check", "check-types", "typecheck"}) {
    auto s = check_script(t, word);
    ASSERT_TRUE(s) << word;
    EXPECT_EQ(s->script.id, "target:site:typecheck");
    EXPECT_EQ(s->script.display, "tsc --noEmit");
    EXPECT_EQ(s->how, "set");
  }
  // A file's recipe runs through its runner in the file's own folder.
  auto lint = check_script(t, "lint");
  ASSERT_TRUE(lint);
  EXPECT_EQ(lint->script.argv, (std::vector<std::string>{"make", "-f", "Makefile", "lint"}));
  EXPECT_EQ(lint->script.cwd, (f.repo / "tools").string());
  EXPECT_EQ(lint->script.display, "tools/Makefile › lint");
  auto build = check_script(t, "build");
  ASSERT_TRUE(build);
  EXPECT_EQ(build->script.unavailable, "REZ does not know how to run 'all' of tools/Makefile.am — type the command instead");
  EXPECT_FALSE(check_script(t, "Test"));
  auto test = check_script(t, "test");
  ASSERT_TRUE(test);
  EXPECT_EQ(test->script.unavailable,
            "The repository's root has no test command in . — choose a file or type one on the chip");
  EXPECT_EQ(command_kind("dev"), "run");

  run_scripts::RunScript a, b;
  a.cwd = (f.repo / "apps/web/src").string();
  b.cwd = (f.repo / "lib").string();
  auto mine = scripts_of_current_app(t, {a, b});
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u) << "a script in apps/web belongs to web, not to the root";
  EXPECT_EQ(mine->at(0).cwd, b.cwd);
}

}  // namespace
}  // namespace rez::targets

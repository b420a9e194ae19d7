/*
 * Runs the project route steps directly, with no server, against real folders, stored records and
 * git work trees in a temporary directory. Projects are written through project::save and read
 * back by the step under test, so the store's id rule and error sentences are part of what is
 * compared. Several tests are tables: a row gives the input and the expected value or refusal, and
 * a loop runs the rows. The fixture must set up the projects root and the data home before a test
 * stores anything, and the git cases need a git command on the path.
 */
#include "project/project_store/handler_steps.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "project/changelog/changelog.hpp"
#include "project/project_store/new_record.hpp"
#include "project/project_store/project.hpp"

namespace rez::api {
namespace {

namespace fs = std::filesystem;

// A projects root with projects stored through the store, and real git
// work trees and plain folders beside it.
class Steps : public ::testing::Test {
 protected:
  // The projects root has to exist because no step makes it. The settings functions folder
  // resolves under XDG_DATA_HOME, so without the override the settings case would create it in the
  // data home of whoever runs the tests.
  void SetUp() override {
    root_ = tmp_ / "projects";
    fs::create_directories(root_);
    data_.emplace("XDG_DATA_HOME", (tmp_ / "data").string());
  }
  // Stores a project whose title equals its id. A failed ASSERT_TRUE leaves only this helper, not
  // the calling test, so after a failed save the test carries on and later lookups fail as well.
  void add(std::string id, std::optional<std::string> repo = std::nullopt,
           std::optional<std::string> working_dir = std::nullopt) {
    project::Project p = project::new_record(id, id, std::nullopt);
    p.meta.repo = std::move(repo);
    p.meta.working_dir = std::move(working_dir);
    ASSERT_TRUE(project::save(root_, p));
  }
  // The canonical path is returned because the tests compare paths for equality, and a temporary
  // directory reached through a symlink would otherwise differ in spelling. EXPECT_EQ is used
  // since ASSERT macros cannot appear in a function that returns a value.
  fs::path git_tree(const std::string& name) {
    const fs::path d = tmp_ / name;
    fs::create_directories(d);
    EXPECT_EQ(testing::run_shell("git init -q '" + d.string() + "'").code, 0);
    return fs::canonical(d);
  }
  // Missing parents are made too, so a nested name such as "app/web" puts a folder without its own
  // .git inside a tree made earlier.
  fs::path plain(const std::string& name) {
    const fs::path d = tmp_ / name;
    fs::create_directories(d);
    return fs::canonical(d);
  }

  testing::TempDir tmp_;
  fs::path root_;
  // Empty until SetUp because its value is built from tmp_. Being declared after tmp_, it is
  // destroyed first.
  std::optional<testing::ScopedEnv> data_;
};

TEST_F(Steps, LookupsAndTheirFailures) {
  add("p1");
  // The reserved ids stand for their owners without any folder.
  for (auto lookup : {&find_project, &project_or_error}) {
    auto s = lookup(root_, "__settings__");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->meta.id, "__settings__");
    EXPECT_EQ(s->meta.title, "Settings");
    EXPECT_EQ(s->meta.project_type, std::optional<std::string>("coding"));
    auto g = lookup(root_, "__global__");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->meta.title, "Global");
    EXPECT_FALSE(fs::exists(root_ / "__settings__"));
  }
  // The git handlers' lookup reads every id.
  EXPECT_FALSE(load_project(root_, "__settings__"));
  for (auto lookup : {&find_project, &load_project, &project_or_error}) {
    auto p = lookup(root_, "p1");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->meta.id, "p1");
    // A project that is not there answers 404 with the store's own sentence.
    auto missing = lookup(root_, "nope");
    ASSERT_FALSE(missing);
    // The status is picked from the words of the error text, so a store sentence that lost its "no
    // such" wording would turn this into 400; the message is printed to show that.
    EXPECT_EQ(missing.error().status, 404u) << missing.error().message;
    // An id the rule refuses is 400 with the rule's sentence.
    auto bad = lookup(root_, "Bad Id");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().status, 400u);
    EXPECT_EQ(bad.error().message, "project id 'Bad Id' may only contain lowercase letters, digits, '-' and '_'");
  }
  // A project document that does not parse: the read's sentence, 400.
  testing::write_file(root_ / "broken" / "project.json", "{");
  auto broken = find_project(root_, "broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().status, 400u);
  // The sentence goes on with the path and the parser's own error, so just its beginning is
  // compared. It holds none of the phrases that mean 404, which is why the status above is 400.
  EXPECT_TRUE(broken.error().message.starts_with("parse ")) << broken.error().message;
}

TEST_F(Steps, WorkdirOfEachKindOfProject) {
  const fs::path repo = git_tree("repo");
  const fs::path folder = plain("folder");
  const fs::path work = plain("work");
  add("git", repo.string());
  add("plain-repo", folder.string());  // a repository path without .git
  add("relative", "code/app");
  add("wd", std::nullopt, work.string());
  add("own");  // its own folder holds project.json
  // A row with a folder expects success and its status is ignored; a row without one expects a
  // refusal with that status. An empty sentence leaves the message unchecked, as for "nope".
  struct Case {
    std::optional<std::string_view> id;
    bool create;
    std::optional<fs::path> folder;
    unsigned status;
    std::string sentence;
  } cases[] = {
      {std::nullopt, false, root_, 0, ""},
      {"  ", false, root_, 0, ""},
      {"git", false, repo, 0, ""},
      {" git ", false, repo, 0, ""},
      {"plain-repo", false, folder, 0, ""},
      {"relative", false, std::nullopt, 400, "the repository path must be absolute, not 'code/app'"},
      {"relative", true, root_ / "relative", 0, ""},
      {"wd", false, work, 0, ""},
      {"own", false, root_ / "own", 0, ""},
      {"nope", false, std::nullopt, 404, ""},
  };
  // The "relative" project shows what create changes: without it the unusable repository path ends
  // the search with 400; with it the path is passed over, no working folder is set, and the
  // project's own folder, already there from the save, is the answer.
  for (const auto& c : cases) {
    auto got = project_workdir(root_, c.id, c.create);
    const std::string what(c.id.value_or("(none)"));
    if (c.folder) {
      ASSERT_TRUE(got) << what << ": " << got.error().message;
      EXPECT_EQ(*got, *c.folder) << what;
      continue;
    }
    ASSERT_FALSE(got) << what;
    EXPECT_EQ(got.error().status, c.status) << what;
    if (!c.sentence.empty()) EXPECT_EQ(got.error().message, c.sentence);
  }
  // The settings folder is the data home's, made on the way.
  auto settings = project_workdir(root_, "__settings__", false);
  ASSERT_TRUE(settings);
  EXPECT_EQ(*settings, tmp_ / "data" / "rez-zevireru" / "functions");
  EXPECT_TRUE(fs::is_directory(*settings));
}

// A project kept where its own folder need not be (the machine's
// database): the folder is made only when asked, only under a projects
// root that is there, and only for an id that passes its check.
TEST_F(Steps, WorkdirMakesTheOwnFolderOnlyWhenAskedAndOnlyUnderTheRoot) {
  // Built by hand and not saved: a project stored through add would already have its own folder,
  // and the 404 and the folder's creation could not be seen.
  project::Meta m;
  m.id = "bare";
  auto refused = project_workdir_of(root_, m, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 404u);
  EXPECT_EQ(refused.error().message,
            "project 'bare' has no directory on disk yet and no repository path, so there is nowhere for an agent "
            "to work. Set one: POST /api/projects/bare/meta {\"repo\":\"/absolute/path/to/a/git/work/tree\"}, or "
            "the Git tab in the window.");
  EXPECT_FALSE(fs::exists(root_ / "bare"));
  auto made = project_workdir_of(root_, m, true);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(*made, root_ / "bare");
  EXPECT_TRUE(fs::is_directory(root_ / "bare"));
  // A repository that cannot be used is passed over when asked to make one.
  m.id = "norepo";
  m.repo = "relative/path";
  auto past = project_workdir_of(root_, m, true);
  ASSERT_TRUE(past) << past.error().message;
  EXPECT_EQ(*past, root_ / "norepo");
  // A projects root that is not there is not made.
  const fs::path gone = tmp_ / "gone-root";
  // With the repository cleared and "norepo" still a valid id, the missing projects root is the
  // one thing left that can fail, which gives 500 rather than 400.
  m.repo.reset();
  auto no_root = project_workdir_of(gone, m, true);
  ASSERT_FALSE(no_root);
  EXPECT_EQ(no_root.error().status, 500u);
  EXPECT_TRUE(no_root.error().message.starts_with(
      "could not create a working directory for this project's agent seat: "))
      << no_root.error().message;
  EXPECT_FALSE(fs::exists(gone));
  // Nor is anything made for an id the rule refuses.
  for (const char* id : {"../outside", "a/b", ""}) {
    // Joined to the root unchecked, "../outside" would land beside the projects root, "a/b" two
    // levels below it, and "" on the root itself. The id check has to come before any folder is
    // made, as the two checks after the loop confirm.
    m.id = id;
    auto escape = project_workdir_of(root_, m, true);
    ASSERT_FALSE(escape) << id;
    EXPECT_EQ(escape.error().status, 400u) << id;
  }
  EXPECT_FALSE(fs::exists(tmp_ / "outside"));
  EXPECT_FALSE(fs::exists(root_ / "a"));
}

TEST_F(Steps, CheckAndSetAFolder) {
  const fs::path repo = git_tree("app");
  // Lies inside the git tree but has no .git of its own. The table of settings below uses it as a
  // folder within the repository.
  const fs::path web = plain("app/web");
  const fs::path loose = plain("loose");
  testing::write_file(tmp_ / "file.txt", "x");
  // No value in plain means a refusal is expected and message is compared; otherwise plain is the
  // expected answer, true for a folder without .git.
  struct Check {
    std::string text;
    std::optional<bool> plain;
    std::string message;
  } checks[] = {
      {"   ", std::nullopt, "Choose the folder the project's files are in."},
      {"some/where", std::nullopt, "the folder must be an absolute path, not 'some/where'"},
      {(tmp_ / "missing").string(), std::nullopt, "there is no directory at " + (tmp_ / "missing").string()},
      {(tmp_ / "file.txt").string(), std::nullopt, "there is no directory at " + (tmp_ / "file.txt").string()},
      {" " + loose.string() + " ", true, ""},
      {repo.string(), false, ""},
  };
  for (const auto& c : checks) {
    auto got = check_project_folder(c.text);
    if (c.plain) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message;
      EXPECT_EQ(*got, *c.plain) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message, c.message);
    }
  }
  // The working_dir field is the value before the call; the two *_after fields are what must be
  // left. The plain flag is handed over as the caller's finding, so the third row can name
  // "app/web" as a repository although it holds no .git.
  struct Set {
    std::optional<std::string> working_dir;
    std::string folder;
    bool plain;
    std::optional<std::string> repo_after, working_dir_after;
  } sets[] = {
      {repo.string(), repo.string(), false, repo.string(), repo.string()},
      {web.string(), repo.string(), false, repo.string(), web.string()},
      {repo.string(), web.string(), false, web.string(), std::nullopt},
      {"/elsewhere", repo.string(), false, repo.string(), std::nullopt},
      {"/elsewhere", " " + loose.string(), true, std::nullopt, loose.string()},
  };
  for (const auto& c : sets) {
    // Starting from an old repository shows that it is replaced or cleared in every row. When the
    // repository becomes "app", a working folder "app/web" stays because it lies inside; when it
    // becomes "app/web", a working folder "app" is dropped because the parent is not inside the
    // child.
    project::Meta m;
    m.repo = "/old/repo";
    m.working_dir = c.working_dir;
    set_project_folder(m, c.folder, c.plain);
    EXPECT_EQ(m.repo, c.repo_after) << c.folder;
    EXPECT_EQ(m.working_dir, c.working_dir_after) << c.folder;
  }
}

TEST_F(Steps, AChangeIsJournalledAfterItAndAFailedEntryIsAnswered) {
  add("p1");
  auto ok = record_change(root_, "p1", "repo_create", json::Value(json::Object{{"path", "a.txt"}}));
  ASSERT_TRUE(ok) << ok.error().message;
  auto last = changelog::tail(root_, "p1", 1);
  ASSERT_TRUE(last);
  // Must stop the test on a wrong count, since the next lines index the first entry.
  ASSERT_EQ(last->size(), 1u);
  // find gives a pointer that is null for an absent key, so an empty Value stands in and a missing
  // "tool" shows as a mismatch instead of a null dereference.
  EXPECT_EQ(json::write((*last)[0].find("tool") ? *(*last)[0].find("tool") : json::Value()), R"("repo_create")");
  EXPECT_EQ(json::write((*last)[0].find("args") ? *(*last)[0].find("args") : json::Value()), R"({"path":"a.txt"})");
  // A journal that refuses is the answer, by its text.
  auto failed = record_change(root_, "Bad Id", "repo_create", json::Value(json::Object{}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 400u);
  EXPECT_EQ(failed.error().message, "project id 'Bad Id' may only contain lowercase letters, digits, '-' and '_'");
}

TEST_F(Steps, ServicesAndBindingsOfALoadedProjectAndOfNone) {
  project::Project p = project::new_record("svc", "svc", std::nullopt);
  // "convex" is enabled without a binding, so the two lists must be copied independently of one
  // another.
  p.meta.enabled_services = {"supabase", "convex"};
  project::ProjectBinding b;
  b.id = "supabase";
  b.mode = "local";
  b.secret_refs = {"SUPABASE_KEY"};
  b.bound_at = "2026-01-01T00:00:00Z";
  p.meta.bindings = {b};
  ASSERT_TRUE(project::save(root_, p));
  const auto got = project::services_and_bindings(root_, "svc");
  EXPECT_EQ(got.enabled_services, (std::vector<std::string>{"supabase", "convex"}));
  EXPECT_EQ(got.bindings, std::vector<project::ProjectBinding>{b});
  // No such project, a bad id, a broken document: two empty lists.
  fs::create_directories(root_ / "broken");
  // The folder is made first because a stream does not create directories. The temporary stream
  // closes at the end of this statement, so the text is on disk before the loop reads it.
  std::ofstream(root_ / "broken/project.json") << "{";
  for (const char* id : {"nope", "Bad Id", "broken"}) {
    // The result carries no error, so a caller cannot tell a project that failed to load from one
    // with no services.
    const auto none = project::services_and_bindings(root_, id);
    EXPECT_TRUE(none.enabled_services.empty() && none.bindings.empty()) << id;
  }
}

TEST(WorkerNames, OfTextsAndFolders) {
  // In "--a--b--" the leading run is dropped, the middle run becomes one "-" and the trailing one
  // is removed, giving "a-b". Bytes outside ASCII count as such runs too, so the two accented
  // letters around "n" vanish.
  const std::pair<std::string, std::string> names[] = {
      {"My_Fn", "my-fn"},
      {"--a--b--", "a-b"},
      {"", "function"},
      {"9lives", "fn-9lives"},
      {"\xC3\xBCn\xC3\xAF", "n"},
      {std::string(70, 'a'), std::string(63, 'a')},
      {std::string(62, 'a') + " b", std::string(62, 'a')},  // cut at 63, then the trailing "-"
  };
  for (const auto& [text, name] : names) EXPECT_EQ(worker_name(text), name) << text;
  // A trailing slash and the components "." and ".." are passed over rather than resolved, so
  // "x/.." gives "x". The letter rule applies afterwards: "2024 tools" becomes "2024-tools", then
  // "fn-2024-tools".
  const std::pair<std::string, std::string> folders[] = {
      {"", "function"},          {".", "function"},       {"/work/My App", "my-app"},
      {"tools/2024 tools", "fn-2024-tools"}, {"src/My Tool/", "my-tool"}, {"api", "api"},
      {"/", "function"},         {"x/..", "x"},           {"a/b/.", "b"},
  };
  for (const auto& [folder, name] : folders) EXPECT_EQ(worker_name_for_folder(folder), name) << folder;
}

}  // namespace
}  // namespace rez::api

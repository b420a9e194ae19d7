// Sign-in recipes on real folders: the built-in catalogue, the record's
// form, paths that must not escape the repository or pass a link, applying
// a recipe and switching to another (ownership by content hash, untouched
// files removed, edited ones kept), pubspec.yaml edits, and the history.
#include "providers/project_auth/apply.hpp"

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/testing/testing.hpp"
#include "providers/project_auth/change.hpp"

namespace rez::project_auth {
namespace {

namespace fs = std::filesystem;
using rez::testing::TempDir;
using rez::testing::write_file;
using Strings = std::vector<std::string>;

std::string read(const fs::path& p) { return rez::testing::read_file(p); }

// Pins the built-in recipes and then the reader: which JSON forms a recipe may take, and what
// happens to a folder whose recipe cannot be read.
TEST(SignInRecipes, TheBuiltInCatalogue) {
  Strings ids;
  for (const auto& r : all_recipes()) {
    ids.push_back(r.id);
    EXPECT_EQ(r.auth.recipe, r.id) << r.id;
    // Each source a recipe names must exist in the catalogue, since apply_recipe fails on the
    // first one that is missing.
    for (const auto& f : r.files) EXPECT_TRUE(recipe_file(r.id, f.src)) << r.id << " lacks " << f.src;
    EXPECT_TRUE(recipe_file(r.id, "README.md")) << r.id;
  }
  // The order is checked as well as the set.
  EXPECT_EQ(ids, (Strings{"better-auth", "firebase-flutter", "microsoft-msal", "supabase-google"}));
  const Recipe* fb = find_recipe("firebase-flutter");
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->label, "Firebase Authentication (Flutter)");
  // The apply test below counts on these eight files: seven written and one already there.
  EXPECT_EQ(fb->files.size(), 8u);
  ASSERT_TRUE(fb->pubspec);
  EXPECT_EQ(fb->pubspec->dependencies,
            (std::map<std::string, std::string>{{"firebase_auth", "^7.0.0"}, {"firebase_core", "^5.1.0"}}));
  // One ID-token verifier for both recipes that carry it.
  EXPECT_EQ(*recipe_file("firebase-flutter", "files/worker/verify-id-token.ts"),
            *recipe_file("microsoft-msal", "files/worker/verify-id-token.ts"));
  EXPECT_FALSE(recipe_file("nope", "recipe.json"));

  // A folder whose recipe does not read is left out; the others stay.
  const RecipeTreeFile tree[] = {
      {"a/recipe.json", R"({"$comment":"x","id":"a","label":"A","summary":"s","auth":{"provider":"p"},"pubspec":null})"},
      {"b/recipe.json", R"({"id":"b","label":"B","summary":"s","auth":{"provider":"p","methods":"email"}})"},
      {"c/README.md", "no recipe here"},
      {"top.json", R"({"id":"t","label":"T","summary":"s","auth":{"provider":"p"}})"},
  };
  // Pairs of a text and a part of the expected error. The first two show that a recipe, and the
  // parts inside it, may also be written as arrays with the fields in order; the others are
  // refused for a wrong length, a wrong type or a missing field.
  const struct {
    const char* text;
    const char* why;  // empty: reads
  } forms[] = {
      {R"(["a","A","s",[],{"provider":"p"}])", ""},
      {R"(["a","A","s",[],["p",["email"]],[{"src":"x","dest":"y"}],null])", ""},
      {R"(["a","A","s"])", "struct Recipe with 7 elements"},
      {R"({"id":"a","label":"A","summary":"s","auth":{"provider":"p","setup":null}})", "invalid type"},
      {R"({"id":"a","label":"A","summary":"s","auth":[]})", "struct AuthSpec with 6 elements"},
      {R"({"id":"a","label":"A","summary":"s","auth":{"provider":"p"},"files":[{"src":"x"}]})", "missing field `dest`"},
      {R"({"id":"a","label":"A","summary":"s"})", "missing field `auth`"},
  };
  for (const auto& f : forms) {
    auto r = json::read<Recipe>(f.text);
    // An empty reason marks a text that must read.
    if (!*f.why) {
      EXPECT_TRUE(r) << f.text << ": " << r.error().message;
      continue;
    }
    ASSERT_FALSE(r) << f.text;
    EXPECT_NE(r.error().message.find(f.why), std::string::npos) << f.text << ": " << r.error().message;
  }
  const auto some = recipes_of(tree);
  // Only "a" survives: b gives its methods as a string instead of a list, c has no recipe.json,
  // and top.json lies outside any recipe folder.
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(some[0].id, "a");
  // Lists left out of the JSON read as empty, and a null pubspec reads as none.
  EXPECT_TRUE(some[0].stacks.empty() && some[0].files.empty() && !some[0].pubspec);
}

// Checks the text a record is written as and the texts that are refused when read.
TEST(SignInRecipes, TheRecordsForm) {
  auto minimal = json::read<AuthRecord>(R"({"version":1,"provider":"p","recipe":null,"changedAt":"t","more":[1]})");
  ASSERT_TRUE(minimal) << minimal.error().message;
  EXPECT_FALSE(minimal->recipe);
  // The unknown member "more" is accepted and not written back, a recipe that is none is left out,
  // and empty lists are written.
  EXPECT_EQ(record_text(*minimal),
            "{\n  \"version\": 1,\n  \"provider\": \"p\",\n  \"methods\": [],\n  \"env\": [],\n  \"files\": [],\n"
            "  \"changedAt\": \"t\",\n  \"history\": []\n}");
  const struct {
    const char* text;
    const char* why;
  } refused[] = {
      {R"({})", "missing field `version`"},
      {R"({"version":1,"provider":"p"})", "missing field `changedAt`"},
      {R"({"version":-1,"provider":"p","changedAt":"t"})", "invalid value"},
      {R"({"version":1,"provider":"p","changedAt":"t","methods":null})", "invalid type"},
      {R"({"version":1,"provider":"p","provider":"q","changedAt":"t"})", "duplicate field `provider`"},
      {R"({"version":1,"provider":"p","changedAt":"t","history":[{"provider":"x"}]})", "missing field `at`"},
  };
  // Looks for a part of the message only, so the rest of its wording may change.
  for (const auto& c : refused) {
    auto r = json::read<AuthRecord>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message.find(c.why), std::string::npos) << c.text << ": " << r.error().message;
  }
  auto empty = json::to_value(ApplyResult{});
  EXPECT_EQ(empty.as_object().size(), 7u) << "every list is written, even empty";
}

// Checks safe_join's refusals first, then that the record's own folder obeys the same rule about
// links.
TEST(SignInRecipes, PathsStayInsideAndPassNoLink) {
  TempDir d;
  const fs::path repo = d / "repo";
  fs::create_directories(repo / "lib");
  fs::create_directories(d / "elsewhere");
  fs::create_directory_symlink(d / "elsewhere", repo / "linked");
  // Besides absolute paths and ".." this covers a drive letter, a backslash, the .git folder,
  // empty and "." parts, "__proto__" and a control character.
  for (const char* bad : {"", "/etc/passwd", "C:/x", "a\\b", "a/../b", "..", ".git/config", "a//b", "./a",
                          "a/__proto__/b", "a\x01"}) {
    auto r = safe_join(repo, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "'" + std::string(bad) + "' is not a safe path inside a project");
  }
  // The name itself is fine; it is refused because an existing folder on the way is a link, and
  // the message names that folder.
  auto through = safe_join(repo, "linked/x.ts");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().message, "'linked/x.ts' goes through a link (" + (repo / "linked").string() +
                                 "); a recipe does not write through links");
  // Folders that do not exist yet are no obstacle, because apply_recipe creates them before it
  // writes.
  auto fresh = safe_join(repo, "lib/new/deeper/file.dart");
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(*fresh, repo / "lib/new/deeper/file.dart");

  // A record whose folder is a link is neither read nor written.
  fs::create_directory_symlink(d / "elsewhere", repo / ".rez");
  // The record behind the link is well formed, so the failed read below comes from the link and
  // not from the content.
  write_file(d / "elsewhere/auth.json", R"({"version":1,"provider":"p","changedAt":"t"})");
  EXPECT_FALSE(read_record(repo));
  AuthRecord rec;
  rec.provider = "p";
  EXPECT_FALSE(write_record(repo, rec));
}

// Follows one repository through a first apply, a repeat and a switch to another recipe. The later
// steps depend on the files and the record left by the earlier ones.
TEST(SignInRecipes, ApplyThenSwitchKeepsWhatThePersonEdited) {
  TempDir d;
  const fs::path repo = d / "repo";
  fs::create_directories(repo);
  // CRLF line ends, a blank line and a comment after the last entry, and firebase_core listed with
  // another version: each must come through the edit unchanged.
  write_file(repo / "pubspec.yaml", "name: app\r\ndependencies:\r\n  flutter:\r\n    sdk: flutter\r\n"
                                    "  firebase_core: any\r\n\r\n# the end\r\ndev_dependencies:\r\n  test: any\r\n");
  // A file the template ships with the recipe's own content.
  write_file(repo / "lib/domain/models/account.dart",
             std::string(*recipe_file("firebase-flutter", "files/lib/domain/models/account.dart")));
  const Recipe& fb = *find_recipe("firebase-flutter");
  auto first = apply_recipe(repo, fb, std::nullopt);
  ASSERT_TRUE(first) << first.error().message;
  // The content matches but no record names the file, so it is reported as identical and not
  // claimed.
  EXPECT_EQ(first->result.identical, Strings{"lib/domain/models/account.dart"});
  EXPECT_EQ(first->result.written.size(), 7u);
  EXPECT_EQ(first->files.size(), 7u) << "the template's own file stays the template's";
  // firebase_core is listed already, so only firebase_auth is added and "any" stays as its
  // version.
  EXPECT_EQ(first->result.dependencies, Strings{"firebase_auth ^7.0.0"});
  EXPECT_TRUE(first->result.warnings.empty());
  // The new entry goes right after firebase_core, before the blank line and the comment, and takes
  // the file's CRLF ends.
  EXPECT_EQ(read(repo / "pubspec.yaml"),
            "name: app\r\ndependencies:\r\n  flutter:\r\n    sdk: flutter\r\n  firebase_core: any\r\n"
            "  firebase_auth: ^7.0.0\r\n\r\n# the end\r\ndev_dependencies:\r\n  test: any\r\n");
  const AuthRecord rec = build_record(fb, first->files, std::nullopt, std::nullopt);
  ASSERT_TRUE(write_record(repo, rec));
  // The temporary file must be gone after a successful write.
  EXPECT_FALSE(fs::exists(repo / ".rez/auth.json.tmp"));
  auto back = read_record(repo);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->files.size(), 7u);
  EXPECT_EQ(back->recipe, "firebase-flutter");

  // Applying it again changes nothing.
  auto again = apply_recipe(repo, fb, back);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->result.written.empty());
  // The seven recorded files and the template's own one all match now.
  EXPECT_EQ(again->result.identical.size(), 8u);
  EXPECT_TRUE(again->result.dependencies.empty() && again->result.warnings.empty());

  // The person edits one file; then the switch to Microsoft.
  write_file(repo / "scripts/android-sha1.mjs", "// mine now\n");
  // The new recipe wants this path, but the first one put its verifier under docs/snippets, so no
  // record covers it and it must end as a conflict.
  write_file(repo / "src/worker/lib/verify-id-token.ts", "// someone else's\n");
  auto sw = apply_recipe(repo, *find_recipe("microsoft-msal"), back);
  ASSERT_TRUE(sw) << sw.error().message;
  // The order is that of the recipe's file list.
  EXPECT_EQ(sw->result.written,
            (Strings{"src/client/lib/msal-config.ts", "src/client/lib/MsalAuth.tsx", "src/worker/lib/verify-id-token.test.ts"}));
  EXPECT_EQ(sw->result.conflicts, Strings{"src/worker/lib/verify-id-token.ts"});
  EXPECT_EQ(sw->result.kept, Strings{"scripts/android-sha1.mjs"});
  // Six removed here and one kept above make up the seven recorded files.
  EXPECT_EQ(sw->result.removed,
            (Strings{"lib/data/services/auth_service.dart", "lib/data/services/firebase_auth_service.dart",
                     "docs/snippets/worker/verify-id-token.ts", "scripts/android-sha1.test.mjs",
                     "docs/snippets/worker/verify-id-token.test.ts", "docs/AUTH-FIREBASE.md"}));
  EXPECT_TRUE(fs::exists(repo / "lib/domain/models/account.dart")) << "never recorded, so never removed";
  // lib itself stays because it still holds domain/models, while docs goes since nothing is left
  // in it.
  EXPECT_FALSE(fs::exists(repo / "lib/data")) << "emptied folders go";
  EXPECT_FALSE(fs::exists(repo / "docs"));
  EXPECT_TRUE(fs::exists(repo / "scripts/android-sha1.mjs"));
  // The order is fixed by apply_recipe: leftover packages, then conflicts, then kept files. Two
  // packages give "them"; a single one would give "it".
  EXPECT_EQ(sw->result.warnings,
            (Strings{"pubspec.yaml still lists firebase_auth, firebase_core from the previous sign-in; remove them if "
                     "nothing uses them",
                     "1 already exist with other content and were left alone: src/worker/lib/verify-id-token.ts",
                     "1 files of the previous sign-in were edited and are still there: scripts/android-sha1.mjs"}));
  // The three written files are owned; the conflicting one is not.
  EXPECT_EQ(sw->files.size(), 3u);
}

// Has one failure from a path and one from a missing source; both arise in the planning loop,
// before the first write.
TEST(SignInRecipes, APlanThatFailsWritesNothing) {
  TempDir d;
  const fs::path repo = d / "repo";
  fs::create_directories(repo);
  fs::create_directories(d / "out");
  // The recipe writes below src, so a link at that place makes safe_join refuse.
  fs::create_directory_symlink(d / "out", repo / "src");
  auto r = apply_recipe(repo, *find_recipe("microsoft-msal"), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("goes through a link"), std::string::npos) << r.error().message;
  // Nothing reached the folder behind the link.
  EXPECT_TRUE(fs::is_empty(d / "out"));

  Recipe bogus = *find_recipe("better-auth");
  // Put in second place so that a good file comes first: if files were written as they are
  // planned, that first one would already be on disk.
  bogus.files.insert(bogus.files.begin() + 1, RecipeFile{"files/absent.ts", "docs/absent.ts"});
  auto lacking = apply_recipe(repo, bogus, std::nullopt);
  ASSERT_FALSE(lacking);
  EXPECT_EQ(lacking.error().message, "recipe 'better-auth' lacks files/absent.ts");
  EXPECT_FALSE(fs::exists(repo / "docs")) << "the first file was not written either";
}

// Runs the text edit alone, with no files, on small sections that differ in indentation and
// endings.
TEST(SignInRecipes, PubspecEdits) {
  const std::map<std::string, std::string> pkgs{{"firebase_auth", "^7.0.0"}, {"firebase_core", "^5.1.0"}};
  // In the last case firebase_auth stands at three spaces and does not count as listed, while
  // firebase_core at two does. Its text has no final line break, and the result must have none
  // either.
  const struct {
    const char* name;
    const char* in;
    std::optional<std::string> out;  // none: left as it is
    Strings added;
  } cases[] = {
      {"added after the last entry", "dependencies:\n  a: 1\n\nflutter:\n",
       "dependencies:\n  a: 1\n  firebase_auth: ^7.0.0\n  firebase_core: ^5.1.0\n\nflutter:\n",
       {"firebase_auth ^7.0.0", "firebase_core ^5.1.0"}},
      {"listed at two spaces, any version", "dependencies:\n  firebase_auth: 1.0.0\n  firebase_core:\n",
       std::nullopt, {}},
      {"listed only deeper", "dependencies:\n   firebase_auth: 1\n  firebase_core: 2", 
       "dependencies:\n   firebase_auth: 1\n  firebase_core: 2\n  firebase_auth: ^7.0.0", {"firebase_auth ^7.0.0"}},
  };
  for (const auto& c : cases) {
    auto e = add_dependencies(c.in, pkgs);
    EXPECT_EQ(e.text, c.out) << c.name;
    EXPECT_EQ(e.added, c.added) << c.name;
    EXPECT_FALSE(e.warning) << c.name;
  }
  // The header must start at the first column; with two spaces before it the text is left alone
  // and a warning is given.
  auto indented = add_dependencies("  dependencies:\n  a: 1\n", pkgs);
  EXPECT_FALSE(indented.text);
  EXPECT_EQ(indented.warning,
            "pubspec.yaml has no dependencies: section, so add the packages the recipe names yourself");
}

// Checks when build_record adds the previous sign-in to the history, and how long the history may
// grow.
TEST(SignInRecipes, HistoryAcrossSwitches) {
  const Recipe& msal = *find_recipe("microsoft-msal");
  AuthRecord prev;
  prev.provider = "firebase";
  prev.recipe = "firebase-flutter";
  prev.changed_at = "2026-01-01T00:00:00Z";
  // Twenty entries, p0 to p19, so that one more goes over the limit.
  for (int i = 0; i < 20; ++i) prev.history.push_back({"p" + std::to_string(i), std::nullopt, "t"});
  auto r = build_record(msal, {}, prev, std::nullopt);
  // 20 old entries and the previous sign-in make 21; the oldest, p0, is dropped, so p1 is now
  // first and "firebase" last.
  ASSERT_EQ(r.history.size(), 20u);
  EXPECT_EQ(r.history.front().provider, "p1");
  EXPECT_EQ(r.history.back().provider, "firebase");
  // The entry's time is the previous record's changed_at.
  EXPECT_EQ(r.history.back().at, "2026-01-01T00:00:00Z");
  prev.provider = "microsoft-msal";
  prev.recipe = "microsoft-msal";
  EXPECT_EQ(build_record(msal, {}, prev, std::nullopt).history.size(), 20u) << "the same sign-in adds no entry";

  // With no previous record, the sign-in that came with the template takes its place in the
  // history.
  SignIn tmpl{"supabase", {}, {}, {}, std::nullopt, std::string("supabase-google"), {}, std::nullopt, "template"};
  auto from_template = build_record(msal, {}, std::nullopt, tmpl);
  ASSERT_EQ(from_template.history.size(), 1u);
  EXPECT_EQ(from_template.history[0].recipe, "supabase-google");
  EXPECT_TRUE(build_record(msal, {}, std::nullopt, std::nullopt).history.empty());
}

// Covers the offer made for a template, the warning shown with it, and the checks that refuse a
// recipe or a caller.
TEST(SignInRecipes, WhichRecipesATemplateIsOffered) {
  const auto ids = [](const std::vector<RecipeView>& v) {
    Strings out;
    for (const auto& r : v) out.push_back(r.id);
    return out;
  };
  // This template is matched through its tag; its id is not that of a built-in one.
  templates::Manifest react;
  react.id = "my-react";
  react.label = "My React";
  react.tags = {"react"};
  EXPECT_EQ(ids(recipe_views(nullptr, &react, std::nullopt)), (Strings{"better-auth", "microsoft-msal"}));
  templates::Manifest fs_;
  fs_.id = "flutter-supabase";
  fs_.label = "Flutter + Supabase";
  templates::BindingSpec b;
  b.id = "supabase";
  fs_.bindings.push_back(b);
  SignIn current{"supabase", {}, {}, {}, std::nullopt, std::string("supabase-google"), {}, std::nullopt, "template"};
  // The project's own binding to Supabase, as distinct from the template's, is what brings in the
  // warning about a connected project.
  project::Meta bound;
  project::ProjectBinding pb;
  pb.id = "supabase";
  bound.bindings.push_back(pb);
  auto views = recipe_views(&bound, &fs_, current);
  ASSERT_EQ(ids(views), (Strings{"firebase-flutter", "supabase-google"}));
  EXPECT_FALSE(views[0].current);
  EXPECT_TRUE(views[1].current);
  EXPECT_FALSE(views[1].warning) << "staying on Supabase costs nothing";
  ASSERT_TRUE(views[0].warning);
  EXPECT_TRUE(views[0].warning->starts_with("this project is connected to a Supabase project, whose users and rules "
                                            "stay there: the database's access rules in supabase/"));
  // Without a project there is still a warning, but it does not speak of one.
  EXPECT_FALSE(recipe_views(nullptr, &fs_, current)[0].warning->starts_with("this project"));
  templates::Manifest other;
  other.id = "go";
  other.label = "Go";
  // An unmatched template, and no template at all, both give an empty list and no error.
  EXPECT_TRUE(recipe_views(nullptr, &other, std::nullopt).empty());
  EXPECT_TRUE(recipe_views(nullptr, nullptr, std::nullopt).empty());
  EXPECT_EQ(switch_check(nullptr, other, std::nullopt, *find_recipe("better-auth")).error,
            "Better Auth (self-hosted, on your Worker) is not for a Go project");
  // The two refusals differ: a known recipe that does not fit names the template, an unknown one
  // is reported as such.
  EXPECT_EQ(check_recipe_for_template("better-auth", other), "the sign-in 'better-auth' is not for a Go project");
  EXPECT_EQ(check_recipe_for_template("x", other), "no such sign-in recipe: x");
  EXPECT_FALSE(check_recipe_for_template("microsoft-msal", react));
  // The argument true stands for a caller who is not the owner here and gets a 403; false passes.
  auto agent = owner_only(true);
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().status, 403u);
  EXPECT_EQ(agent.error().code, "owner_only");
  EXPECT_EQ(agent.error().message, "a project's sign-in is changed by this computer's owner");
  EXPECT_TRUE(owner_only(false));
}

// Goes through the three outcomes for a new project: the template's default, another choice, and
// no sign-in at all.
TEST(SignInRecipes, ANewProjectsSignIn) {
  TempDir d;
  const fs::path repo = d / "repo";
  fs::create_directories(repo);
  templates::Manifest t;
  t.id = "cloudflare";
  t.label = "Cloudflare";
  templates::AuthSpec a;
  a.provider = "better-auth";
  a.recipe = "better-auth";
  t.auth = a;
  auto def = apply_for_new_project(repo, t, std::nullopt);
  ASSERT_TRUE(def) << def.error().message;
  ASSERT_TRUE(*def);
  // Taking the template's own default is not a switch, so the history stays empty.
  EXPECT_TRUE((*def)->record.history.empty());
  EXPECT_EQ((*def)->applied.written, (Strings{"docs/snippets/better-auth/auth.ts", "docs/AUTH-BETTER-AUTH.md"}));
  EXPECT_EQ(read_record(repo)->recipe, "better-auth");

  const fs::path repo2 = d / "repo2";
  fs::create_directories(repo2);
  auto chosen = apply_for_new_project(repo2, t, std::string("microsoft-msal"));
  ASSERT_TRUE(chosen && *chosen);
  // Choosing another recipe records the template's default as the sign-in that came before.
  ASSERT_EQ((*chosen)->record.history.size(), 1u);
  EXPECT_EQ((*chosen)->record.history[0].provider, "better-auth");
  EXPECT_EQ(apply_for_new_project(repo2, t, std::string("firebase-flutter")).error().message,
            "the sign-in 'firebase-flutter' is not for a Cloudflare project");
  t.auth.reset();
  auto nothing = apply_for_new_project(repo2, t, std::nullopt);
  ASSERT_TRUE(nothing);
  // Neither a template sign-in nor a choice: the call succeeds and holds no value, which is why
  // success and content are checked apart.
  EXPECT_FALSE(*nothing);
}

}  // namespace
}  // namespace rez::project_auth

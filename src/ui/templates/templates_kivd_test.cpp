// The template catalogue routes on the real program, with fixture templates
// in REZ_TEMPLATES: the stack filters and their refusals, the detail, the
// export and its text cap.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/need.hpp"
#include "base/text/text.hpp"
#include "fixture.hpp"
#include "hosted_sign_in.hpp"

namespace rez::templates {
namespace {

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;
using rez::testing::write_file;

// The demo template of the checks: pnpm, placeholders in its code, a brand
// file with both markers and a stack block with `ui: [mui]`.
void write_demo(const fs::path& dir) {
  // Later tests lean on these values: the version appears in the subject of the first commit, the
  // package manager in the install command, the brand file in the theme test, and mui in the
  // filter test.
  write_file(dir / "template.json",
             R"({"id":"demo","label":"Demo","summary":"A demo","version":"1.0.0","packageManager":"pnpm",)"
             R"("theme":{"brandFile":"src/styles/brand.css"},"stack":{"ui":["mui"]}})");
  write_file(dir / "bundle.json", R"({"version":4,"project":{"id":"__rez_name__","title":"__rez_title__"}})");
  write_file(dir / "repo" / "README.md", "# __rez_title__\n\n__rez_name__\n");
  write_file(dir / "repo" / "package.json", R"({"name":"__rez_pkg__"})");
  // The line before the markers is there so that the theme test can tell that text outside them is
  // left alone.
  write_file(dir / "repo" / "src" / "styles" / "brand.css",
             "body{}\n/* @rez:brand:start */\n/* @rez:brand:end */\n");
}

// Each id is followed by a space, in the order served, so one comparison checks both which
// templates are listed and their order. An empty list gives an empty string.
std::string listed_ids(const json::Value& list) {
  std::string out;
  for (const auto& t : kf::member(list, "templates").as_array()) out += kf::str(t, "id") + " ";
  return out;
}

TEST(TemplatesKivd, CatalogueFiltersDetailAndExport) {
  // Declared before the served program, so it is destroyed after it and the templates folder
  // exists for as long as the program object does.
  rez::testing::TempDir tpl;
  write_demo(tpl.path() / "demo");
  kf::Served s(std::map<std::string, std::string>{{"MACHINE_TOKEN", kf::kToken}, {"REZ_TEMPLATES", tpl.path().string()}});
  ASSERT_TRUE(s.healthy) << s.k.err();

  // An unknown axis is refused and not ignored, which would have returned the full list as if it
  // had been filtered. The sentence lists the axes that can be used; shell is not among them
  // although a stack summary has that slot.
  auto color = s.call("GET", "/api/templates?color=red");
  EXPECT_EQ(color.status, 400u);
  EXPECT_EQ(color.body,
            R"x({"error":"'color' is not a stack axis (category, framework, router, api, orm, db, ui, state, auth, forms)"})x");
  // An empty value is not read as "no filter": it is checked against the values of the axis like
  // any other and refused.
  auto empty = s.call("GET", "/api/templates?ui=");
  EXPECT_EQ(empty.status, 400u);
  EXPECT_TRUE(kf::str(empty.json(), "error").starts_with("ui: '' is not a value of this axis (")) << empty.body;
  // The demo's stack block names mui, so this filter finds it. A value that is valid but unused,
  // antd, gives an empty list and no error.
  EXPECT_EQ(listed_ids(s.call("GET", "/api/templates?ui=mui").json()), "demo ");
  EXPECT_EQ(listed_ids(s.call("GET", "/api/templates?ui=antd").json()), "");

  auto all = s.call("GET", "/api/templates");
  ASSERT_EQ(all.status, 200u) << all.body;
  json::Value doc = all.json();
  // The two built-in templates come first, the one from the user's folder after them.
  EXPECT_EQ(listed_ids(doc), "plain-starter web-starter demo ");
  EXPECT_EQ(kf::str(doc, "userPath"), tpl.path().string());
  EXPECT_EQ(json::write(kf::member(doc, "builder")), R"({"listed":false})");
  // A null pointer means the key is absent, so a catalogue without trouble carries no warning at
  // all, not an empty one.
  EXPECT_EQ(doc.find("warning"), nullptr);

  // The manifest breaks off after its first member and is no valid JSON. It is written while the
  // program runs, so the next answer also shows that the folder is read again. One broken template
  // becomes a warning and the others are still listed.
  write_file(tpl.path() / "bad" / "template.json", R"({"id":"bad",)");
  auto warned = s.call("GET", "/api/templates");
  ASSERT_EQ(warned.status, 200u);
  EXPECT_TRUE(kf::str(warned.json(), "warning").starts_with((tpl.path() / "bad").string() + ": template.json: "))
      << warned.body;
  EXPECT_EQ(listed_ids(warned.json()), "plain-starter web-starter demo ");

  auto nope = s.call("GET", "/api/templates/nope");
  EXPECT_EQ(nope.status, 404u);
  EXPECT_EQ(nope.body, R"({"error":"no such template: nope"})");
  auto demo = s.call("GET", "/api/templates/demo");
  ASSERT_EQ(demo.status, 200u) << demo.body;
  EXPECT_EQ(kf::str(kf::member(demo.json(), "template"), "id"), "demo");

  auto exported = s.call("POST", "/api/templates/demo/export");
  ASSERT_EQ(exported.status, 200u) << exported.body;
  std::string paths;
  // Kept in a variable because the loop below walks an array inside it.
  const json::Value exported_doc = exported.json();
  for (const auto& f : kf::member(exported_doc, "files").as_array()) paths += kf::str(f, "path") + " ";
  // The manifest comes first and then the files below repo. The template's bundle.json is not part
  // of the export's file list.
  EXPECT_EQ(paths, "template.json repo/README.md repo/package.json repo/src/styles/brand.css ");
  EXPECT_EQ(kf::str(kf::member(exported.json(), "manifest"), "id"), "demo");

  // The cap counts the manifest's text and every text file: exactly 8 MiB
  // exports, one byte more is refused.
  fs::path big = tpl.path() / "big";
  write_file(big / "template.json", R"({"id":"big","label":"Big","summary":"Big"})");
  // Exported once before it has any code, to learn the length of the manifest as the export writes
  // it, which need not be the length of the text written above.
  auto small = s.call("POST", "/api/templates/big/export");
  ASSERT_EQ(small.status, 200u) << small.body;
  // The manifest is the first of the exported files, so index 0 is its text.
  std::size_t manifest = kf::str(kf::member(small.json(), "files").as_array()[0], "text").size();
  // 8388608 is 8 × 1024 × 1024. Filling up with that number less the manifest's length brings the
  // total to exactly the cap: with a manifest of 100 bytes the file would have 8388508.
  write_file(big / "repo" / "fill.txt", std::string(8388608 - manifest, 'x'));
  EXPECT_EQ(s.call("POST", "/api/templates/big/export").status, 200u);
  write_file(big / "repo" / "fill.txt", std::string(8388608 - manifest + 1, 'x'));
  auto over = s.call("POST", "/api/templates/big/export");
  EXPECT_EQ(over.status, 400u);
  EXPECT_EQ(over.body, R"({"error":"template 'big' export exceeds the 8MB text cap"})");
}

}  // namespace
}  // namespace rez::templates

namespace rez::templates {
namespace {

// A fake program first on PATH: logs its argv and working folder to
// <dir>/<name>.log, sleeps the seconds in <dir>/<name>.sleep when there is
// one, and prints `answer`.
void fake_program(const fs::path& dir, const std::string& name, const std::string& answer = "") {
  // The script looks for the .sleep file at each run, so a test can slow the program down later
  // without writing it again. Its log line is written before the sleep and can be read while the
  // program is still waiting.
  fs::path log = dir / (name + ".log");
  fs::path sleep = dir / (name + ".sleep");
  // Each log line is the working folder, a space and the arguments. The paths and the answer are
  // put between single quotes in the script, so none of them may contain one. The script does not
  // stop at a failing command, so a missing .sleep file simply lets it go on.
  write_file(dir / name, "#!/bin/bash\necho \"$PWD $*\" >> '" + log.string() + "'\n[ -f '" + sleep.string() +
                             "' ] && sleep \"$(cat '" + sleep.string() + "')\"\n" +
                             (answer.empty() ? "" : "printf '%s\\n' '" + answer + "'\n") + "exit 0\n");
  fs::permissions(dir / name, fs::perms::owner_all);
}

// Subjects come newest first, one on each line. Git's error output is joined to them, so a failure
// of git shows up in the comparison that uses the result.
std::string git_subjects(const fs::path& repo) {
  std::string cmd = "git -C '" + repo.string() + "' log --format=%s 2>&1";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  return out;
}

struct Creation {
  rez::testing::TempDir tpl, fake;
  std::unique_ptr<kf::Served> s;
  fs::path root;
  explicit Creation(std::map<std::string, std::string> extra = {}) {
    write_demo(tpl.path() / "demo");
    fake_program(fake.path(), "pnpm");
    // This one answer serves every mg call, whatever its arguments. It has one planned file and
    // two generated ones, which is where the count of 3 in the features test comes from, and its
    // handoff returns there as a warning.
    fake_program(fake.path(), "mg",
                 R"({"schema":"mg.blocks/1","ok":true,"plan":{"blocks":["payments"],"files":["a.ts"],)"
                 R"("handoffs":["set STRIPE_KEY"]},"generated":["b.ts","c.ts"]})");
    std::map<std::string, std::string> env{{"MACHINE_TOKEN", kf::kToken},
                                           {"REZ_TEMPLATES", tpl.path().string()},
                                           {"PATH", fake.path().string() + ":" + std::string(std::getenv("PATH"))}};
    // Assigned after the defaults, so a test can replace one of them as well as add to them.
    for (auto& [k, v] : extra) env[k] = v;
    s = std::make_unique<kf::Served>(env);
    root = s->home.root();
  }
  // A program that was never run has no log, and the tests expect an empty string in that case.
  std::string log(const std::string& name) const { return rez::testing::read_file(fake.path() / (name + ".log")); }
};

TEST(TemplatesKivd, InstantiateFillsTheCodeAndCommits) {
  Creation c;
  ASSERT_TRUE(c.s->healthy) << c.s->k.err();
  // The blanks around the id have to be trimmed: the folder, the package name and the text of the
  // README are all expected as plain "shop".
  auto made = c.s->call("POST", "/api/templates/demo/instantiate", R"({"id":" shop ","title":"My Shop"})");
  ASSERT_EQ(made.status, 200u) << made.body;
  json::Value doc = made.json();
  for (const char* key : {"project", "state", "warnings", "features"}) EXPECT_NE(doc.find(key), nullptr) << key;
  // This marker stands in a finished project. The test that kills a creation looks for it on the
  // project that must survive.
  EXPECT_TRUE(fs::exists(c.root / "shop" / ".rez-created"));
  // The code lives in a folder of the same name inside the project's own folder, which also holds
  // the project's records.
  fs::path code = c.root / "shop" / "shop";
  EXPECT_EQ(rez::testing::read_file(code / "README.md"), "# My Shop\n\nshop\n");
  EXPECT_EQ(rez::testing::read_file(code / "package.json"), R"({"name":"shop"})");
  EXPECT_TRUE(fs::exists(code / ".mossgate" / "template.json"));
  // The full list of subjects is compared, so this also proves that the repository has just one
  // commit and none of the template's history.
  EXPECT_EQ(git_subjects(code), "Start from the Rez template demo v1.0.0\n");
  // The system's own commit carries its one identity.
  EXPECT_EQ(kf::git_at(code, {"log", "-1", "--format=%an"}), "Rez Zevireru");
  // The changelog is found by a part of its file name at any depth, so the test does not depend on
  // where the project keeps it.
  std::string changelog;
  for (const auto& e : fs::recursive_directory_iterator(c.root / "shop"))
    if (e.path().filename().string().find("changelog") != std::string::npos && e.is_regular_file())
      changelog += rez::testing::read_file(e.path());
  EXPECT_NE(changelog.rfind("template_instantiate"), std::string::npos);
  EXPECT_EQ(c.log("pnpm"), "");
  EXPECT_EQ(kf::str(kf::member(kf::member(doc, "project"), "meta"), "repo"), code.string());
  EXPECT_EQ(kf::str(kf::member(doc, "state"), "target"), code.string());
  // The line breaks on both sides make this a match for a whole line and not for part of a longer
  // path.
  EXPECT_NE(rez::testing::read_file(code / ".gitignore").find("\n/razud/\n"), std::string::npos);
  // The same id without the blanks meets the project made above, which shows that the trimmed form
  // is the one compared. The answer is a conflict, 409.
  auto again = c.s->call("POST", "/api/templates/demo/instantiate", R"({"id":"shop","title":"My Shop"})");
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(again.body, R"({"error":"project 'shop' already exists"})");
  // A project nobody is making is no error here: the route answers with creating false and zero
  // times, so a caller can poll before the creation has begun.
  EXPECT_EQ(c.s->call("GET", "/api/projects/nobody/creation").body,
            R"({"creating":false,"step":"forking","text":"","elapsedSecs":0,"stepSecs":0,"features":[],"check":null})");
}

TEST(TemplatesKivd, FeaturesRunBetweenTwoInstallsAndTheStatusFollows) {
  Creation c;
  ASSERT_TRUE(c.s->healthy) << c.s->k.err();
  auto made = c.s->call("POST", "/api/templates/demo/instantiate",
                        R"({"id":"pay","title":"Pay","features":[{"id":"payments"}]})");
  ASSERT_EQ(made.status, 200u) << made.body;
  fs::path code = c.root / "pay" / "pay";
  // The engine runs once, in the project's code folder, and is given that same folder as --dir.
  EXPECT_EQ(c.log("mg"), code.string() + " blocks add payments --check-timeout 660s --progress --json --dir " +
                            code.string() + " --lang en\n");
  const std::string install = code.string() + " install --ignore-workspace --no-frozen-lockfile\n";
  // The same install line appears twice. The two logs are separate files, so this shows how often
  // pnpm ran and not where the engine's run fell between.
  EXPECT_EQ(c.log("pnpm"), install + install);
  const json::Value made_doc = made.json();
  // The count adds the plan's one file, a.ts, to the two generated ones, b.ts and c.ts, and makes
  // 3.
  EXPECT_EQ(json::write(kf::member(made_doc, "features")),
            R"({"features":["payments"],"files":3,"handoffs":["set STRIPE_KEY"]})");
  EXPECT_EQ(json::write(kf::member(made_doc, "warnings")), R"(["left for you: set STRIPE_KEY"])");

  // Written only now, so the first creation ran at full speed. From here each install takes three
  // seconds, which gives the status polls and the second request time to meet a running creation.
  write_file(c.fake.path() / "pnpm.sleep", "3");
  // The request returns only when the creation is over, so it needs a thread of its own. The
  // thread works on c by reference and must be joined before c is destroyed. The checks until then
  // are EXPECT and not ASSERT, because an early return with the thread still joinable would end
  // the test program.
  std::thread slow([&] {
    auto r = c.s->call("POST", "/api/templates/demo/instantiate",
                       R"({"id":"slow","title":"Slow","features":[{"id":"payments"}]})");
    EXPECT_EQ(r.status, 200u) << r.body;
  });
  json::Value status = c.s->poll("/api/projects/slow/creation", [](const json::Value& v) {
    return kf::str(v, "step") == "installing";
  });
  EXPECT_EQ(json::write(kf::member(status, "creating")), "true");
  EXPECT_TRUE(kf::str(status, "text").starts_with("installing the project's packages (")) << json::write(status);
  // The creation waits for the install on a thread of its own, not on one
  // of the blocking pool.
  std::string names;
  // Linux gives each thread a folder under task, and its comm file holds the thread's name and a
  // line break. Searching with the line break keeps a longer name with the same beginning from
  // matching.
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(c.s->k.pid()) + "/task"))
    names += rez::testing::read_file(task.path() / "comm");
  EXPECT_NE(names.find("rez-creation\n"), std::string::npos) << names;
  // The same id while the first creation still runs. The sentence differs from the one for a
  // finished project, but both answer 409.
  auto twice = c.s->call("POST", "/api/templates/demo/instantiate", R"({"id":"slow","title":"Slow"})");
  EXPECT_EQ(twice.status, 409u);
  EXPECT_EQ(twice.body,
            R"({"error":"project 'slow' is still being made — wait for it to finish, or pick another id"})");
  slow.join();
}

// A built-in template the builder publishes from Ruz Irazuzaru: with the
// cloud on it is forked through the builder, which nobody is signed in to
// here, so the copy this build holds is used and the answer says why. An
// unknown sign-in recipe is refused before anything is written.
TEST(TemplatesKivd, AForkThatCannotBeMadeFallsBackToTheBuiltInCopy) {
  Creation c;
  ASSERT_TRUE(c.s->healthy) << c.s->k.err();
  // Written after the program is up, so the creation has to read the file when it needs it. The
  // entry says that plain-starter is published under another repository name, which is the name
  // the warning below repeats.
  write_file(c.s->home.config() / "rez-zevireru" / "template-catalogue.json",
             R"({"fetchedAt":"2026-01-01T00:00:00Z","templates":[{"manifest":{"id":"plain-starter","label":"P","summary":"S"},)"
             R"("info":{"source":"git-artifacts","status":"published","repo":"tpl-plain-starter"}}],"disabled":[]})");
  auto made = c.s->call("POST", "/api/templates/plain-starter/instantiate", R"({"id":"forked","title":"Forked"})");
  ASSERT_EQ(made.status, 200u) << made.body;
  const json::Value doc = made.json();
  // Asserted before the first element is read, and exactly one, so no other trouble hides behind
  // the expected sentence.
  ASSERT_EQ(kf::member(doc, "warnings").as_array().size(), 1u) << made.body;
  EXPECT_EQ(kf::member(doc, "warnings").as_array()[0].as_string(),
            "started from the copy of 'plain-starter' bundled in this build, not from a fork of tpl-plain-starter: "
            "sign in to sync this project to the cloud");
  // The demo template is used here, so the refusal comes from the recipe alone. The answer is 404
  // and not 400, as status_of_sentence gives for a sentence with "no such" in it.
  auto recipe = c.s->call("POST", "/api/templates/demo/instantiate", R"({"id":"signin","title":"S","auth":"magic"})");
  EXPECT_EQ(recipe.status, 404u) << recipe.body;
  EXPECT_EQ(recipe.body, R"({"error":"no such sign-in recipe: magic"})");
  EXPECT_FALSE(fs::exists(c.root / "signin"));
}

// A template only the builder publishes, with the person signed in: the
// builder (a loopback stand-in) makes the platform project and forks
// tpl-hosted, which git reaches as a real bare repository through the
// person's git configuration. The project starts from the clone: the
// template's files filled in, its history with the project's first commit
// on top, the fork as origin and the platform project recorded. A fork the
// builder answers in another provider's case archives the platform project
// and, with no copy in this build, makes nothing.
TEST(TemplatesKivd, ATemplateForkedInTheCloudIsWhatTheProjectStartsFrom) {
  REZ_NEED_PROGRAM("gnome-keyring-daemon", "gnome-keyring");
  REZ_NEED_PROGRAM("dbus-daemon", "dbus");
  rez::testing::TempDir w;
  kf::HostedSignIn hosted(w / "hosted");
  ASSERT_TRUE(hosted.ready()) << hosted.why();
  const std::string fork_url = "https://acct.artifacts.cloudflare.net/git/ns/tpl-hosted";
  const fs::path work = w / "work", bare = w / "tpl.git";
  // A template that is a repository of its own keeps its manifest and bundle under .mossgate,
  // unlike the local ones, whose files stand beside a repo folder.
  write_file(work / ".mossgate/template.json",
             R"({"id":"hosted","label":"Hosted","summary":"From the cloud","version":"2.0.0"})");
  write_file(work / ".mossgate/rez/bundle.json", R"({"version":4,"project":{"id":"__rez_name__","title":"__rez_title__"}})");
  write_file(work / "README.md", "# __rez_title__\n");
  write_file(work / "src/app.ts", "export const name = '__rez_name__';\n");
  // set -e stops at the first command that fails. The git commands before the last are quiet, so
  // the output is just the commit's hash. Name and mail are given on the command line, so the
  // commit does not depend on the machine's git settings.
  auto published = rez::testing::run_shell(
      "set -e; cd '" + work.string() + "'; git init -q -b main; git add -A; "
      "git -c user.name=t -c user.email=t@e commit -q -m 'the template'; git clone -q --bare . '" + bare.string() +
      "'; git rev-parse HEAD");
  ASSERT_EQ(published.code, 0) << published.err;
  const std::string template_commit(rez::text::trim(published.out));
  const std::string made_project = R"({"status":200,"body":{"success":true,"data":{"project":{"id":"zp-1"}}}})";
  const std::string token = R"({"status":200,"body":{"success":true,"data":{"token":"tok-r","url":")" + fork_url + R"("}}})";
  // Sets the builder's answers for the whole exchange: make the project, fork the repository, hand
  // out a token. The provider's name is the one part that varies, so the two halves of this test
  // differ in nothing else.
  auto answer_fork = [&](const std::string& provider) {
    hosted.builder(R"({"POST /api/zevireru/projects":)" + made_project +
                   R"(,"POST /api/zevireru/projects/zp-1/repo":{"status":200,"body":{"success":true,"data":{"repo":)"
                   R"({"provider":")" + provider + R"(","url":")" + fork_url + R"(","defaultBranch":"main"}}}})" +
                   R"(,"POST /api/zevireru/projects/zp-1/repo/token":)" + token + "}");
  };
  answer_fork("artifacts");
  Creation c(hosted.env());
  ASSERT_TRUE(c.s->healthy) << c.s->k.err();
  // insteadOf makes git replace the fork's address with the local bare repository, so clone and
  // remote use the real address while no network is needed. The protocol entry permits the file
  // transport also where git would limit it.
  write_file(c.s->home.dir / "home/.gitconfig", "[url \"file://" + bare.string() + "\"]\n\tinsteadOf = " + fork_url +
                                                    "\n[protocol \"file\"]\n\tallow = always\n");
  write_file(c.s->home.config() / "rez-zevireru" / "template-catalogue.json",
             R"({"fetchedAt":"2026-01-01T00:00:00Z","templates":[{"manifest":{"id":"hosted","label":"Hosted",)"
             R"("summary":"From the cloud","version":"2.0.0"},"info":{"source":"git-artifacts","status":"published",)"
             R"("repo":"tpl-hosted"}}],"disabled":[]})");

  auto made = c.s->call("POST", "/api/templates/hosted/instantiate", R"({"id":"shop","title":"My Shop"})");
  ASSERT_EQ(made.status, 200u) << made.body;
  const json::Value doc = made.json();
  // No warning means that the fork was really used; a fallback to a built-in copy would have said
  // so here.
  EXPECT_TRUE(kf::member(doc, "warnings").as_array().empty()) << made.body;
  const json::Value& meta = kf::member(kf::member(doc, "project"), "meta");
  EXPECT_EQ(kf::str(meta, "zevireruProjectId"), "zp-1");
  const fs::path code = kf::str(meta, "repo");
  EXPECT_EQ(rez::testing::read_file(code / "README.md"), "# My Shop\n");
  EXPECT_EQ(rez::testing::read_file(code / "src/app.ts"), "export const name = 'shop';\n");
  // %P prints the parents' hashes before the subject. The project's commit must therefore begin
  // with the template's commit, and the template's own line begins with a space because a first
  // commit has no parent.
  auto history = rez::testing::run_shell("(cd '" + code.string() +
                                         "' && git --no-pager log --format='%P %s' && git remote get-url origin && "
                                         "git show HEAD:.mossgate/template.json)");
  ASSERT_EQ(history.code, 0) << history.err;
  EXPECT_TRUE(history.out.starts_with(template_commit + " Start from the Rez template hosted v2.0.0\n the template\n" +
                                      fork_url + "\n"))
      << history.out;
  // The space after the colon is not in the manifest written above, so this is the creation's own
  // copy of it, committed with the project.
  EXPECT_NE(history.out.find("\"id\": \"hosted\""), std::string::npos) << history.out;
  // The folder the fork was cloned into beside the code must be gone once the project stands.
  EXPECT_FALSE(fs::exists(code.parent_path() / ".shop.fork"));
  // A PATCH is how the platform project gets archived, as the second half shows, so a successful
  // creation must not send one.
  std::string asked;
  for (const auto& a : hosted.asked()) asked += kf::str(a, "method") + " " + kf::str(a, "path") + "\n";
  EXPECT_EQ(asked.find("PATCH"), std::string::npos) << asked;

  // The fork in another provider's case: archived, and nothing made.
  answer_fork("Artifacts");
  // The only change is a capital letter in the provider's name, so the comparison has to be exact.
  // There is no built-in copy to fall back on, and the refusal gives both reasons in one sentence.
  auto refused = c.s->call("POST", "/api/templates/hosted/instantiate", R"({"id":"other","title":"Other"})");
  EXPECT_EQ(refused.status, 400u) << refused.body;
  EXPECT_EQ(kf::str(refused.json(), "error"),
            "template 'hosted' lives in Ruz Irazuzaru and this build holds no copy of it: the builder answered a "
            "'Artifacts' repository for the fork, not a Ruz Irazuzaru one");
  // The archiving has to be the last thing asked of the builder, after the answer that was
  // refused.
  const auto last = hosted.asked().back();
  EXPECT_EQ(kf::str(last, "method") + " " + kf::str(last, "path"), "PATCH /api/zevireru/projects/zp-1");
  EXPECT_FALSE(fs::exists(c.root / "other"));
}

// Answers the template does not offer are refused before anything is
// written; options and choices come as answer lists.
TEST(TemplatesKivd, AnswersTheTemplateDoesNotOfferWriteNothing) {
  Creation c;
  ASSERT_TRUE(c.s->healthy) << c.s->k.err();
  // Each pair is one more member for the request and the sentence it must bring. The demo declares
  // none of these things, so each sentence ends with "none" where it would list what is on offer.
  const std::pair<const char*, const char*> refusals[] = {
      {R"("options":[{"id":"api","enabled":true}])", "'api' is not an option on template 'demo'. Options: none"},
      {R"("choices":[{"id":"ui","value":"mui"}])", "'ui' is not a choice on template 'demo'. Choices: none"},
      {R"("enabledServices":["db"])", "'db' is not an optional service on template 'demo'. Optional: none"},
      {R"("optionalSkills":["tidy"])", "'tidy' is not an optional skill of template 'demo'. Optional: none"},
      {R"("bindings":[{"id":"supabase"}])", "'supabase' is not a binding on this template. Bindings: none"},
  };
  for (const auto& [extra, sentence] : refusals) {
    // The text before it ends with a comma, so the extra member completes the object.
    auto r = c.s->call("POST", "/api/templates/demo/instantiate",
                       std::string(R"({"id":"nope","title":"Nope",)") + extra + "}");
    EXPECT_EQ(r.status, 400u) << extra << " " << r.body;
    EXPECT_EQ(kf::str(r.json(), "error"), sentence) << extra;
  }
  EXPECT_FALSE(fs::exists(c.root / "nope"));
  // A folder asked for must be an existing absolute folder outside the
  // projects folder.
  for (const std::string folder : {std::string("relative/place"), (c.root / "inside").string()}) {
    // Made to exist so that the second folder is refused for where it lies and not because it is
    // missing.
    fs::create_directories(c.root / "inside");
    auto r = c.s->call("POST", "/api/templates/demo/instantiate",
                       R"({"id":"nope","title":"Nope","folder":)" + json::write(json::Value(folder)) + "}");
    // The two folders fail for different reasons and either status will do. What counts is that
    // the sentence names the folder that was asked for.
    EXPECT_TRUE(r.status == 400u || r.status == 409u) << folder << " " << r.body;
    EXPECT_NE(kf::str(r.json(), "error").find(folder), std::string::npos) << r.body;
  }
  EXPECT_FALSE(fs::exists(c.root / "nope"));
  // The list forms are read: an answer the options take goes through.
  write_file(c.tpl.path() / "opt" / "template.json",
             R"({"id":"opt","label":"Opt","summary":"S","version":"1.0.0",)"
             R"("options":[{"id":"api","label":"API","default":true,"excludePaths":["api"]}]})");
  write_file(c.tpl.path() / "opt" / "repo" / "api" / "x.ts", "x\n");
  write_file(c.tpl.path() / "opt" / "repo" / "README.md",
             "# __rez_title__\n// rez:option:api:start\nwith an api\n// rez:option:api:end\n");
  auto made = c.s->call("POST", "/api/templates/opt/instantiate",
                        R"({"id":"opt-app","title":"A <b> app","options":[{"id":"api","enabled":false}]})");
  ASSERT_EQ(made.status, 200u) << made.body;
  EXPECT_FALSE(fs::exists(c.root / "opt-app" / "opt-app" / "api"));
  // One line checks two things. The block between the option's markers is gone together with the
  // marker lines, and the title's angle brackets are written as &lt; and &gt; in this file.
  EXPECT_EQ(rez::testing::read_file(c.root / "opt-app" / "opt-app" / "README.md"), "# A &lt;b&gt; app\n");
}

TEST(TemplatesKivd, AMissingFeaturesEngineWritesNothing) {
  rez::testing::TempDir none;
  Creation c({{"REZ_MG_BIN", (none.path() / "mg").string()}});
  ASSERT_TRUE(c.s->healthy) << c.s->k.err();
  auto r = c.s->call("POST", "/api/templates/demo/instantiate",
                     R"({"id":"nomg","title":"No mg","features":[{"id":"payments"}]})");
  // The creation answers 400 here, while the features routes answer 424 for the same missing
  // engine.
  EXPECT_EQ(r.status, 400u);
  EXPECT_TRUE(kf::str(r.json(), "error").starts_with("features were asked for, and ")) << r.body;
  EXPECT_FALSE(fs::exists(c.root / "nomg"));
}

}  // namespace
}  // namespace rez::templates

namespace rez::templates {
namespace {

// A message may go to the error output or to a file under logs, so both are joined before the
// search. The calls with an error code end the loop without an exception when the folder is
// missing or changes while it is read.
std::string read_logs(const kf::Home& home, const kf::Child& k) {
  std::string all = k.err();
  std::error_code ec;
  for (fs::recursive_directory_iterator it(home.dir.path() / "logs", ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) all += rez::testing::read_file(it->path());
  return all;
}

// kivd killed while a creation's install sleeps: the next start clears the
// half-made project and leaves the finished one alone.
TEST(TemplatesKivd, AKilledCreationIsClearedAtTheNextStart) {
  rez::testing::TempDir tpl, fake, chosen;
  write_demo(tpl.path() / "demo");
  fake_program(fake.path(), "pnpm");
  fake_program(fake.path(), "mg", R"({"schema":"mg.blocks/1","ok":true})");
  // The same surroundings as Creation sets up, built by hand because the program has to be killed
  // and started a second time on the same home.
  std::map<std::string, std::string> env{{"MACHINE_TOKEN", kf::kToken},
                                         {"REZ_TEMPLATES", tpl.path().string()},
                                         {"PATH", fake.path().string() + ":" + std::string(std::getenv("PATH"))}};
  kf::Home home;
  // Port 0 lets the system choose a free port; the one in use is read back from what the program
  // reports.
  const std::vector<std::string> args = {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"};
  // Started again until it is up (a loaded machine starts it slowly).
  auto start = [&](std::unique_ptr<kf::Child>& k) -> std::uint16_t {
    for (int attempt = 0; attempt < 3; ++attempt) {
      // The process is created on the first attempt only. The later attempts wait again for the
      // same one, so a slow start does not leave two programs on one data folder.
      if (!k) k = std::make_unique<kf::Child>(home, args, env);
      if (auto info = kf::wait_info(home.data()); info && kf::wait_healthy(kf::port_of(*info)))
        return kf::port_of(*info);
    }
    // 0 stands for "did not come up" and cannot be mistaken for a real port.
    return 0;
  };
  {
    std::unique_ptr<kf::Child> k;
    auto port = start(k);
    ASSERT_NE(port, 0) << k->err();
    // Finished before pnpm is slowed down. This is the project that the next start must leave as
    // it is.
    auto shop = kf::call(port, "POST", "/api/templates/demo/instantiate", R"({"id":"shop","title":"Shop"})", "ui");
    ASSERT_TRUE(shop && shop->status == 200u) << (shop ? shop->body : "no answer");
    // Four seconds in each install give the test time to see both creations waiting there before
    // it kills the program.
    write_file(fake.path() / "pnpm.sleep", "4");
    std::thread slow([port] {
      (void)kf::call(port, "POST", "/api/templates/demo/instantiate",
                     R"({"id":"slow","title":"Slow","features":[{"id":"payments"}]})", "ui");
    });
    // A second one whose code goes into a folder the person chose.
    std::thread picked([port, &chosen] {
      (void)kf::call(port, "POST", "/api/templates/demo/instantiate",
                     R"({"id":"picked","title":"Picked","features":[{"id":"payments"}],"folder":)" +
                         json::write(json::Value(chosen.path().string())) + "}",
                     "ui");
    });
    // Both must have reached the install before the kill, since the test is about projects that
    // are half made on disk. The wait is at most 160 × 50 ms, or 8 seconds, for each of them.
    for (const char* id : {"slow", "picked"})
      for (int i = 0; i < 160; ++i) {
        auto st = kf::call(port, "GET", std::string("/api/projects/") + id + "/creation", "", "ui");
        if (st && st->body.find("\"installing\"") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    // EXPECT and not ASSERT, because two threads are still running and have to be joined further
    // down.
    EXPECT_TRUE(fs::exists(home.root() / "slow"));
    EXPECT_TRUE(fs::exists(chosen.path() / "picked" / "README.md"));
    // SIGKILL cannot be caught, so the program gets no chance to tidy up and everything must be
    // done by the next start.
    k->signal(SIGKILL);
    k->wait();
    // The requests lose their connection when the program dies, which lets both threads end. Their
    // answers were dropped on purpose.
    slow.join();
    picked.join();
  }
  // Left over from the killed run. Without it the second start has to wait for the new program's
  // own details and cannot take up the old port.
  fs::remove(home.data() / "kivd.json");
  std::unique_ptr<kf::Child> again_k;
  ASSERT_NE(start(again_k), 0) << again_k->err();
  const kf::Child& again = *again_k;
  bool cleared = false;
  // The start may be answering before the clearing has been logged, so the log is read again for
  // up to 100 × 100 ms, or 10 seconds.
  for (int i = 0; i < 100 && !cleared; ++i) {
    cleared = read_logs(home, again).find("cleared the half-made project 'slow' (creation began ") != std::string::npos;
    if (!cleared) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(cleared) << read_logs(home, again);
  EXPECT_FALSE(fs::exists(home.root() / "slow"));
  const std::string logs = read_logs(home, again);
  EXPECT_NE(logs.find("cleared the half-made project 'picked' (creation began "), std::string::npos) << logs;
  EXPECT_NE(logs.find("the half-made project 'picked' had its code in " + (chosen.path() / "picked").string() +
                      ": left there; remove it before making 'picked' again"),
            std::string::npos)
      << logs;
  EXPECT_FALSE(fs::exists(home.root() / "picked"));
  // The project's own folder goes, but code in a folder the person chose is left for them to
  // remove. The log line checked above tells them where it is.
  EXPECT_TRUE(fs::exists(chosen.path() / "picked" / "README.md"));
  EXPECT_TRUE(fs::exists(home.root() / "shop" / ".rez-created"));
  EXPECT_TRUE(fs::exists(home.root() / "shop" / "shop" / "README.md"));
}

}  // namespace
}  // namespace rez::templates

namespace rez::templates {
namespace {

// The theme written between the markers, the project saved as a template,
// and the bindings of a project made from a template.
TEST(TemplatesKivd, ThemeSaveAndBindings) {
  Creation c;
  ASSERT_TRUE(c.s->healthy) << c.s->k.err();
  auto& s = *c.s;
  ASSERT_EQ(s.call("POST", "/api/templates/demo/instantiate", R"({"id":"shop","title":"My Shop"})").status, 200u);
  auto state = s.call("GET", "/api/projects/shop/template");
  ASSERT_EQ(state.status, 200u) << state.body;
  EXPECT_EQ(kf::str(state.json(), "brandFile"), "src/styles/brand.css");
  // Kept in a variable because script refers to a part of it.
  const json::Value state_doc = state.json();
  const json::Value& script = kf::member(state_doc, "script");
  EXPECT_FALSE(script.is_null()) << state.body;
  EXPECT_EQ(kf::str(script, "id"), "template:.:demo");
  // The install is offered as one shell script: change to the code folder, then run the template's
  // package manager. The -e flag stops it if the folder is gone, so nothing is installed
  // elsewhere.
  EXPECT_EQ(json::write(kf::member(script, "argv")),
            "[\"bash\",\"-ec\",\"cd " + (c.root / "shop" / "shop").string() + "\\npnpm install --ignore-workspace\"]");

  auto put = s.call("PUT", "/api/projects/shop/branding",
                    R"({"palette":[{"name":"Ink","hex":"#111111","role":"text"},{"name":"Paper","hex":"#ffffff","role":"background"},{"name":"Go","hex":"#0055ff","role":"accent"}],"fonts":[{"role":"body","family":"Inter"}]})");
  ASSERT_EQ(put.status, 200u) << put.body;
  auto theme = s.call("POST", "/api/projects/shop/template/theme");
  ASSERT_EQ(theme.status, 200u) << theme.body;
  fs::path brand = c.root / "shop" / "shop" / "src" / "styles" / "brand.css";
  // Kept to compare with the file after a second run.
  std::string first = rez::testing::read_file(brand);
  // The text before the start marker and the end marker itself must come through, since only what
  // lies between them belongs to the theme.
  EXPECT_TRUE(first.starts_with("body{}\n/* @rez:brand:start */\n")) << first;
  EXPECT_TRUE(first.ends_with("/* @rez:brand:end */\n")) << first;
  // The light set carries the surfaces, the accent as primary and the
  // faces; the dark set the brand colours only (a light palette).
  EXPECT_NE(first.find(":root {\n  --background: #ffffff;\n  --foreground: #111111;\n"), std::string::npos) << first;
  EXPECT_NE(first.find("  --primary: #0055ff;\n  --primary-foreground: #fafafa;"), std::string::npos) << first;
  EXPECT_NE(first.find("  --font-body: \"Inter\", ui-sans-serif, system-ui, sans-serif;\n}\n\n.dark {\n  --primary: #0055ff;"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("@import url(\"https://fonts.googleapis.com/css2?family=Inter&display=swap\");"),
            std::string::npos);
  const json::Value written = theme.json();
  EXPECT_EQ(kf::str(written, "path"), brand.string());
  EXPECT_EQ(kf::str(written, "note"), "3 swatches and 1 fonts written between the markers; reload the preview");
  // Both keys are absent when no pair fails, not present with an empty list.
  EXPECT_FALSE(written.find("contrast"));
  EXPECT_FALSE(written.find("warnings"));
  // Writing the same theme again must give the same bytes. This fails if the text between the
  // markers is added to and not replaced.
  ASSERT_EQ(s.call("POST", "/api/projects/shop/template/theme").status, 200u);
  EXPECT_EQ(rez::testing::read_file(brand), first);

  // A text too light for its page: one failing pair, answered and noted.
  ASSERT_EQ(s.call("PUT", "/api/projects/shop/branding",
                   R"({"palette":[{"name":"Ink","hex":"#777777","role":"text"},{"name":"Paper","hex":"#ffffff","role":"background"},{"name":"Go","hex":"#0055ff","role":"primary"}]})")
                .status,
            200u);
  auto weak = s.call("POST", "/api/projects/shop/template/theme");
  ASSERT_EQ(weak.status, 200u) << weak.body;
  EXPECT_TRUE(kf::str(weak.json(), "note").ends_with("reload the preview. 1 text/background pair is below WCAG AA: see warnings"))
      << weak.body;
  // #777777 has a relative luminance of about 0.184 and white has 1, so the ratio is 1.05 / 0.234,
  // or about 4.48. That is just below the 4.5 needed, and the theme is written all the same, with
  // a warning.
  EXPECT_EQ(json::write(kf::member(weak.json(), "contrast")),
            R"([{"mode":"light","text":"--foreground","textHex":"#777777","background":"--background","backgroundHex":"#ffffff","ratio":4.48,"needs":4.5}])");
  EXPECT_EQ(kf::member(weak.json(), "warnings").as_array().size(), 1u);
  // No accent and no action: refused, the file as it was.
  const std::string before = rez::testing::read_file(brand);
  // This palette has a text colour only. The theme cannot choose a primary colour without an
  // accent or action swatch, so it must refuse before it touches the file.
  ASSERT_EQ(s.call("PUT", "/api/projects/shop/branding", R"({"palette":[{"name":"Ink","hex":"#111111","role":"text"}]})").status,
            200u);
  auto no_accent = s.call("POST", "/api/projects/shop/template/theme");
  EXPECT_EQ(no_accent.status, 400u);
  EXPECT_EQ(kf::str(no_accent.json(), "error"),
            "the Branding palette has no accent (or action) swatch yet — set one, or apply a styling preset first");
  EXPECT_EQ(rez::testing::read_file(brand), before);

  // Made without a template, so no brand file was ever declared for it. It serves again below as
  // the project that has no patterns.
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"plain","title":"Plain"})").status, 200u);
  ASSERT_EQ(s.call("PUT", "/api/projects/plain/branding", R"({"palette":[{"name":"Ink","hex":"#111111","role":"text"}]})").status,
            200u);
  auto plain = s.call("POST", "/api/projects/plain/template/theme");
  EXPECT_EQ(plain.status, 400u);
  EXPECT_EQ(plain.body,
            R"({"error":"this project was not started from a template, so there is no declared brand file to write the theme into"})");

  // What the project keeps of its template; a plain project has none, an
  // unknown one is not there.
  ASSERT_EQ(s.call("PUT", "/api/projects/shop/branding",
                   R"({"palette":[{"name":"Go","hex":"#0055ff","role":"accent"}],"guide":{"generatedAt":"2026-01-01T00:00:00Z","sections":[{"id":"colour","title":"Colour","body":"Blue","status":"approved"},{"id":"type","title":"Type","body":"Inter","status":"proposed"}]}})")
                .status,
            200u);
  auto patterns = s.call("GET", "/api/projects/shop/template/patterns");
  ASSERT_EQ(patterns.status, 200u) << patterns.body;
  // The keys are joined in the order they are served, so an added, missing or moved key fails the
  // comparison.
  std::string keys;
  const json::Value pat = patterns.json();
  for (const auto& [k, v] : pat.as_object()) keys += k + " ";
  EXPECT_EQ(keys, "template templateFound charter decisions design guide technology skills agentsFile ");
  EXPECT_EQ(kf::str(kf::member(pat, "template"), "id"), "demo");
  EXPECT_EQ(json::write(kf::member(pat, "templateFound")), "true");
  // Of the two sections saved above only the approved one is given; the proposed one does not
  // count as a pattern yet.
  EXPECT_EQ(json::write(kf::member(pat, "guide")), R"([{"id":"colour","title":"Colour","body":"Blue","status":"approved"}])");
  EXPECT_TRUE(kf::member(pat, "agentsFile").is_null());
  // The file is added by hand after the first answer, so the second shows that the code folder is
  // looked at on each request.
  write_file(c.root / "shop" / "shop" / "AGENTS.md", "# Agents\n");
  EXPECT_EQ(kf::str(s.call("GET", "/api/projects/shop/template/patterns").json(), "agentsFile"), "AGENTS.md");
  // The project exists but has no template, and an unknown project has neither. Both answer 404,
  // and only the sentence tells them apart.
  auto no_template = s.call("GET", "/api/projects/plain/template/patterns");
  EXPECT_EQ(no_template.status, 404u);
  EXPECT_EQ(kf::str(no_template.json(), "error"),
            "no such template: project 'plain' was not started from a template, so there are no template patterns to read");
  auto nobody = s.call("GET", "/api/projects/nobody/template/patterns");
  EXPECT_EQ(nobody.status, 404u);
  EXPECT_EQ(kf::str(nobody.json(), "error"), "no such project: nobody");
  EXPECT_EQ(s.call("GET", "/api/projects/nobody/template").status, 404u);

  auto saved = s.call("POST", "/api/projects/shop/template/save", R"({"id":"shop-tpl","label":"Shop"})");
  ASSERT_EQ(saved.status, 200u) << saved.body;
  // The saved copy equals the demo's own README, so "My Shop" and "shop" were turned back into the
  // placeholders they came from.
  EXPECT_EQ(rez::testing::read_file(c.tpl.path() / "shop-tpl" / "repo" / "README.md"), "# __rez_title__\n\n__rez_name__\n");
  EXPECT_NE(listed_ids(s.call("GET", "/api/templates").json()).find("shop-tpl"), std::string::npos);
  auto again = s.call("POST", "/api/projects/shop/template/save", R"({"id":"shop-tpl","label":"Shop"})");
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(again.body, R"({"error":"template 'shop-tpl' already exists"})");

  auto bindings = s.call("GET", "/api/projects/shop/bindings");
  ASSERT_EQ(bindings.status, 200u) << bindings.body;
  // A template that declares no bindings still gets the guarded environments, which do not depend
  // on it.
  EXPECT_EQ(bindings.body,
            R"({"bindings":[],"specs":[],"guardedEnvironments":{"prefix":"prod","names":["prod","prd","live"]}})");
  auto nope = s.call("POST", "/api/projects/shop/bindings", R"({"bindings":[{"id":"nope"}]})");
  EXPECT_EQ(nope.status, 400u);
  EXPECT_TRUE(kf::str(nope.json(), "error").starts_with("'nope' is not a binding on this template. Bindings: "))
      << nope.body;
}

}  // namespace
}  // namespace rez::templates

namespace rez::templates {
namespace {

// Eight creations of distinct ids and two of one id at once.
TEST(TemplatesKivd, CreationsAtOnce) {
  Creation c;
  ASSERT_TRUE(c.s->healthy) << c.s->k.err();
  std::vector<std::thread> threads;
  // Sized before the threads start. Each thread writes only its own element and the vectors are
  // not resized meanwhile, so no lock is needed; join makes the results visible to the checks.
  std::vector<kf::Answer> distinct(8), pair(2);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // The number is captured by value, because the loop's variable goes on changing while the
      // threads run.
      distinct[i] = c.s->call("POST", "/api/templates/demo/instantiate",
                              R"({"id":"p)" + std::to_string(i) + R"(","title":"P"})");
    });
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      pair[i] = c.s->call("POST", "/api/templates/plain-starter/instantiate", R"({"id":"same","title":"Same"})");
    });
  for (auto& t : threads) t.join();
  for (const auto& a : distinct) EXPECT_EQ(a.status, 200u) << a.body;
  // Exactly one of the two may win. The other is told either that the project is still being made
  // or that it already exists, depending on how far the winner had come, so both sentences are
  // accepted.
  int ok = 0;
  for (const auto& a : pair) {
    if (a.status == 200u) {
      ++ok;
      continue;
    }
    EXPECT_TRUE(a.body == R"({"error":"project 'same' is still being made — wait for it to finish, or pick another id"})" ||
                a.body == R"({"error":"project 'same' already exists"})")
        << a.body;
  }
  EXPECT_EQ(ok, 1);
  // A marker in each folder shows that the creations at once did not disturb one another.
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(fs::exists(c.root / ("p" + std::to_string(i)) / ".rez-created")) << i;
}

}  // namespace
}  // namespace rez::templates

namespace rez::templates {
namespace {

// The features engine on a template, in a scratch copy that is removed.
TEST(TemplatesKivd, FeaturesListAndPlan) {
  Creation c;
  ASSERT_TRUE(c.s->healthy) << c.s->k.err();
  auto list = c.s->call("GET", "/api/templates/demo/features");
  ASSERT_EQ(list.status, 200u) << list.body;
  json::Value doc = list.json();
  EXPECT_EQ(json::write(kf::member(doc, "ok")), "true");
  EXPECT_EQ(kf::str(kf::member(doc, "result"), "schema"), "mg.blocks/1");
  std::string logged = c.log("mg");
  EXPECT_NE(logged.find("blocks list --json --dir "), std::string::npos) << logged;
  // The engine is pointed at a folder named stage-app and not at the template itself, so a run
  // cannot change the template.
  EXPECT_NE(logged.find("/stage-app --lang en"), std::string::npos) << logged;
  auto plan = c.s->call("POST", "/api/templates/demo/features", R"({"features":[{"id":"payments"}]})");
  ASSERT_EQ(plan.status, 200u) << plan.body;
  EXPECT_NE(c.log("mg").find("blocks plan payments --json"), std::string::npos);
  // The scratch folders are gone.
  std::string scratch = c.log("mg").substr(0, c.log("mg").find(' '));
  EXPECT_FALSE(fs::exists(scratch)) << scratch;
  // The language is checked against a fixed pair of values, and the sentence repeats what was
  // sent.
  auto bad = c.s->call("POST", "/api/templates/demo/features", R"({"features":[{"id":"x"}],"lang":"fr"})");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body, R"({"error":"lang is 'en' or 'es-MX', not 'fr'"})");
  EXPECT_EQ(c.s->call("GET", "/api/templates/nope/features").status, 404u);
}

TEST(TemplatesKivd, FeaturesWithoutTheEngineAnswer424) {
  rez::testing::TempDir none;
  // The features routes answer 424 when the engine itself is missing, which sets this apart from a
  // template or a request that is wrong.
  Creation c({{"REZ_MG_BIN", (none.path() / "mg").string()}});
  ASSERT_TRUE(c.s->healthy) << c.s->k.err();
  auto r = c.s->call("GET", "/api/templates/demo/features");
  EXPECT_EQ(r.status, 424u);
  EXPECT_TRUE(kf::str(r.json(), "error").starts_with("the `mg` command line was not found or cannot be run (")) << r.body;
}

// A project's features run in its own repository and its branding seeded
// from the built-in theme.
TEST(TemplatesKivd, ProjectFeaturesRunAndBrandingSeed) {
  Creation c;
  ASSERT_TRUE(c.s->healthy) << c.s->k.err();
  auto& s = *c.s;
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"plain","title":"Plain"})").status, 200u);
  auto meta = s.call("GET", "/api/projects/plain");
  ASSERT_EQ(meta.status, 200u) << meta.body;

  // Well formed but without a feature, so it is refused with 400 and a sentence. The request after
  // it lacks subcommand altogether and is turned away with 422.
  auto refused = s.call("POST", "/api/projects/plain/features", R"({"subcommand":"add"})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_TRUE(kf::str(refused.json(), "error").starts_with("add needs at least one feature: ")) << refused.body;
  EXPECT_EQ(s.call("POST", "/api/projects/plain/features", R"({"features":[]})").status, 422u);  // no subcommand
  auto nobody = s.call("POST", "/api/projects/nobody/features", R"({"subcommand":"list"})");
  EXPECT_EQ(nobody.status, 404u) << nobody.body;
  EXPECT_EQ(kf::str(nobody.json(), "error"), "no such project: nobody");

  auto listed = s.call("POST", "/api/projects/plain/features", R"({"subcommand":"list"})");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  const json::Value r = listed.json();
  EXPECT_EQ(json::write(kf::member(r, "ok")), "true");
  EXPECT_EQ(kf::num(r, "exitCode"), 0);
  EXPECT_EQ(kf::str(kf::member(r, "result"), "schema"), "mg.blocks/1");
  EXPECT_EQ(json::write(kf::member(r, "timedOut")), "false");
  const std::string log = c.log("mg");
  EXPECT_NE(log.find(" blocks list --json --dir "), std::string::npos) << log;
  // No language was sent, so en is the default.
  EXPECT_TRUE(log.ends_with(" --lang en\n")) << log;
  // The run's folder is the project's repository, and the engine ran there.
  const std::string repo = log.substr(0, log.find(' '));
  // The space after the path rules out a longer path that merely begins the same way.
  EXPECT_NE(log.find("--dir " + repo + " "), std::string::npos) << log;

  // Seeding: an unknown source is refused before the project is read.
  auto nope = s.call("POST", "/api/projects/nobody/branding/seed", R"({"source":"mossgate-UI"})");
  EXPECT_EQ(nope.status, 400u);
  EXPECT_EQ(kf::str(nope.json(), "error"), "no seed 'mossgate-UI'. Seeds: mossgate-ui");
  ASSERT_EQ(s.call("PUT", "/api/projects/plain/branding",
                   R"({"name":"Plain","tagline":"Simple","palette":[{"name":"X","hex":"#000"}],"assets":[{"kind":"logo","path":"l.svg"}]})")
                .status,
            200u);
  // Run twice to show that seeding replaces the palette and fonts. If it added to them, the second
  // answer would count more than 13 swatches and 3 fonts.
  for (int round = 0; round < 2; ++round) {
    auto seeded = s.call("POST", "/api/projects/plain/branding/seed", R"({"source":"mossgate-ui"})");
    ASSERT_EQ(seeded.status, 200u) << seeded.body;
    EXPECT_EQ(seeded.body, R"({"ok":true,"source":"mossgate-ui","swatches":13,"fonts":3})");
  }
  const json::Value b = kf::member(s.call("GET", "/api/projects/plain/branding").json(), "branding");
  // The name, the tagline and the logo were saved before the seeding and have to survive it; only
  // the palette and fonts are taken from the theme.
  EXPECT_EQ(kf::str(b, "name"), "Plain");
  EXPECT_EQ(kf::str(b, "tagline"), "Simple");
  EXPECT_EQ(kf::member(b, "assets").as_array().size(), 1u);
  EXPECT_EQ(json::write(kf::member(b, "palette").as_array().at(4)), R"({"name":"Copper","hex":"#C2451C","role":"accent"})");
  EXPECT_EQ(json::write(kf::member(b, "fonts").as_array().at(2)),
            R"({"role":"mono","family":"JetBrains Mono","weights":["400"],"source":"fontsource"})");
}

// A template with a backend: the bind through the route writes the env file
// and .gitignore, records the non-secret half and refuses production.
TEST(TemplatesKivd, BindingsWriteTheEnvFileAndGuardProduction) {
  Creation c;
  ASSERT_TRUE(c.s->healthy) << c.s->k.err();
  auto& s = *c.s;
  const fs::path t = c.tpl.path() / "backed";
  // The template names its variables and fills each from a field of the binding: ${url} and
  // ${anonKey} stand for what the request sends.
  write_file(t / "template.json",
             R"({"id":"backed","label":"Backed","summary":"With a backend","version":"1.0.0",)"
             R"("bindings":[{"id":"supabase","label":"Supabase","summary":"Data","modes":["cloud"],"environments":["dev"],)"
             R"("env":{"cloud":{"file":".env.local","vars":{"VITE_SUPABASE_URL":"${url}","VITE_SUPABASE_ANON_KEY":"${anonKey}"}}}}]})");
  write_file(t / "repo" / "README.md", "# __rez_title__\n");
  auto made = s.call("POST", "/api/templates/backed/instantiate", R"({"id":"data","title":"Data"})");
  ASSERT_EQ(made.status, 200u) << made.body;
  const fs::path code = c.root / "data" / "data";

  // The guard comes before anything is written, so there must be no env file afterwards.
  auto prod = s.call("POST", "/api/projects/data/bindings",
                     R"({"bindings":[{"id":"supabase","mode":"cloud","environment":"prod","url":"https://a.supabase.co"}]})");
  EXPECT_EQ(prod.status, 400u);
  EXPECT_TRUE(kf::str(prod.json(), "error").starts_with("binding 'supabase': 'prod' is a guarded environment")) << prod.body;
  EXPECT_FALSE(fs::exists(code / ".env.local"));

  auto bound = s.call("POST", "/api/projects/data/bindings",
                      R"({"bindings":[{"id":"supabase","mode":"cloud","environment":"dev","url":"https://a.supabase.co","anonKey":"sb_publishable_k","projectRef":"abcdefghijklmnopqrst"}]})");
  ASSERT_EQ(bound.status, 200u) << bound.body;
  // The answer lists the names of the variables and not their values. They come in alphabetical
  // order, although the manifest puts the address first.
  EXPECT_EQ(json::write(kf::member(bound.json(), "written")),
            R"([{"file":".env.local","vars":["VITE_SUPABASE_ANON_KEY","VITE_SUPABASE_URL"]}])");
  EXPECT_EQ(rez::testing::read_file(code / ".env.local"),
            "VITE_SUPABASE_ANON_KEY=sb_publishable_k\nVITE_SUPABASE_URL=https://a.supabase.co\n");
  // The file with the values must be kept out of the repository.
  EXPECT_NE(rez::testing::read_file(code / ".gitignore").find(".env.local\n"), std::string::npos);
  const json::Value view = s.call("GET", "/api/projects/data/bindings").json();
  const json::Value& b = kf::member(view, "bindings").as_array().at(0);
  EXPECT_EQ(kf::str(b, "environment"), "dev");
  EXPECT_EQ(kf::str(b, "projectRef"), "abcdefghijklmnopqrst");
  // The key goes into the env file only. The project's record keeps what is no secret, such as the
  // environment and the project reference.
  EXPECT_EQ(b.find("anonKey"), nullptr);
  EXPECT_EQ(kf::str(kf::member(view, "specs").as_array().at(0), "id"), "supabase");

  // The development cloud binding gives the project its read-only hosted
  // MCP entry, once however often it is bound; a binding without the
  // reference takes it away again.
  const std::string entry = "supabase-cloud-abcdefghijklmnopqrst";
  const fs::path plane = c.root / "mcp-servers.json";
  ASSERT_TRUE(fs::exists(plane));
  const std::string listed = rez::testing::read_file(plane);
  EXPECT_NE(listed.find(entry), std::string::npos) << listed;
  EXPECT_NE(listed.find("read_only=true"), std::string::npos) << listed;
  // Joins the names of the project's servers. With none it returns the whole answer, so a failed
  // check prints something useful, and the later check for absence then covers all of that answer.
  auto mcp_of = [&] {
    std::string names;
    auto doc = s.call("GET", "/api/projects/data");
    const json::Value read = doc.json();  // kept: the lookups below point into it
    if (const json::Value* p = read.find("project"); p)
      if (const json::Value* ai = p->find("ai"); ai)
        for (const auto& n : kf::member(*ai, "mcp").as_array()) names += n.as_string() + " ";
    return names.empty() ? doc.body : names;
  };
  EXPECT_NE(mcp_of().find(entry), std::string::npos) << mcp_of();
  ASSERT_EQ(s.call("POST", "/api/projects/data/bindings",
                   R"({"bindings":[{"id":"supabase","mode":"cloud","environment":"dev","url":"https://a.supabase.co","anonKey":"sb_publishable_k","projectRef":"abcdefghijklmnopqrst"}]})")
                .status,
            200u);
  const std::string twice = mcp_of();
  // The first and the last place it is found are the same, so binding again did not add a second
  // entry.
  EXPECT_EQ(twice.find(entry), twice.rfind(entry)) << twice;
  // The same binding without its project reference. The entry must go from the project and from
  // the shared list of servers alike.
  ASSERT_EQ(s.call("POST", "/api/projects/data/bindings",
                   R"({"bindings":[{"id":"supabase","mode":"cloud","environment":"dev","url":"https://a.supabase.co"}]})")
                .status,
            200u);
  EXPECT_EQ(mcp_of().find(entry), std::string::npos) << mcp_of();
  EXPECT_EQ(rez::testing::read_file(plane).find(entry), std::string::npos);
}

// The records a template's bundle carries arrive in the new project with
// their ids, and its patterns say they came from the template.
TEST(TemplatesKivd, BundleRecordsArriveAndAreKnownAsTheTemplates) {
  Creation c;
  ASSERT_TRUE(c.s->healthy) << c.s->k.err();
  auto& s = *c.s;
  const fs::path t = c.tpl.path() / "ruled";
  write_file(t / "template.json", R"({"id":"ruled","label":"Ruled","summary":"With rules","version":"1.0.0"})");
  // The charter record has an id of its own in the bundle. It has to arrive under that id, which
  // is also how the patterns can be compared with the template.
  write_file(t / "bundle.json",
             R"({"version":4,"project":{"meta":{"id":"__rez_name__","title":"__rez_title__"}},)"
             R"("records":{"charter":{"next":1,"records":[{"id":"charter_1","title":"Ship small",)"
             R"("fields":{"kind":"principle","body":"One change at a time"}}],"tombstones":[]}}})");
  write_file(t / "repo" / "README.md", "# __rez_title__\n");
  auto made = s.call("POST", "/api/templates/ruled/instantiate", R"({"id":"ruled-app","title":"Ruled"})");
  ASSERT_EQ(made.status, 200u) << made.body;
  auto patterns = s.call("GET", "/api/projects/ruled-app/template/patterns");
  ASSERT_EQ(patterns.status, 200u) << patterns.body;
  const json::Value pat = patterns.json();
  // A reference into pat, which therefore has to outlive the checks below.
  const json::Value& charter = kf::member(pat, "charter");
  ASSERT_EQ(charter.as_array().size(), 1u) << patterns.body;
  EXPECT_EQ(kf::str(charter.as_array().at(0), "id"), "charter_1");
  EXPECT_EQ(kf::str(charter.as_array().at(0), "title"), "Ship small");
  EXPECT_EQ(json::write(kf::member(charter.as_array().at(0), "fromTemplate")), "true");
}

// The services a template counts on are read from the managed local
// services: one this machine has no service of warns at creation, and the
// project's template state shows it not available.
TEST(TemplatesKivd, ServicesTheTemplateCountsOnAreReadFromTheLocalServices) {
  Creation c;
  ASSERT_TRUE(c.s->healthy) << c.s->k.err();
  auto& s = *c.s;
  const fs::path t = c.tpl.path() / "serviced";
  // One required service and two optional ones, of which the request switches on only
  // maybe-service. None of them exists on the machine, so any warning depends on whether the
  // service is wanted.
  write_file(t / "template.json",
             R"({"id":"serviced","label":"Serviced","summary":"S","version":"1.0.0","requiredServices":)"
             R"([{"id":"no-such-service","mode":"required"},{"id":"maybe-service","mode":"optional"},)"
             R"({"id":"unused-service","mode":"optional"}]})");
  write_file(t / "repo" / "README.md", "# __rez_title__\n");
  auto made = s.call("POST", "/api/templates/serviced/instantiate",
                     R"({"id":"svc-app","title":"Svc","enabledServices":["maybe-service"]})");
  ASSERT_EQ(made.status, 200u) << made.body;
  const std::string warnings = json::write(kf::member(made.json(), "warnings"));
  EXPECT_NE(warnings.find("this template wants the 'no-such-service' service — open Services (UI/UX) to install/start it"),
            std::string::npos)
      << warnings;
  EXPECT_NE(warnings.find("this template supports the 'maybe-service' service"), std::string::npos) << warnings;
  // An optional service that nobody asked for is not worth a warning, although it is missing too.
  EXPECT_EQ(warnings.find("unused-service"), std::string::npos) << warnings;
  // A local binding to a deployment nobody runs here is refused before
  // anything is made.
  write_file(c.tpl.path() / "bound" / "template.json",
             R"({"id":"bound","label":"Bound","summary":"S","version":"1.0.0","bindings":[{"id":"convex",)"
             R"("label":"Convex","summary":"db","modes":["local","cloud"],"environments":["local","dev"]}]})");
  write_file(c.tpl.path() / "bound" / "repo" / "README.md", "# __rez_title__\n");
  auto refused = s.call("POST", "/api/templates/bound/instantiate",
                        R"({"id":"bound-app","title":"B","bindings":[{"id":"convex","mode":"local"}]})");
  EXPECT_EQ(refused.status, 400u) << refused.body;
  EXPECT_TRUE(kf::str(refused.json(), "error").starts_with("'convex' (Convex) is not ready to be bound: ")) << refused.body;
  EXPECT_FALSE(fs::exists(s.home.root() / "bound-app"));
  auto state = s.call("GET", "/api/projects/svc-app/template");
  ASSERT_EQ(state.status, 200u) << state.body;
  // The required service counts as enabled without being named in the request. The optional ones
  // follow the request, and all three stay listed with their availability.
  EXPECT_EQ(json::write(kf::member(state.json(), "requiredServices")),
            R"([{"id":"no-such-service","mode":"required","available":false,"enabled":true},)"
            R"({"id":"maybe-service","mode":"optional","available":false,"enabled":true},)"
            R"({"id":"unused-service","mode":"optional","available":false,"enabled":false}])");
}

// A missing engine answers 424 with the way to get it.
TEST(TemplatesKivd, ProjectFeaturesWithoutTheEngine) {
  // Nothing can be run at this path. The sentence has to name the variable, since that is what the
  // person must set to point at an engine.
  Creation c({{"REZ_MG_BIN", "/nowhere/mg"}});
  ASSERT_TRUE(c.s->healthy) << c.s->k.err();
  ASSERT_EQ(c.s->call("POST", "/api/projects", R"({"id":"plain","title":"Plain"})").status, 200u);
  auto a = c.s->call("POST", "/api/projects/plain/features", R"({"subcommand":"list"})");
  EXPECT_EQ(a.status, 424u) << a.body;
  EXPECT_NE(kf::str(a.json(), "error").find("REZ_MG_BIN"), std::string::npos) << a.body;
}

}  // namespace
}  // namespace rez::templates

namespace rez::templates {
namespace {

// A project saved as a template and started again from it: whole words put
// back as placeholders, secrets and build output left out, binary files
// byte for byte, the project's records and skills carried, and the copy
// fills in again for the new name.
TEST(TemplatesKivd, SavedTemplatesCarryTheProjectAndStartAgain) {
  Creation c;
  ASSERT_TRUE(c.s->healthy) << c.s->k.err();
  auto& s = *c.s;
  const fs::path t = c.tpl.path() / "kit";
  write_file(t / "template.json",
             R"({"id":"kit","label":"Kit","summary":"With a skill","version":"1.0.0","skills":["tidy"]})");
  write_file(t / "skills" / "tidy" / "SKILL.md", "---\ndescription: Keep it tidy\n---\nTidy up.\n");
  write_file(t / "skills" / "tidy" / "notes" / "how.md", "Put things back.\n");
  write_file(t / "bundle.json",
             R"({"version":4,"project":{"meta":{"id":"__rez_name__","title":"__rez_title__"}},)"
             R"("records":{"charter":{"next":2,"records":[{"id":"charter_1","title":"Ship small",)"
             R"("fields":{"kind":"principle","body":"One change at a time"}}],"tombstones":[]}}})");
  write_file(t / "repo" / "README.md", "# __rez_title__\n\n__rez_name__ runs __rez_name__-api\n");
  ASSERT_EQ(s.call("POST", "/api/templates/kit/instantiate", R"({"id":"shop","title":"My Shop"})").status, 200u);
  const fs::path code = c.root / "shop" / "shop";
  // Shows where a word ends for the saving. "shop", "shop-api" and "(shop)" are turned into the
  // placeholder, while "my-shop" and "shopping" stay: a hyphen may follow the name but not stand
  // before it.
  write_file(code / "notes.txt", "shop my-shop shopping shop-api (shop).\n");
  write_file(code / ".env.local", "SECRET=1\n");
  write_file(code / ".env.example", "SECRET=\n");
  write_file(code / "node_modules" / "x" / "index.js", "shop\n");
  // The length is given because the text ends in a zero byte, which the usual constructor would
  // leave out. It also holds the word "shop", which a replacement would change, so equal bytes
  // prove that binary files are copied untouched.
  const std::string binary("\x89PNG\xff shop\x00", 11);
  write_file(code / "logo.png", binary);
  // The project's own work is none of the template's.
  write_file(c.root / "shop" / "tasks" / "t1.md", "---\nid: t1\ntitle: Ours\nstatus: todo\ncreatedAt: 2026-01-01T00:00:00Z\n---\n");

  auto saved = s.call("POST", "/api/projects/shop/template/save", R"({"id":"kit-copy","label":"Kit copy"})");
  ASSERT_EQ(saved.status, 200u) << saved.body;
  const fs::path dest = c.tpl.path() / "kit-copy";
  const json::Value answer = saved.json();
  std::string keys;
  for (const auto& [k, v] : answer.as_object()) keys += k + " ";
  EXPECT_EQ(keys, "id path files skills warnings ");
  EXPECT_EQ(kf::str(answer, "path"), dest.string());
  // Every skill the project names goes, the built-in ones as the bank holds
  // them beside the template's own.
  const json::Array& skills = kf::member(answer, "skills").as_array();
  EXPECT_NE(json::write(kf::member(answer, "skills")).find("\"tidy\""), std::string::npos) << saved.body;
  EXPECT_EQ(kf::member(answer, "warnings").as_array().size(), 0u) << saved.body;
  for (const auto& name : skills)
    EXPECT_TRUE(fs::exists(dest / "skills" / name.as_string() / "SKILL.md")) << name.as_string();
  // Counts the files below repo only, so the number in the answer leaves out the skills, the
  // bundle and the manifest.
  std::size_t written = 0;
  for (const auto& e : fs::recursive_directory_iterator(dest / "repo"))
    if (e.is_regular_file()) ++written;
  EXPECT_EQ(kf::num(answer, "files"), static_cast<std::int64_t>(written));

  EXPECT_EQ(rez::testing::read_file(dest / "repo" / "README.md"), "# __rez_title__\n\n__rez_name__ runs __rez_name__-api\n");
  EXPECT_EQ(rez::testing::read_file(dest / "repo" / "notes.txt"),
            "__rez_name__ my-shop shopping __rez_name__-api (__rez_name__).\n");
  EXPECT_EQ(rez::testing::read_file(dest / "repo" / "logo.png"), binary);
  // The example file has no secret in it and goes along; .env.local, checked below, stays behind.
  EXPECT_TRUE(fs::exists(dest / "repo" / ".env.example"));
  // The code's own copy of the manifest is left out too, since the saved template has a new one at
  // its top.
  for (const char* gone : {".env.local", "node_modules", ".git", ".mossgate/template.json"})
    EXPECT_FALSE(fs::exists(dest / "repo" / gone)) << gone;
  EXPECT_EQ(rez::testing::read_file(dest / "skills" / "tidy" / "notes" / "how.md"), "Put things back.\n");
  EXPECT_NE(rez::testing::read_file(dest / "skills" / "tidy" / "SKILL.md").find("Keep it tidy"), std::string::npos);
  const json::Value bundle = json::parse(rez::testing::read_file(dest / "bundle.json")).value();
  const json::Value& meta = kf::member(kf::member(bundle, "project"), "meta");
  EXPECT_EQ(kf::str(meta, "id"), "__rez_name__");
  EXPECT_EQ(kf::str(meta, "title"), "__rez_title__");
  // The link to the template the project came from and the path of its code belong to this one
  // project, so neither may travel with the copy.
  EXPECT_EQ(meta.find("template"), nullptr);
  EXPECT_EQ(meta.find("repo"), nullptr);
  EXPECT_EQ(bundle.find("tasks"), nullptr) << json::write(bundle);
  const json::Value manifest = json::parse(rez::testing::read_file(dest / "template.json")).value();
  EXPECT_EQ(json::write(kf::member(manifest, "skills")), json::write(kf::member(answer, "skills")));
  // A saved template begins its own count of versions and does not take over the 1.0.0 of the kit
  // it came from.
  EXPECT_EQ(kf::str(manifest, "version"), "0.1.0");

  // The full circle: a new id and title go in where the old ones were taken out. The words left
  // alone in the saving, "my-shop" and "shopping", must still be there.
  auto again = s.call("POST", "/api/templates/kit-copy/instantiate", R"({"id":"outlet","title":"The Outlet"})");
  ASSERT_EQ(again.status, 200u) << again.body;
  const fs::path code2 = c.root / "outlet" / "outlet";
  EXPECT_EQ(rez::testing::read_file(code2 / "README.md"), "# The Outlet\n\noutlet runs outlet-api\n");
  EXPECT_EQ(rez::testing::read_file(code2 / "notes.txt"), "outlet my-shop shopping outlet-api (outlet).\n");
  auto patterns = s.call("GET", "/api/projects/outlet/template/patterns");
  ASSERT_EQ(patterns.status, 200u) << patterns.body;
  const json::Value pat = patterns.json();
  ASSERT_EQ(kf::member(pat, "charter").as_array().size(), 1u) << patterns.body;
  EXPECT_EQ(kf::str(kf::member(pat, "charter").as_array().at(0), "title"), "Ship small");
}

}  // namespace
}  // namespace rez::templates

namespace rez::templates {
namespace {

// The features engine's progress lines show in the creation's status while
// it runs, and stay out of what the creation reports of its output.
TEST(TemplatesKivd, TheEnginesProgressShowsInTheStatus) {
  Creation c;
  ASSERT_TRUE(c.s->healthy) << c.s->k.err();
  write_file(c.fake.path() / "mg",
             "#!/bin/bash\n"
             "echo 'mg-progress {\"step\":\"check\",\"state\":\"start\",\"id\":\"lint\",\"n\":1,\"of\":3,"
             "\"attempt\":1,\"timeoutMs\":90000}' >&2\n"
             "echo 'not a progress line' >&2\n"
             "sleep 3\n"
             "echo '{\"schema\":\"mg.blocks/1\",\"ok\":true,\"plan\":{\"blocks\":[\"payments\"]}}'\n");
  fs::permissions(c.fake.path() / "mg", fs::perms::owner_all);
  // The creation blocks until the engine has ended, so it runs beside the polling and is joined at
  // the end. Up to then the checks do not leave the test early.
  std::thread made([&] {
    auto r = c.s->call("POST", "/api/templates/demo/instantiate",
                       R"({"id":"prog","title":"Prog","features":[{"id":"payments"}]})");
    EXPECT_EQ(r.status, 200u) << r.body;
  });
  // check is null until the first progress line has been read, so waiting for it to be filled also
  // proves that the line is taken in while the engine still runs.
  json::Value status = c.s->poll("/api/projects/prog/creation", [](const json::Value& v) {
    const json::Value* check = v.find("check");
    return check && !check->is_null();
  });
  EXPECT_EQ(kf::str(status, "step"), "features");
  const json::Value& check = kf::member(status, "check");
  EXPECT_EQ(kf::str(check, "id"), "lint");
  // The engine sends only the short id; the words for people are added by the program.
  EXPECT_EQ(kf::str(check, "label"), "formatting and linting the project");
  EXPECT_EQ(kf::num(check, "n"), 1);
  EXPECT_EQ(kf::num(check, "of"), 3);
  // Sent as 90000 milliseconds and shown as 90 seconds.
  EXPECT_EQ(kf::num(check, "timeoutSecs"), 90);
  // The comparison stops before the rest of the bracket, so it does not depend on what follows the
  // check's number.
  EXPECT_TRUE(kf::str(status, "text").starts_with(
      "adding payments, checking the change on a copy: formatting and linting the project (check 1 of 3, "))
      << json::write(status);
  made.join();
}

}  // namespace
}  // namespace rez::templates

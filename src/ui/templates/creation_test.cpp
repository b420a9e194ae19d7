// The creation's own parts on a real projects root: the start-up sweep
// (this process's own stamp is never cleared), the code copy (options that
// are off, paths confined, links not followed), and the builder's list as
// it is normalised and forgotten.
#include "ui/templates/creation.hpp"
#include "ui/templates/package_names.hpp"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "project/project/create.hpp"
#include "project/project_store/project.hpp"
#include "project/skills/skills.hpp"
#include "ui/templates/project_side.hpp"
#include "ui/templates/remote.hpp"
#include "ui/templates/skills_install.hpp"

namespace rez::templates {
namespace {

namespace fs = std::filesystem;
using rez::testing::ScopedEnv;
using rez::testing::TempDir;
using rez::testing::write_file;

// Makes a project through project::create and then saves it a second time with the given stamp, so
// the stamp on disk is exactly the caller's text. The ASSERTs leave this helper alone on failure:
// the calling test runs on and fails later at its own checks.
void stamped(const fs::path& root, const std::string& id, const std::string& stamp) {
  auto p = project::create(root, id, id, std::nullopt);
  ASSERT_TRUE(p) << p.error().message;
  p->meta.creating = stamp;
  ASSERT_TRUE(project::save(root, *p));
}

// Seven projects stand in one root, one for each way the sweep can decide. The log is compared as
// a whole, so a project that should pass in silence fails the test if it gets a line.
TEST(TemplateCreation, TheSweepClearsOnlyOtherProcessesHalfMadeProjects) {
  TempDir tmp;
  fs::path root = tmp.path() / "root";
  fs::create_directories(root);
  // A process id no process has (above the kernel's largest), and one that
  // runs: this test's parent.
  const std::string dead = "2026-01-01T00:00:00Z pid:2147483646";
  // Carries this process's own stamp. It must survive and add no line to the log, which is why
  // 'mine' is missing from the expected lines.
  stamped(root, "mine", creating_stamp());
  stamped(root, "gone", dead);
  // The other stamp form, with the process id in front of the '@'. The sweep has to read both
  // forms, or it could not tell that this maker is gone.
  stamped(root, "older", "2147483646@2026-01-03T00:00:00Z");
  // The plus sign before the number is accepted. A running maker other than this process gets a
  // log line, but its project stays.
  stamped(root, "alive", "2026-01-01T00:00:00Z pid:+" + std::to_string(::getppid()));
  stamped(root, "done", dead);
  // The marker outweighs the dead maker's stamp: the folder stays, the stamp is removed from the
  // record, and nothing is logged.
  write_file(root / "done" / ".rez-created", "x");
  stamped(root, "outside", "2026-01-02T00:00:00Z pid:2147483646");
  // `.rez-creating-code` holds the path of a code folder outside the project. That folder exists
  // here, so the sweep deletes the project, leaves the code where it is and says so in a second
  // line.
  write_file(root / "outside" / ".rez-creating-code", (tmp.path() / "code" / "outside").string());
  fs::create_directories(tmp.path() / "code" / "outside");
  stamped(root, "nowhere", dead);
  // Names a code folder that was not created, so there is nothing to point the user to and just
  // the clearing line is expected.
  write_file(root / "nowhere" / ".rez-creating-code", (tmp.path() / "code" / "nowhere").string());
  auto lines = sweep_half_made(root);
  // Sorting frees the comparison from the order in which the sweep meets the folders.
  std::sort(lines.begin(), lines.end());
  const std::string code = (tmp.path() / "code" / "outside").string();
  // Six lines for five projects: 'outside' gives two, while 'mine' and 'done' give none.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "'alive' is being made by process " + std::to_string(::getppid()) + ", which is still running: left alone",
                       "cleared the half-made project 'gone' (creation began " + dead + ", and the app stopped before it finished)",
                       "cleared the half-made project 'nowhere' (creation began " + dead +
                           ", and the app stopped before it finished)",
                       "cleared the half-made project 'older' (creation began 2147483646@2026-01-03T00:00:00Z, and the app "
                       "stopped before it finished)",
                       "cleared the half-made project 'outside' (creation began 2026-01-02T00:00:00Z pid:2147483646, and the "
                       "app stopped before it finished)",
                       "the half-made project 'outside' had its code in " + code +
                           ": left there; remove it before making 'outside' again"}));
  EXPECT_TRUE(fs::exists(root / "mine"));
  EXPECT_TRUE(fs::exists(root / "alive"));
  EXPECT_TRUE(fs::exists(root / "done"));
  auto done = project::get(root, "done");
  ASSERT_TRUE(done);
  // The record is read back from disk, so this shows that the sweep saved the change.
  EXPECT_FALSE(done->meta.creating) << "a finished creation only loses its stamp";
  for (const char* id : {"gone", "older", "outside", "nowhere"}) EXPECT_FALSE(fs::exists(root / id)) << id;
  EXPECT_TRUE(fs::exists(tmp.path() / "code" / "outside"));
  EXPECT_EQ(stamp_pid(creating_stamp()), static_cast<long>(::getpid()));
  // Spaces around the number and a leading plus are dropped: " +42 " reads as 42.
  EXPECT_EQ(stamp_pid("2026-01-01T00:00:00Z pid: +42 "), 42);
  // Refused in turn: no number before the '@', nothing after "pid:", a sign alone, a negative
  // number, a letter after the digits, and a number too large for a process id. 99999999999 would
  // fit a 64-bit long, so parsing into the return type is not enough of a check.
  for (const char* bad : {"x@y", "2026 pid:", "2026 pid:+", "2026 pid:-4", "2026 pid:4x", "2026 pid:99999999999"})
    EXPECT_EQ(stamp_pid(bad), std::nullopt) << bad;
}

// Still being made: a stamp without a template record and without
// `.rez-created`; the marker ends it before the record gets its template,
// and an id that names no folder counts as still being made.
TEST(TemplateCreation, WhatCountsAsStillBeingMade) {
  TempDir tmp;
  fs::path root = tmp.path() / "root";
  fs::create_directories(root);
  // The record lives in memory and is not saved. The answer comes from its fields together with
  // what the folder holds.
  project::Meta m;
  m.id = "shop";
  EXPECT_FALSE(creation_pending(root, m)) << "no stamp";
  m.creating = creating_stamp();
  fs::create_directories(root / "shop");
  EXPECT_TRUE(creation_pending(root, m));
  write_file(root / "shop" / ".rez-created", "2026-01-01T00:00:00Z\n");
  EXPECT_FALSE(creation_pending(root, m)) << "the marker ends it before the template record";
  // Removing the marker makes the next answer rest on the template record alone.
  fs::remove(root / "shop" / ".rez-created");
  // An empty TemplateRef is enough: its presence decides, not what it says.
  m.template_ref = project::TemplateRef{};
  EXPECT_FALSE(creation_pending(root, m)) << "a template record ends it";
  // With the template record gone and the stamp still set, the odd id is what the last check turns
  // on.
  m.template_ref.reset();
  m.id = "../outside";
  EXPECT_TRUE(creation_pending(root, m)) << "an id naming no folder";
}

// The services a new project counts on: the required ones and the optional
// ones turned on warn when they are neither running nor installed, or when
// their state cannot be read; the others say nothing.
TEST(TemplateCreation, ServicesTheTemplateCountsOnWarnWhenMissing) {
  Manifest m;
  m.id = "t";
  // One service for each combination: 'db' required and missing, 'search' turned on and missing,
  // 'mail' turned on and installed, 'cache' running, 'gone' required with an unreadable state,
  // 'files' missing but not turned on.
  m.required_services = {{"db", "required"},   {"search", "optional"}, {"mail", "optional"},
                         {"cache", "required"}, {"gone", "required"},   {"files", "optional"}};
  // ServiceStateSource is a plain function pointer, so this lambda must capture nothing. An id it
  // does not list, here 'gone', falls through to nullopt, which means the state cannot be read.
  set_service_state_source([](std::string_view id) -> std::optional<ServiceState> {
    if (id == "db") return ServiceState{false, false};
    if (id == "search") return ServiceState{false, false};
    if (id == "mail") return ServiceState{false, true};
    // Running but not installed: one of the two is enough to keep the warning away.
    if (id == "cache") return ServiceState{true, false};
    if (id == "files") return ServiceState{false, false};
    return std::nullopt;
  });
  // The warnings follow the manifest's order. A required service reads "wants", an optional one
  // that was turned on reads "supports". 'files' is as absent as 'db' but gives no warning, since
  // nobody asked for it.
  EXPECT_EQ(service_warnings(m, {"search", "mail"}),
            (std::vector<std::string>{
                "this template wants the 'db' service — open Services (UI/UX) to install/start it",
                "this template supports the 'search' service — open Services (UI/UX) to install/start it",
                "this template wants the 'gone' service — open Services (UI/UX) to install/start it"}));
  EXPECT_TRUE(service_state("cache")->running);
  // The status rows: running is available; required or turned on is enabled.
  EXPECT_EQ(json::write(json::Value(with_service_status({{"cache", "required"}, {"mail", "optional"}, {"gone", "optional"}},
                                                        {"gone"}))),
            R"([{"id":"cache","mode":"required","available":true,"enabled":true},)"
            R"({"id":"mail","mode":"optional","available":false,"enabled":false},)"
            R"({"id":"gone","mode":"optional","available":false,"enabled":true}])");
  // The source is shared by the whole process, so it is put back to unset here. Later tests would
  // otherwise see this lambda's answers.
  set_service_state_source(nullptr);
  // The three are 'db', 'cache' and 'gone'. With an empty enabled list the optional services drop
  // out.
  EXPECT_EQ(service_warnings(m, {}).size(), 3u) << "no source: every required service warns";
}

// A collection's record as the patterns list it: seeded or bundled records
// came from the template; the status is the record's, else its fields'.
TEST(TemplateCreation, CollectionRowsSayWhatCameFromTheTemplate) {
  // 'adr_2' says "authored" in its own record, so this set alone makes it count as the template's.
  const std::set<std::string> bundled{"adr_2"};
  // Pairs of a stored record and its row. The first shows the record's own status winning over the
  // one in its fields. The third shows the strictness: "Seed" is not "seed", a title or status
  // that is not a string becomes null, and fields that are not an object become {}. The last shows
  // a missing id turning into an empty string.
  const std::pair<const char*, const char*> rows[] = {
      {R"({"id":"adr_1","title":"Use D1","origin":"seed","status":"accepted","fields":{"status":"x"}})",
       R"({"id":"adr_1","title":"Use D1","fromTemplate":true,"status":"accepted","fields":{"status":"x"}})"},
      {R"({"id":"adr_2","origin":"authored","fields":{"status":"draft","why":"speed"}})",
       R"({"id":"adr_2","title":null,"fromTemplate":true,"status":"draft","fields":{"status":"draft","why":"speed"}})"},
      {R"({"id":"adr_3","title":7,"origin":"Seed","status":3,"fields":[1]})",
       R"({"id":"adr_3","title":null,"fromTemplate":false,"status":null,"fields":{}})"},
      {R"({"title":"no id"})", R"({"id":"","title":"no id","fromTemplate":false,"status":null,"fields":{}})"},
  };
  // Comparing the written text pins the order of the keys as well as their values.
  for (const auto& [in, out] : rows) EXPECT_EQ(json::write(collection_row(json::parse(in).value(), bundled)), out) << in;
}

// One small template holds a file for each rule of the copy, and the result is read back file by
// file. The title contains quotes, so a wrong escape for a file's kind shows in its text.
TEST(TemplateCreation, TheCopyFillsConfinesAndLeavesOptionsOut) {
  TempDir tmp;
  fs::path tpl = tmp.path() / "tpl";
  // The option 'api' owns the path api/. Turning it off must drop that folder as well as the
  // marked blocks inside other files.
  write_file(tpl / "t" / "template.json",
             R"({"id":"t","label":"T","summary":"S","options":[{"id":"api","label":"API","excludePaths":["api"]}]})");
  // The package name is derived from the project name: "my-app" becomes "my_app", since a dash is
  // not allowed in many package names.
  write_file(tpl / "t" / "repo" / "app.json", R"({"title":"__rez_title__","pkg":"__rez_pkg__"})");
  write_file(tpl / "t" / "repo" / "README.md", "__rez_title__ / __rez_name__");
  // The start and end markers are comment lines of the source file. With the option off, the two
  // marker lines and what stands between them go.
  write_file(tpl / "t" / "repo" / "src" / "main.rs", "// rez:option:api:start\nfn api() {}\n// rez:option:api:end\nfn main() {}\n");
  write_file(tpl / "t" / "repo" / "build.gradle.kts", "name = \"__rez_title__\"\n");
  write_file(tpl / "t" / "repo" / "api" / "index.ts", "x");
  // The placeholder stands in the file's name as well as in its text, and both must be filled.
  write_file(tpl / "t" / "repo" / "lib" / "__rez_pkg__.dart", "library __rez_pkg__;");
  // Links that lead out of the template, one to a folder and one to a file. Following them would
  // copy the machine's own files into the new project.
  fs::create_symlink("/etc", tpl / "t" / "repo" / "etc-link");
  fs::create_symlink("/etc/passwd", tpl / "t" / "repo" / "passwd");
  // The lookup below gets the temporary folder as its root, while the template lies in tpl/, so
  // this variable is what leads to it.
  ScopedEnv env("REZ_TEMPLATES", tpl.string());
  auto e = find_template(tmp.path(), "t");
  ASSERT_TRUE(e);
  fs::path code = tmp.path() / "code";
  auto copied = copy_repo(*e, code, "my-app", "A \"quoted\" title", {{"api", false}});
  ASSERT_TRUE(copied) << copied.error().message;
  // The five are app.json, README.md, src/main.rs, build.gradle.kts and the Dart file. The file
  // under api/ and the two links are not counted.
  EXPECT_EQ(*copied, 5u);
  EXPECT_EQ(rez::testing::read_file(code / "app.json"), R"({"title":"A \"quoted\" title","pkg":"my_app"})");
  // Parsing the result again shows that the quotes in the title did not break the JSON.
  EXPECT_TRUE(json::parse(rez::testing::read_file(code / "app.json")).has_value());
  // In Markdown the quotes become HTML entities instead of backslash escapes. `__rez_name__` keeps
  // the dash that `__rez_pkg__` loses.
  EXPECT_EQ(rez::testing::read_file(code / "README.md"), "A &quot;quoted&quot; title / my-app");
  // No empty line is left where the block and its markers stood.
  EXPECT_EQ(rez::testing::read_file(code / "src" / "main.rs"), "fn main() {}\n");
  EXPECT_EQ(rez::testing::read_file(code / "build.gradle.kts"), "name = \"A \\\"quoted\\\" title\"\n");
  EXPECT_EQ(rez::testing::read_file(code / "lib" / "my_app.dart"), "library my_app;");
  EXPECT_FALSE(fs::exists(code / "api"));
  // fs::exists on a path follows links, so it would not notice a copied link whose target is
  // missing. symlink_status looks at the link itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(code / "etc-link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(code / "passwd")));
}

// Walks setup_run_script through its two refusals and then its answer, adding one missing piece at
// a time: first the template record, then the code folder.
TEST(TemplateCreation, TheSetupScriptRunsWithBashInTheCodeFolder) {
  TempDir tmp;
  fs::path root = tmp.path() / "root";
  fs::path tpl = tmp.path() / "tpl";
  write_file(tpl / "t" / "template.json",
             R"({"id":"t","label":"T","summary":"S","packageManager":"pnpm","setup":["echo 'hi'"],"dev":"pnpm dev","previewUrl":"http://localhost:5173"})");
  ScopedEnv env("REZ_TEMPLATES", tpl.string());
  fs::create_directories(root);
  project::Meta meta;
  meta.id = "app";
  // The space in the folder's name makes the quoting in the script's `cd` line matter.
  meta.repo = (tmp.path() / "my code").string();
  EXPECT_EQ(setup_run_script(root, meta).error().sentence, "this project was not started from a template");
  // The values are given by position, so this line depends on the order of TemplateRef's fields.
  // The first one has to match the id in the template.json written above.
  meta.template_ref = project::TemplateRef{"t", "0.1.0", "2026-01-01T00:00:00Z", {}, {}, {}, {}};
  // The template is now known, but the code folder does not exist yet, so the second refusal
  // appears.
  EXPECT_EQ(setup_run_script(root, meta).error().sentence,
            (tmp.path() / "my code").string() + " does not exist — the template was not copied");
  fs::create_directories(tmp.path() / "my code");
  auto s = setup_run_script(root, meta);
  ASSERT_TRUE(s) << s.error().sentence;
  const auto& argv = s->find("argv")->as_array();
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_EQ(argv[0].as_string(), "bash");
  EXPECT_EQ(argv[1].as_string(), "-ec");
  // The script is built line by line: enter the code folder, the install line that belongs to
  // "pnpm", each setup entry unchanged, then the dev command. `-e` stops bash at the first command
  // that fails, so the dev server does not start after a failed install. `exec` puts the dev
  // command in place of the shell.
  EXPECT_EQ(argv[2].as_string(), "cd '" + (tmp.path() / "my code").string() + "'\npnpm install --ignore-workspace\necho 'hi'\nexec pnpm dev");
  // The label ends with the template's own label, not with its id or the project's name.
  EXPECT_EQ(s->find("label")->as_string(), "Set up & run \u00b7 T");
  EXPECT_EQ(s->find("preview")->find("url")->as_string(), "http://localhost:5173");
}

// An install that runs past its limit is killed with its whole process
// group (a grandchild too), stdin is /dev/null, and the half-made project is
// rolled back.
TEST(TemplateCreation, AnInstallPastItsLimitIsKilledWithItsGroup) {
  // The install, and the features engine whose standard error is read line
  // by line as it runs: each past the limit with a grandchild of its own.
  struct Case {
    // Which of the two stubs is the slow one; the other returns at once.
    const char* program;
    const char* manifest;
    const char* sentence;
  };
  // The 'mg' manifest names no package manager, so the time runs out in the features engine and
  // not in an install. Both sentences end with the same rollback words, whichever step failed.
  const Case cases[] = {
      {"pnpm", R"({"id":"t","label":"T","summary":"S","packageManager":"pnpm"})",
       "features: `pnpm install --ignore-workspace --no-frozen-lockfile` failed, so the features could not be checked: "
       "it did not finish in 1s — the half-made project 'late' was rolled back; nothing was kept"},
      {"mg", R"({"id":"t","label":"T","summary":"S"})",
       "features: the features engine ran out of time (it checks the change on a copy of the project, which can take "
       "a while) — the half-made project 'late' was rolled back; nothing was kept"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so the second run cannot read the first one's pid file or find
    // its project.
    TempDir tmp;
    fs::path root = tmp.path() / "root", tpl = tmp.path() / "tpl", bin = tmp.path() / "bin";
    fs::create_directories(root);
    write_file(tpl / "t" / "template.json", c.manifest);
    write_file(tpl / "t" / "repo" / "README.md", "__rez_title__");
    fs::path pidfile = tmp.path() / "grandchild.pid", stdin_seen = tmp.path() / "stdin";
    // The stub first records what its stdin is linked to and writes a progress line for the reader
    // of its standard error. It then starts `sleep 30` in the background, saves that pid from `$!`
    // and waits. Killing bash alone would leave the sleep running, and the check further down
    // would find it.
    const std::string slow = "#!/bin/bash\nreadlink /proc/self/fd/0 > '" + stdin_seen.string() +
                             "'\necho 'mg-progress {\"step\":\"install\",\"state\":\"start\"}' >&2\nsleep 30 &\necho $! > '" +
                             pidfile.string() + "'\nwait\n";
    write_file(bin / "pnpm", std::string(c.program) == "pnpm" ? slow : "#!/bin/bash\nexit 0\n");
    write_file(bin / "mg", std::string(c.program) == "mg" ? slow : "#!/bin/bash\necho '{}'\n");
    // Without the execute bit the stubs could not be started as programs.
    fs::permissions(bin / "pnpm", fs::perms::owner_all);
    fs::permissions(bin / "mg", fs::perms::owner_all);
    ScopedEnv templates("REZ_TEMPLATES", tpl.string());
    // The stub folder goes first so that its pnpm hides an installed one. The old PATH stays
    // behind it because the stubs still need bash, readlink and sleep.
    ScopedEnv path("PATH", bin.string() + ":" + std::string(std::getenv("PATH")));
    ScopedEnv mg("REZ_MG_BIN", (bin / "mg").string());
    // One second instead of the default 1800. The limit applies to each child separately, not to
    // the creation as a whole.
    set_creation_limits_for_tests({std::chrono::seconds(1)});
    InstantiateBody body;
    body.id = "late";
    body.title = "Late";
    // The feature is what brings the engine into the run. In the 'pnpm' case it also puts
    // "features:" at the start of the sentence, because the install fails on the way to checking
    // them.
    body.features.push_back({"payments", std::nullopt, std::nullopt});
    auto made = instantiate(root, "t", body);
    // The limit is put back before the first assertion. ASSERT_FALSE returns from the test on
    // failure and would leave the one-second limit in force for the tests that follow.
    set_creation_limits_for_tests({});
    ASSERT_FALSE(made) << c.program;
    EXPECT_EQ(made.error().sentence, c.sentence);
    EXPECT_FALSE(fs::exists(root / "late")) << c.program;
    // readlink ends its output with a newline, hence the "\n".
    EXPECT_EQ(rez::testing::read_file(stdin_seen), "/dev/null\n") << c.program;
    long pid = std::stol(rez::testing::read_file(pidfile));
    bool gone = false;
    // At most 50 looks 20 ms apart, about one second in all. That is far less than the 30 seconds
    // of the sleep, so a process found gone was killed and did not simply end.
    for (int i = 0; i < 50 && !gone; ++i) {
      // Gone, or a zombie no one has reaped yet (it no longer runs).
      std::string stat = rez::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
      // The state letter in /proc/<pid>/stat comes two characters after the program's name in
      // parentheses. In "123 (sleep) Z 1" the ')' is at index 10 and the 'Z' at 12. The search
      // runs from the end because a program's name may itself contain a ')'.
      std::size_t paren = stat.rfind(')');
      // An empty text means that the entry in /proc has vanished. The length is compared before
      // the letter is read, so a cut-off text is not indexed past its end.
      gone = stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << c.program << ": the grandchild " << pid << " outlived the limit";
  }
}

TEST(TemplateCreation, AnswersAreCheckedAgainstTheTemplate) {
  // The option is on by default and the choice defaults to 'mui'. The value 'antd' is listed but
  // tied to a variant.
  auto m = parse_manifest(R"({"id":"t","label":"T","summary":"S",
      "options":[{"id":"api","label":"API","default":true,"excludePaths":["api"]}],
      "choices":[{"id":"ui","label":"UI","values":[{"value":"mui","label":"M"},{"value":"antd","label":"A","variant":"antd-stage"}],"default":"mui"}]})");
  ASSERT_TRUE(m) << m.error().message;
  // An empty sentence marks answers that must be accepted.
  struct Case {
    std::vector<OptionAnswer> options;
    std::vector<ChoiceAnswer> choices;
    std::string sentence;
  };
  // Answering twice is refused even when both answers agree, as with 'ui' given as "mui" two
  // times. 'antd' shows that a listed value can still be refused, because of the variant it needs,
  // and the sentence then names the default to fall back on.
  const Case cases[] = {
      {{}, {}, ""},
      {{{"nope", true}}, {}, "'nope' is not an option on template 't'. Options: api"},
      {{{"api", true}, {"api", false}}, {}, "options answers 'api' twice — one answer per option"},
      {{}, {{"db", "d1"}}, "'db' is not a choice on template 't'. Choices: ui"},
      {{}, {{"ui", "mui"}, {"ui", "mui"}}, "choices answers 'ui' twice — one answer per choice"},
      {{}, {{"ui", "mantine"}}, "'mantine' is not a value of the choice 'ui'. Values: mui, antd"},
      {{}, {{"ui", "antd"}},
       "choice 'ui': 'antd' needs the staged variant 'antd-stage', which template 't' does not ship yet (50.15-T36). "
       "Leave the choice out for 'mui'"},
  };
  for (const auto& c : cases) {
    auto r = resolve_answers(*m, c.options, c.choices);
    if (c.sentence.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      // No answer was given in the accepted case, so this true comes from the manifest's default.
      EXPECT_TRUE(r->options.at("api"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.sentence);
    }
  }
  // An explicit "off" must win over a default of true. 'mui' has no variant and passes.
  auto off = resolve_answers(*m, {OptionAnswer{"api", false}}, {ChoiceAnswer{"ui", "mui"}});
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->options.at("api"));
  EXPECT_EQ(off->choices.at("ui"), "mui");
}

// The built-in web starter end to end: its programs found on PATH, its code
// filled, its bundle's technology in the new project, the first commit.
TEST(TemplateCreation, TheWebStarterMakesAProject) {
  TempDir tmp;
  fs::path root = tmp.path() / "root", bin = tmp.path() / "bin";
  fs::create_directories(root);
  // Stubs that succeed without doing anything: the test then needs neither a real node nor a
  // network.
  for (const char* name : {"node", "pnpm"}) {
    write_file(bin / name, "#!/bin/bash\nexit 0\n");
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  // The folder does not exist, so 'web-starter' can only come from the built-in templates.
  ScopedEnv templates("REZ_TEMPLATES", (tmp.path() / "none").string());
  {
    // A PATH without the stubs, for this block only. The outer PATH is back before the next one is
    // built from it.
    ScopedEnv bare_path("PATH", "/usr/bin:/bin");
    InstantiateBody body;
    body.id = "web";
    body.title = "Web";
    // A machine may have node in /usr/bin or /bin. The refusal cannot be provoked there, so this
    // part is skipped.
    if (!on_path("node")) {
      // The same id is created for real further down, so a refused creation must leave no project
      // behind that would be in its way.
      auto refused = instantiate(root, "web-starter", body);
      ASSERT_FALSE(refused);
      EXPECT_TRUE(refused.error().sentence.starts_with("template 'web-starter' needs ")) << refused.error().sentence;
    }
  }
  ScopedEnv path("PATH", bin.string() + ":" + std::string(std::getenv("PATH")));
  InstantiateBody body;
  body.id = "web";
  // The quotes would be trouble in a package name. The name checked below is "web", so it follows
  // the id and not this title.
  body.title = "The \"Web\"";
  body.options = {OptionAnswer{"api", false}};
  auto made = instantiate(root, "web-starter", body);
  ASSERT_TRUE(made) << made.error().sentence;
  // The id appears twice: the project's folder under the root, and inside it the code folder,
  // named after the id because the body gives no folder.
  fs::path code = root / "web" / "web";
  EXPECT_NE(rez::testing::read_file(code / "package.json").find("\"name\": \"web\","), std::string::npos);
  EXPECT_FALSE(fs::exists(code / "api"));
  EXPECT_TRUE(fs::exists(code / "src" / "styles" / "brand.css"));
  auto p = project::get(root, "web");
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_EQ(p->technology.size(), 1u);
  EXPECT_EQ(p->technology[0].choice, "React with Vite");
  // A finished creation has lost its stamp and gained its template record, the two fields that
  // creation_pending looks at.
  EXPECT_FALSE(p->meta.creating.has_value());
  ASSERT_TRUE(p->meta.template_ref.has_value());
  // value_or turns an absent source into an empty string, so the check fails with a readable
  // difference.
  EXPECT_EQ(p->meta.template_ref->source.value_or(""), "bundled");
  auto record = json::parse(rez::testing::read_file(code / ".mossgate" / "template.json"));
  ASSERT_TRUE(record);
  const auto& keys = record->as_object();
  EXPECT_EQ(keys.begin()->first, "$comment");
  // The project's copy of the manifest takes over the answers given: 'api' was turned off in the
  // body, so its default is written as false.
  EXPECT_EQ(*record->find("options")->as_array()[0].find("default"), json::Value(false));
}

// Follows one id through the order the registry expects: begin, steps, end. The registry is shared
// by the process, so the test ends what it begins.
TEST(TemplateCreation, TheRegistryRefusesASecondOfOneId) {
  EXPECT_TRUE(creation_begin("twice", {"payments"}));
  EXPECT_FALSE(creation_begin("twice", {}));
  // Until the first step is reported, the status has a general text.
  EXPECT_EQ(creation_status("twice").find("text")->as_string(), "making the project");
  creation_step("twice", kStepInstalling);
  auto st = creation_status("twice");
  EXPECT_EQ(*st.find("creating"), json::Value(true));
  EXPECT_EQ(st.find("step")->as_string(), "installing");
  // The time in parentheses is measured from the start of the step, so this line counts on less
  // than a second having passed.
  EXPECT_EQ(st.find("text")->as_string(), "installing the project's packages (0s)");
  creation_step("twice", kStepFeatures);
  // The text still names 'payments', so the refused second begin with its empty list did not
  // replace the features of the first.
  EXPECT_EQ(creation_status("twice").find("text")->as_string(),
            "adding payments: planning the change, then checking it on a copy of the project");
  creation_end("twice");
  // An id that is not registered gets an ordinary answer with creating false, not an error.
  EXPECT_EQ(*creation_status("twice").find("creating"), json::Value(false));
  // Ending a creation frees its id for another.
  EXPECT_TRUE(creation_begin("twice", {}));
  creation_end("twice");
}

TEST(TemplateCreation, DurationsAsTheStatusWritesThem) {
  // At most two units are written and a zero unit is left out. From one hour on the seconds are
  // dropped: 3659 is 1 h 0 min 59 s and reads "1h", while 3660 reads "1h 1m".
  const std::pair<std::uint64_t, const char*> cases[] = {{0, "0s"},     {59, "59s"},    {60, "1m"},   {65, "1m 5s"},
                                                         {3599, "59m 59s"}, {3600, "1h"}, {3659, "1h"}, {3660, "1h 1m"}};
  for (const auto& [s, text] : cases) EXPECT_EQ(format_secs(s), text) << s;
}

// The features engine's arguments for a project: every refusal in its
// words, and the flags, check time and run limit of the accepted bodies.
TEST(TemplateCreation, FeaturesArgumentsAndLimitsByTheBody) {
  // In the accepted rows the options come out sorted by name, because FeatureArg keeps them in a
  // std::map: "webhooks" is sent before "mode" but written after it. The check time is turned into
  // seconds, so "1h" gives 3600s and a bare "90" gives 90s. A body without a language gets `--lang
  // en`.
  struct Case {
    const char* body;
    const char* argv;  // after "blocks", or the refusal
    long limit;        // 0 for a refusal
  } cases[] = {
      {R"({"subcommand":"list"})", "list --json --dir /r --lang en", 60},
      {R"({"subcommand":"add","features":[{"id":"payments"}]})",
       "add payments --check-timeout 660s --json --dir /r --lang en", 2700},
      {R"({"subcommand":"add","features":[{"id":"payments"}],"checkTimeout":"1h"})",
       "add payments --check-timeout 3600s --json --dir /r --lang en", 5400},
      {R"({"subcommand":"add","features":[{"id":"payments"}],"noChecks":true})",
       "add payments --no-checks --json --dir /r --lang en", 2700},
      {R"({"subcommand":"plan","features":[{"id":"payments","provider":"stripe","options":{"webhooks":true,"mode":"test"}}],"lang":"es-MX"})",
       "plan payments --provider stripe --option mode=test --option webhooks=true --json --dir /r --lang es-MX", 60},
      {R"({"subcommand":"plan","features":[{"id":"a"}],"checks":true,"checkTimeout":"90"})",
       "plan a --checks --check-timeout 90s --json --dir /r --lang en", 2700},
      {R"({"subcommand":"remove","features":[{"id":"a"}],"dropData":true,"confirm":true,"onConflict":"keep"})",
       "remove a --drop-data --yes --on-conflict keep --check-timeout 660s --json --dir /r --lang en", 2700},
      {R"({"subcommand":"list","installed":true})", "list --installed --json --dir /r --lang en", 60},
      {R"({"subcommand":"run"})", "'run' is not proxied: only list|plan|add|remove|upgrade run through this tool", 0},
      {R"({"subcommand":"list","features":[{"id":"a"}]})", "list takes no features", 0},
      {R"({"subcommand":"add"})",
       R"(add needs at least one feature: {"features":[{"id":"payments"}]} (rez_blocks_list shows them))", 0},
      {R"({"subcommand":"add","features":[{"id":"Pay"}]})",
       "feature 'Pay' is not an id: lowercase letters, digits and dashes, at most 64, not starting with a dash", 0},
      {R"({"subcommand":"upgrade","features":[{"id":"a","provider":"b"}]})",
       "upgrade takes feature ids only: a provider or an option belongs to plan and add", 0},
      {R"({"subcommand":"add","features":[{"id":"a","options":{"provider":"x"}}]})",
       "the provider is not an option: use `provider`", 0},
      {R"({"subcommand":"add","features":[{"id":"a","options":{"n":3}}]})",
       "option 'n' must be true, false or a short word (letters, digits, '.', '_', '-')", 0},
      {R"({"subcommand":"remove","features":[{"id":"a"}],"dropData":true})",
       "dropData writes a migration that drops the feature's tables: pass dryRun to see it, or confirm:true to write "
       "it",
       0},
      {R"({"subcommand":"plan","features":[{"id":"a"}],"checkTimeout":"90s"})",
       "checkTimeout is the time of the checks, and this call runs none (a list, a plan without `checks`, and "
       "`noChecks` run none)",
       0},
      {R"({"subcommand":"add","features":[{"id":"a"}],"checkTimeout":"25h"})",
       "checkTimeout takes a time from 1s to 24h, such as 90s, 10m or 1h (a number alone is seconds), not '25h'", 0},
      {R"({"subcommand":"add","features":[{"id":"a"}],"onConflict":"merge"})",
       "onConflict is 'markers' or 'keep', not 'merge'", 0},
      {R"({"subcommand":"list","lang":"fr"})", "lang is 'en' or 'es-MX', not 'fr'", 0},
  };
  for (const auto& c : cases) {
    // The bodies go through the JSON record, so the field names used by callers, such as dropData
    // or checkTimeout, are tested along with the arguments.
    auto body = json::from_value<BlocksArgs>(json::parse(c.body).value());
    ASSERT_TRUE(body) << c.body;
    auto run = blocks_argv(*body, "/r");
    // A limit of 0 marks a refusal row, and its argv column then holds the sentence.
    if (c.limit == 0) {
      ASSERT_FALSE(run) << c.body;
      EXPECT_EQ(run.error().message, c.argv) << c.body;
      continue;
    }
    ASSERT_TRUE(run) << c.body << ": " << run.error().message;
    // The leading "blocks" is checked by itself and left out of the joined text below.
    ASSERT_EQ(run->args.at(0), "blocks");
    std::string argv;
    for (std::size_t i = 1; i < run->args.size(); ++i) argv += (i > 1 ? " " : "") + run->args[i];
    EXPECT_EQ(argv, c.argv) << c.body;
    // A list, or a plan without checks, gets 60 s. The changing commands get 2700 s even with
    // `noChecks`, and so does a plan with checks. A long check time lifts the limit: one of 3600 s
    // gives 5400 s.
    EXPECT_EQ(run->limit.count(), c.limit) << c.body;
  }
  // Twenty features or more: the check time stops at 1,800 s.
  BlocksArgs many;
  many.subcommand = "add";
  // 24 is the most that one call accepts, so this is the largest run possible without a check time
  // of its own.
  for (int i = 0; i < 24; ++i) many.features.push_back({"f" + std::to_string(i), {}, {}});
  auto capped = blocks_argv(many, "/r");
  ASSERT_TRUE(capped);
  // One feature got 2700 s above. The longer check time of a big call has to lengthen the whole
  // run as well, or the run would be cut off while its checks still had time.
  EXPECT_EQ(capped->limit.count(), 4500);
  // The twenty-fifth feature tips the same body over the count.
  many.features.push_back({"f24", {}, {}});
  EXPECT_EQ(blocks_argv(many, "/r").error().message, "at most 24 features in one call");
}

// A template's skills: shipped ones installed unless optional and not
// chosen, the bank's own copies kept, named-only ones counted when the bank
// has them, every problem a warning.
TEST(TemplateCreation, SkillsGoIntoTheBankOnce) {
  TempDir tmp;
  fs::path tpl = tmp.path() / "tpl";
  // The manifest lists one plain skill, two optional ones and one that the template does not ship.
  // Folders it does not mention are written below.
  write_file(tpl / "t" / "template.json",
             R"({"id":"t","label":"T","summary":"S","skills":["kept",{"slug":"extra","optional":true},)"
             R"({"slug":"later","optional":true},"ghost"]})");
  // Writes a skill as a template ships it: a SKILL.md whose description stands between the `---`
  // lines. The slug is the folder's name.
  auto skill = [&](const std::string& name, const std::string& description) {
    write_file(tpl / "t" / "skills" / name / "SKILL.md", "---\ndescription: " + description + "\n---\nBody of " + name + "\n");
  };
  skill("plain", "Shipped, not listed");
  // A second file in a subfolder, to see that a skill is installed with its whole tree.
  write_file(tpl / "t" / "skills" / "plain" / "notes" / "a.md", "aux");
  skill("extra", "Optional, chosen");
  skill("later", "Optional, not chosen");
  skill("kept", "The template's copy");
  skill("Bad", "A capital letter");
  write_file(tpl / "t" / "skills" / "empty" / "readme.txt", "no SKILL.md here");
  ScopedEnv env("REZ_TEMPLATES", tpl.string());
  const skills::Bank bank = skills::shared_bank(tmp.path());
  // The bank has its own 'kept' before the install, so the template's copy meets an existing skill
  // of the same slug.
  ASSERT_TRUE(skills::write_skill(bank, {"kept", "The bank's copy", "mine", std::vector<skills::SkillFile>{}, {}, {}}));
  auto e = find_template(tmp.path(), "t");
  ASSERT_TRUE(e);
  std::vector<std::string> warnings;
  auto names = install_skills(tmp.path(), *e, {"extra"}, warnings);
  // 'kept' is reported although nothing was written for it: the project can use the skill either
  // way. 'later' is absent without a warning, since leaving out an optional skill is not a
  // problem.
  EXPECT_EQ(names, (std::vector<std::string>{"extra", "kept", "plain"}));
  // None of the three problems stopped the usable skills from being installed.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "skill 'Bad' in template 't' has an unusable slug — skipped",
                          "skill 'empty' in template 't' has no SKILL.md — skipped",
                          "template 't' names skill 'ghost' but ships no skills/ghost/ and the bank has none"}));
  auto plain = skills::load(bank, "plain");
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->description, "Shipped, not listed");
  ASSERT_TRUE(plain->files);
  // SKILL.md itself is not among the files; the extra one is listed by its path within the skill's
  // folder.
  ASSERT_EQ(plain->files->size(), 1u);
  EXPECT_EQ(plain->files->at(0).path, "notes/a.md");
  EXPECT_EQ(skills::load(bank, "kept")->description, "The bank's copy");
  EXPECT_FALSE(skills::has_skill_file(bank, "later"));
}

// The lines a new repository's .gitignore gets, each only when no line
// ignores the folder yet.
TEST(TemplateCreation, IgnoreLinesAreAddedOnce) {
  TempDir tmp;
  const fs::path repo = tmp.path();
  // Having nothing to do counts as success, and no empty .gitignore is made.
  EXPECT_TRUE(ignore_node_modules(repo));
  EXPECT_FALSE(fs::exists(repo / ".gitignore")) << "no node_modules: nothing to ignore";
  // Unlike node_modules, this line does not wait for its folder to exist, and a missing .gitignore
  // is created.
  EXPECT_TRUE(ignore_razud_cache(repo));
  // The leading slash ties the entry to the repository's top folder, so a folder of the same name
  // deeper down is not ignored.
  const std::string block = "# razud's local graph cache — regenerable, not committed (run `razud build`).\n/razud/\n";
  EXPECT_EQ(rez::testing::read_file(repo / ".gitignore"), block);
  // The second call finds the `/razud/` line and must leave the text as it is, comment line
  // included.
  EXPECT_TRUE(ignore_razud_cache(repo));
  EXPECT_EQ(rez::testing::read_file(repo / ".gitignore"), block);

  fs::create_directories(repo / "node_modules");
  // Two traps in one line: it ignores a folder inside node_modules but not node_modules itself,
  // and it has no newline at its end. Appending without adding one would give
  // "node_modules/.cachenode_modules/".
  write_file(repo / ".gitignore", "node_modules/.cache");
  ASSERT_TRUE(ignore_node_modules(repo));
  EXPECT_EQ(rez::testing::read_file(repo / ".gitignore"), "node_modules/.cache\nnode_modules/\n");
  // Spaces around the entry and a leading slash still count as ignoring the folder, and the
  // existing line is not tidied up.
  write_file(repo / ".gitignore", "  /node_modules/ \n");
  ASSERT_TRUE(ignore_node_modules(repo));
  EXPECT_EQ(rez::testing::read_file(repo / ".gitignore"), "  /node_modules/ \n");
  write_file(repo / ".gitignore", "dist");
  ASSERT_TRUE(ignore_razud_cache(repo));
  // One newline ends the "dist" line and a second leaves an empty line before the block. The
  // node_modules entry above is added without such a gap.
  EXPECT_EQ(rez::testing::read_file(repo / ".gitignore"), "dist\n\n" + block);
}

// Ids a template names its package after: the characters, the Dart and
// Android forms with their reasons, and the id to try instead.
TEST(TemplateCreation, IdsTheTemplateNamesItsPackageAfter) {
  // check_id_chars returns the refusal, so an empty result means that the id passes. "42" is fine
  // here; a leading digit matters later, and just for Android.
  for (const char* ok : {"my-app", "a", "42"}) EXPECT_FALSE(check_id_chars(ok)) << ok;
  // A capital letter, a dash at either end, an underscore and the empty id are each refused.
  for (const char* bad : {"My-App", "-app", "app-", "my_app", ""}) EXPECT_TRUE(check_id_chars(bad)) << bad;

  TempDir tmp;
  const fs::path tpl = tmp.path() / "tpl";
  // The manifest says nothing about Dart, so that use has to be found in the repository's files.
  write_file(tpl / "dart" / "template.json", R"({"id":"dart","label":"Dart app","summary":"S"})");
  write_file(tpl / "dart" / "repo" / "lib" / "main.dart", "import 'package:__rez_pkg__/x.dart';\n");
  // Only the packages named directly under the two dependency sections should count. The deeper
  // "nested", the commented line and the key under "flutter" are there to be passed over.
  write_file(tpl / "dart" / "repo" / "pubspec.yaml",
             "name: __rez_pkg__\ndependencies:\n  http: ^1.0.0\n    nested: 1\n  # skipped: 1\n"
             "dev_dependencies:\n  lints: ^2.0.0\nflutter:\n  assets: x\n");
  write_file(tpl / "droid" / "template.json",
             R"({"id":"droid","label":"Droid","summary":"S","options":[{"id":"android","label":"A","default":true,"excludePaths":["android"]}]})");
  // The placeholder is a folder name in an Android source path. That path belongs to the option
  // 'android', so the rule depends on the option being on.
  write_file(tpl / "droid" / "repo" / "android" / "src" / "__rez_pkg__" / "Main.kt", "class Main\n");
  write_file(tpl / "plain" / "template.json", R"({"id":"plain","label":"Plain","summary":"S"})");
  // Uses the plain name and not the package name, so no language's rules apply to its ids.
  write_file(tpl / "plain" / "repo" / "README.md", "# __rez_name__\n");
  ScopedEnv env("REZ_TEMPLATES", tpl.string());
  auto dart = find_template(tmp.path(), "dart");
  auto droid = find_template(tmp.path(), "droid");
  auto plain = find_template(tmp.path(), "plain");
  ASSERT_TRUE(dart && droid && plain);
  const auto uses = package_name_uses(*dart, {});
  EXPECT_TRUE(uses.dart);
  EXPECT_FALSE(uses.android);
  EXPECT_EQ(uses.dependencies, (std::vector<std::string>{"http", "lints"}));

  struct Case {
    // Points into the optionals above, which therefore have to outlive the table.
    const CatalogueEntry* e;
    const char* id;
    std::map<std::string, bool> options;
    const char* sentence;  // null: passes
  };
  // The id is tested in its package form, so "flutter-test" is compared as "flutter_test". That
  // package is not in the pubspec above, so the check knows names beyond the listed dependencies.
  // For "3d" the suggestion puts "app-" in front, because "3d-app" would still start with a digit.
  // The same "3d" passes once 'android' is off.
  const Case cases[] = {
      {&*dart, "class", {}, "'class' cannot be the id of a 'Dart app' project: 'class' is a reserved word in Dart, so it "
                            "cannot be the package name. Try 'class-app'."},
      {&*dart, "flutter-test", {}, "'flutter-test' cannot be the id of a 'Dart app' project: 'flutter_test' is a package "
                                   "this project depends on, so a package of that name would conflict with it "
                                   "(`flutter create` refuses it too). Try 'flutter-test-app'."},
      {&*dart, "lints", {}, "'lints' cannot be the id of a 'Dart app' project: 'lints' is a package this project "
                            "depends on, so a package of that name would conflict with it (`flutter create` refuses "
                            "it too). Try 'lints-app'."},
      {&*dart, "nested", {}, nullptr},
      {&*dart, "shop", {}, nullptr},
      {&*droid, "3d", {}, "'3d' cannot be the id of a 'Droid' project: '_3d' would start an Android package segment "
                          "with something other than a letter (an id that starts with a digit gets a leading "
                          "underscore). Try 'app-3d'."},
      {&*droid, "package", {}, "'package' cannot be the id of a 'Droid' project: 'package' is a Kotlin and Java "
                               "keyword, so it cannot be an Android package segment. Try 'package-app'."},
      {&*droid, "3d", {{"android", false}}, nullptr},
      {&*plain, "class", {}, nullptr},
  };
  for (const auto& c : cases) {
    auto s = check_id_for_template(*c.e, c.id, c.options);
    // The "<passes>" text makes an id that slipped through visible in the failure message.
    if (c.sentence) EXPECT_EQ(s.value_or("<passes>"), c.sentence) << c.id;
    else EXPECT_FALSE(s) << c.id << ": " << *s;
  }
}

// The engine's progress lines: which read, and how they move the status.
TEST(TemplateCreation, ProgressLinesMoveTheStatus) {
  struct Line {
    const char* text;
    bool reads;
  };
  // Space before the mark and a newline at the end are tolerated. Refused are a missing state, the
  // mark in capitals, no space after the mark, and text after the JSON. The numbers must fit their
  // fields: -1 is not unsigned, and 4294967296 is one more than 32 bits hold.
  const Line lines[] = {
      {R"(mg-progress {"step":"check","state":"start"})", true},
      {" \tmg-progress {\"step\":\"install\",\"state\":\"start\"}\n", true},
      {R"(mg-progress {"step":"check"})", false},
      {R"(MG-PROGRESS {"step":"check","state":"start"})", false},
      {R"(mg-progress{"step":"check","state":"start"})", false},
      {R"(mg-progress {"step":"check","state":"start"} more)", false},
      {R"(mg-progress {"step":"check","state":"start","timeoutMs":-1})", false},
      {R"(mg-progress {"step":"check","state":"start","n":4294967296})", false},
      {"plain output", false},
  };
  for (const auto& l : lines) EXPECT_EQ(parse_progress_line(l.text).has_value(), l.reads) << l.text;
  auto p = parse_progress_line(R"(mg-progress {"step":"check","state":"start","timeoutMs":90000})");
  ASSERT_TRUE(p);
  // The JSON key timeoutMs fills timeout_ms, and an absent id stays unset instead of becoming an
  // empty string.
  EXPECT_EQ(p->timeout_ms, 90000u);
  EXPECT_FALSE(p->id);

  // With four features the status gives their number, where a single one was named. The id has to
  // be registered before reports can move it.
  ASSERT_TRUE(creation_begin("prog", {"a", "b", "c", "d"}));
  creation_step("prog", kStepFeatures);
  // The status is kept in a local value because find returns a pointer into it. The text is copied
  // out before that value goes away.
  auto status_text = [] {
    const json::Value v = creation_status("prog");
    const json::Value* t = v.find("text");
    return t && t->is_string() ? t->as_string() : std::string("<no text>");
  };
  EXPECT_EQ(status_text(), "adding 4 features: planning the change, then checking it on a copy of the project");
  // The result of the parse is used without a check because this form was shown to read in the
  // table above.
  apply_progress("prog", *parse_progress_line(R"(mg-progress {"step":"install","state":"start"})"));
  EXPECT_TRUE(status_text().starts_with("adding 4 features: installing the new packages on the copy (0s so far)")) << status_text();
  // 61000 ms is 61 s and is written as "1m 1s". The finished step raises the count to 1, and
  // between two checks the text tells of the step that ended last.
  apply_progress("prog", *parse_progress_line(R"(mg-progress {"step":"install","state":"end","durationMs":61000})"));
  EXPECT_TRUE(status_text().starts_with("adding 4 features, checking the change on a copy: installing the new packages took "
                                 "1m 1s (1 step finished so far, "))
      << status_text();
  // Each field shows in the text: n and of give "check 2 of 5", attempt 2 gives "asked again", and
  // 600000 ms gives "up to 10m".
  apply_progress("prog", *parse_progress_line(
                             R"(mg-progress {"step":"check","state":"start","id":"typecheck","n":2,"of":5,"attempt":2,"timeoutMs":600000})"));
  EXPECT_EQ(status_text(), "adding 4 features, checking the change on a copy: type-checking the project (check 2 of 5, asked "
                    "again after it ran out of time, 0s so far, up to 10m each)");
  // A first attempt that failed is asked again, not counted.
  apply_progress("prog", *parse_progress_line(R"(mg-progress {"step":"check","state":"end","id":"test","ok":false,"attempt":1})"));
  // Still 1 and not 2: the failed first attempt has ended the running check without adding to the
  // finished ones.
  EXPECT_TRUE(status_text().find("(1 step finished so far,") != std::string::npos) << status_text();
  creation_end("prog");
  // A report that arrives after the end must be dropped. If it registered the id again, the status
  // would show a creation that nobody ends.
  apply_progress("prog", *parse_progress_line(R"(mg-progress {"step":"install","state":"start"})"));
  EXPECT_FALSE(creation_running("prog"));
}

// Takes the list through its whole life: stored from a good answer, read back after the memory is
// emptied, forgotten on a 401, and an error kept from a 500.
TEST(TemplateRemote, TheBuildersListIsNormalisedAndForgotten) {
  TempDir tmp;
  // The stored list lives under the configuration folder, so the test uses a folder of its own
  // instead of the user's.
  ScopedEnv config("XDG_CONFIG_HOME", tmp.path().string());
  // The list is held in memory for the whole process, so what earlier tests left there is dropped
  // first.
  remote::reset_for_tests();
  remote::ListResponse r;
  r.status = 200;
  // Six entries, of which two are kept. The second 'one' is a repeat, 'off' is disabled, the
  // number is not an object and the last has no id.
  r.body = *json::parse(R"({"templates":[
      {"id":"one","name":"One","sha":"abc","repo":"tpl-one","status":"published"},
      {"manifest":{"id":"two","label":" "}, "source":"builder"},
      {"id":"one","status":"draft"},
      {"id":"off","status":"disabled"},
      7, {"label":"no id"}],"disabled":["old"]})");
  EXPECT_EQ(remote::apply_list_response(r).kind, remote::Applied::Stored);
  auto list = remote::builder_list();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->templates.size(), 2u);
  // The entry names no source, so this one is filled in. The second entry brings its own.
  EXPECT_EQ(list->templates[0].info.source, "git-artifacts");
  // The label is taken from "name", and a missing summary becomes an empty string, so readers find
  // both keys.
  EXPECT_EQ(list->templates[0].manifest.find("label")->as_string(), "One");
  EXPECT_EQ(list->templates[0].manifest.find("summary")->as_string(), "");
  // A label of spaces counts as missing, and the id takes its place.
  EXPECT_EQ(list->templates[1].manifest.find("label")->as_string(), "two");
  // An entry without a status counts as published.
  EXPECT_EQ(list->templates[1].info.status, "published");
  // Two sources are joined here: the entry whose status is "disabled", then the answer's own
  // "disabled" array.
  EXPECT_EQ(list->disabled, (std::vector<std::string>{"off", "old"}));
  EXPECT_TRUE(fs::exists(remote::catalogue_path()));
  // Empties the memory but leaves the file, so the next call has to load the list again.
  remote::reset_for_tests();
  EXPECT_TRUE(remote::builder_list());  // read back from the file

  remote::ListResponse denied;
  denied.status = 401;
  // A 401 forgets the list in both places. If the file stayed, the next read would bring the list
  // back for someone who is no longer signed in.
  EXPECT_EQ(remote::apply_list_response(denied).kind, remote::Applied::NotSignedIn);
  EXPECT_FALSE(remote::builder_list());
  EXPECT_FALSE(fs::exists(remote::catalogue_path()));
  remote::ListResponse broken;
  broken.status = 500;
  broken.body = *json::parse(R"({"error":"down for maintenance"})");
  // The error text comes from the answer's body, and builder_error keeps it for later callers.
  EXPECT_EQ(remote::apply_list_response(broken).error, "down for maintenance");
  EXPECT_EQ(remote::builder_error().value_or(""), "down for maintenance");
  // Drops the stored error so that it does not reach other tests.
  remote::reset_for_tests();
}

}  // namespace
}  // namespace rez::templates

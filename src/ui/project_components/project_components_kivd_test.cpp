// The project component routes through the real kivd, with the real
// component library in a temporary folder and real git: adding by copy,
// the list of the copies and the project's own stories, and saving a
// project's component into the library.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
using namespace kivd_fixture;

// Gives status and raw body as one string, for answers where fields beyond the message matter.
// pc_error keeps the status and the `error` field only. Either way a failed comparison shows both
// halves at once.
std::string pc_said(const Answer& a) { return std::to_string(a.status) + " " + a.body; }
std::string pc_error(const Answer& a) { return std::to_string(a.status) + " " + str(a.json(), "error"); }

// Returns what the command printed and drops its exit status, so a failed command shows up only
// through its output or its missing effect.
std::string pc_shell(const std::string& cmd) { return testing::run_shell(cmd).out; }

// Lists keys in the order the object holds them, so a comparison pins the order of the reply as
// well as its fields. Anything but an object gives an empty list.
std::vector<std::string> pc_keys(const json::Value& v) {
  std::vector<std::string> out;
  if (v.is_object())
    for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

// Member order matters: `lib` is built from `lib_home`, and `svc` takes `lib` into its
// environment. Destruction runs the other way, so the server goes before the folder it works in.
struct Project {
  testing::TempDir lib_home;
  fs::path lib = lib_home / "library";
  // The two git settings shut out the machine's global and system configuration, so commits in the
  // library do not depend on who runs the tests.
  Served svc{{{"REZ_COMPONENTS", lib.string()}, {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}}};
  fs::path code;
  Project() {
    // A constructor cannot use the ASSERT macros, which return from the function. It stops early
    // instead and leaves `code` empty, so each test must assert `healthy` before it touches the
    // project.
    if (!svc.healthy) return;
    EXPECT_EQ(svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
    code = svc.home.root() / "p1/repo";
    fs::create_directories(code);
    pc_shell("git -C '" + code.string() + "' init -q -b main");
  }
};

TEST(ProjectComponentsOverHttp, AddByCopyThenList) {
  Project t;
  ASSERT_TRUE(t.svc.healthy) << t.svc.k.err();
  const std::string add = "/api/projects/p1/components/add";
  // The three refusals separate a well-formed id the library lacks, which earns a suggestion, from
  // an id without a set and from a mode in the wrong case.
  EXPECT_EQ(pc_error(t.svc.call("POST", add, R"({"components":["web/Buton"]})")),
            "404 the library has no component web/Buton; did you mean web/Button?");
  EXPECT_EQ(pc_error(t.svc.call("POST", add, R"({"components":["Button"]})")),
            "400 'Button' is not <set>/<Name>, like web/Button");
  EXPECT_EQ(pc_error(t.svc.call("POST", add, R"({"mode":"Copy","components":["web/Button"]})")),
            "400 mode is 'reference' or 'copy', not 'Copy'");
  const Answer copied = t.svc.call("POST", add, R"({"mode":"copy","components":["web/Button"]})");
  ASSERT_EQ(copied.status, 200u) << copied.body;
  const json::Value c = copied.json();
  EXPECT_EQ(json::write(member(c, "ok")), "true");
  EXPECT_EQ(str(member(c, "copied").as_array().at(0), "path"), "src/components/web/Button");
  EXPECT_EQ(json::write(member(member(c, "design"), "created")), "true");
  EXPECT_TRUE(fs::exists(t.code / "src/components/web/Button/Button.tsx"));
  // The story may be .tsx or .ts, so either is taken. If neither was copied, `story` stays empty
  // and the search below fails.
  std::string story;
  for (auto ext : {".stories.tsx", ".stories.ts"})
    if (fs::exists(t.code / ("src/components/web/Button/Button" + std::string(ext))))
      story = testing::read_file(t.code / ("src/components/web/Button/Button" + std::string(ext)));
  // The copy's story has to carry the project's own title, `project/Button`, although the row for
  // it is still listed as web/Button further down.
  EXPECT_NE(story.find("project/Button"), std::string::npos) << story;
  const json::Value lock = json::Value(*json::parse(testing::read_file(t.code / ".rez/components.lock.json")));
  EXPECT_EQ(num(lock, "format"), 1);
  ASSERT_EQ(member(lock, "components").as_array().size(), 1u);
  // 64 characters is a SHA-256 in hex, so this shows that the add recorded a hash of the copy and
  // did not leave the field empty.
  EXPECT_EQ(str(member(lock, "components").as_array()[0], "copyHash").size(), 64u);
  // The fixture writes no package.json, so this one comes from the add: `private` is part of the
  // new base document, and packages under `@storybook/` go to devDependencies.
  const json::Value pkg = json::Value(*json::parse(testing::read_file(t.code / "package.json")));
  EXPECT_EQ(json::write(member(pkg, "private")), "true");
  EXPECT_FALSE(member(member(pkg, "devDependencies"), "@storybook/react-vite").is_null()) << json::write(pkg);
  const json::Value log = t.svc.call("GET", "/api/projects/p1/changelog").json();
  EXPECT_EQ(str(member(log, "entries").as_array().back(), "tool"), "component_add");
  // Adding the same component again is not an error: it is reported under `skipped` with the
  // reason and the path where the copy already lies.
  const json::Value again = t.svc.call("POST", add, R"({"mode":"copy","components":["web/Button"]})").json();
  EXPECT_EQ(json::write(member(again, "skipped").as_array().at(0)),
            R"({"id":"web/Button","reason":"already copied into this project","path":"src/components/web/Button"})");

  // This story lies outside src/components and has no lock entry, so it can only reach the list
  // through the scan of the project's files.
  testing::write_file(t.code / "src/widgets/Card.stories.tsx",
                      "export default { title: 'project/Card' };\nexport const Plain = {};\n");
  const Answer listed = t.svc.call("GET", "/api/projects/p1/components");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  const json::Value l = listed.json();
  // Compares the names and the order of the top-level fields, so adding, dropping or moving one in
  // the reply has to be matched here.
  EXPECT_EQ(pc_keys(l), (std::vector<std::string>{"enabled", "designExists", "designPath", "designHash", "library",
                                                  "problems", "lockPath", "lockProblem", "scanProblems", "scanNote",
                                                  "counts", "components", "storiesInSubmodules", "hasSubmodules"}));
  const auto& rows = member(l, "components").as_array();
  ASSERT_EQ(rows.size(), 2u) << listed.body;
  EXPECT_EQ(str(rows[0], "id"), "web/Button");
  EXPECT_EQ(str(rows[0], "origin"), "copy");
  // `referenced` and `copied` are not exclusive: a component added by copy carries both.
  EXPECT_EQ(json::write(member(rows[0], "referenced")), "true");
  EXPECT_EQ(json::write(member(rows[0], "copied")), "true");
  // Nothing has edited the copy since the add, so it must not count as modified.
  EXPECT_EQ(json::write(member(member(rows[0], "lock"), "modified")), "false");
  EXPECT_EQ(str(rows[1], "id"), "project/Card");
  EXPECT_EQ(str(rows[1], "origin"), "project");
  EXPECT_EQ(str(rows[1], "file"), "src/widgets/Card.stories.tsx");
  EXPECT_EQ(pc_error(t.svc.call("GET", "/api/projects/__settings__/components")),
            "400 the Settings workspace is not a project: it has no components");

  // With the library switched off the project's own stories are still listed, but adding is
  // refused. pc_said is used for the refusal because the `enabled` field beside the message
  // matters too.
  ASSERT_EQ(t.svc.call("PUT", "/api/components/settings", R"({"enabled":false})").status, 200u);
  const json::Value off = t.svc.call("GET", "/api/projects/p1/components").json();
  EXPECT_EQ(json::write(member(off, "enabled")), "false");
  EXPECT_EQ(str(member(off, "components").as_array().back(), "id"), "project/Card");
  EXPECT_EQ(pc_said(t.svc.call("POST", add, R"({"components":["web/Button"]})")),
            R"(409 {"error":"the component library is off (Settings, Components); turn it on to use it","enabled":false})");
}

// Saves one component, then walks through the refusals, then saves the same component into a new
// set. The order matters: the 409 cases need the earlier saves to have gone through.
TEST(ProjectComponentsOverHttp, SaveToLibrary) {
  Project t;
  ASSERT_TRUE(t.svc.healthy) << t.svc.k.err();
  testing::write_file(t.code / "src/ui/Badge/Badge.tsx", "import React from 'react';\nexport function Badge() { return null; }\n");
  // React must be listed with a version here, because a save is refused when an imported package
  // has no known one, as the Tag case below shows.
  testing::write_file(t.code / "package.json", R"({"dependencies":{"react":"^18.3.1"}})");
  // A link to a file outside the project is never copied.
  testing::TempDir outside;
  testing::write_file(outside / "secret.txt", "secret");
  fs::create_symlink(outside / "secret.txt", t.code / "src/ui/Badge/Badge.secret.txt");
  const std::string save = "/api/projects/p1/components/save-to-library";
  EXPECT_EQ(pc_error(t.svc.call("POST", save, R"({"path":"../../etc","set":"web"})")),
            "400 path is the component's folder or its file, inside the project");
  // The path is valid here, so the refusal is only about the destination: either `set` or `newSet`
  // has to be given.
  EXPECT_EQ(pc_error(t.svc.call("POST", save, R"({"path":"src/ui/Badge"})")),
            "400 choose a set of the library (set), or make one (newSet: {label, platform})");
  const Answer saved = t.svc.call("POST", save, R"({"path":"src/ui/Badge","set":"web"})");
  ASSERT_EQ(saved.status, 200u) << saved.body;
  const json::Value s = saved.json();
  EXPECT_EQ(str(s, "id"), "web/Badge");
  // Badge has no stories file, so the save writes one and puts it last in `files`.
  EXPECT_EQ(json::write(member(s, "storyGenerated")), "true");
  EXPECT_EQ(member(s, "files").as_array().back().as_string(), "Badge.stories.tsx");
  EXPECT_TRUE(fs::is_directory(t.lib / "sets/web/Badge"));
  EXPECT_FALSE(fs::exists(t.lib / "sets/web/Badge/Badge.secret.txt"));
  // The latest commit in the library must be this save, with the set, the name and the project in
  // its subject. The newline at the end is git's own.
  EXPECT_EQ(pc_shell("git -C '" + t.lib.string() + "' log -1 --format=%s"), "library: save web/Badge from project p1\n");
  // A second save does not overwrite what the library holds, even from the same source folder.
  EXPECT_EQ(pc_error(t.svc.call("POST", save, R"({"path":"src/ui/Badge","set":"web"})")),
            "409 the library has web/Badge already");

  // Refusals, each before anything is written into the library.
  testing::write_file(t.code / "src/node_modules/x/Button.tsx", "export const Button = 1;\n");
  testing::write_file(t.code / "src/ui/utils/format.ts", "export const f = 1;\n");
  // Three imports that fail for different reasons: a real file outside the component's folder, an
  // alias, and a relative path that matches no file. The answer has to name all three, in source
  // order.
  testing::write_file(t.code / "src/ui/Chip/Chip.tsx",
                      "import { f } from '../utils/format';\nimport x from '@/lib/x';\nimport y from './missing';\n");
  // `left-pad` is a well-formed package name, but package.json lists only react, so no version can
  // be found for it.
  testing::write_file(t.code / "src/ui/Tag/Tag.tsx", "import pad from 'left-pad';\nexport const Tag = 1;\n");
  // The path `src/ui/Out` has no `..` in it and still leads out of the project through the link,
  // so checking its text alone would let it pass.
  fs::create_directory_symlink(outside.path(), t.code / "src/ui/Out");
  struct Case {
    std::string body, said;
  } cases[] = {
      {R"({"path":"src/node_modules/x/Button.tsx","set":"web"})", "400 path cannot be in .git, node_modules or .rez"},
      {R"({"path":"src/nope","set":"web"})", "404 src/nope is not in the project"},
      {R"({"path":"src/ui/Out","set":"web"})", "400 src/ui/Out is not inside the project"},
      {R"({"path":"src/ui/Badge","set":"wbe"})", "404 the library has no set 'wbe'; did you mean 'web'?"},
      {R"({"path":"src/ui/Badge","newSet":{"label":"Kit","zevireru":"iOS"}})", "400 zevireru is ios, android, web or custom"},
      {R"({"path":"src/ui/Badge","name":"badge","set":"web"})",
       "400 'badge' is not a component name: PascalCase letters and digits, like Card (give name)"},
      {R"({"path":"src/ui/Chip","set":"web"})",
       "422 Chip imports project files outside its folder, so it cannot stand alone in the library: src/ui/Chip/Chip.tsx "
       "imports ../utils/format; src/ui/Chip/Chip.tsx imports @/lib/x; src/ui/Chip/Chip.tsx imports ./missing"},
      {R"({"path":"src/ui/Tag","set":"web"})",
       "422 Tag imports packages whose version is not known: left-pad (the project's package.json does not list them, or "
       "lists them as something other than a registry version)"},
  };
  for (const auto& c : cases) EXPECT_EQ(pc_error(t.svc.call("POST", save, c.body)), c.said) << c.body;
  // Both sources were found and read before they were refused, so these two checks show that no
  // half-saved folder is left in the library.
  EXPECT_FALSE(fs::exists(t.lib / "sets/web/Chip"));
  EXPECT_FALSE(fs::exists(t.lib / "sets/web/Tag"));

  // Into a new set, from the component's main file.
  const Answer fresh = t.svc.call("POST", save, R"({"path":"src/ui/Badge/Badge.tsx","newSet":{"label":"Mobile Kit","zevireru":"ios"}})");
  ASSERT_EQ(fresh.status, 200u) << fresh.body;
  EXPECT_EQ(str(fresh.json(), "id"), "mobile-kit/Badge");
  // Asking for a new set with a label already used is refused, not taken as a save into the
  // existing one.
  EXPECT_EQ(pc_error(t.svc.call("POST", save, R"({"path":"src/ui/Badge","newSet":{"label":"Mobile Kit","zevireru":"ios"}})")),
            "409 the library has a set 'mobile-kit' already; choose it as set");
}

// Eight clients send six requests each, a mix of lists, adds and saves over two projects. The test
// then checks that no request failed on the server, that the shared JSON files still parse, and
// that no save was lost.
TEST(ProjectComponentsOverHttp, ClientsAtOnceLeaveWholeFiles) {
  Project t;
  ASSERT_TRUE(t.svc.healthy) << t.svc.k.err();
  ASSERT_EQ(t.svc.call("POST", "/api/projects", R"({"id":"p2","title":"P2"})").status, 200u);
  const fs::path code2 = t.svc.home.root() / "p2/repo";
  fs::create_directories(code2);
  // Six small components, W0 to W5, one for each save the clients will make.
  for (int i = 0; i < 6; ++i)
    testing::write_file(t.code / ("src/own/W" + std::to_string(i) + "/W" + std::to_string(i) + ".tsx"),
                        "export function W" + std::to_string(i) + "() { return null; }\n");
  // Atomic because all eight threads count into them.
  std::atomic<int> server_errors{0}, done{0};
  std::vector<std::thread> clients;
  const char* adds[] = {R"({"mode":"copy","components":["web/Button"]})", R"({"mode":"copy","components":["web/Card"]})",
                        R"({"components":["ios/Button"]})", R"({"mode":"copy","components":["web/Input"]})"};
  // `c` is captured by value: the loop goes on changing it while earlier threads are already
  // running.
  for (int c = 0; c < 8; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < 6; ++i) {
        Answer a;
        // The same sum picks the project and the add. Odd sums go to p1 and so pick web/Card or
        // web/Input; even sums go to p2 and pick web/Button or ios/Button. Several clients
        // therefore add the same component to the same project.
        const std::string project = (c + i) % 2 ? "p1" : "p2";
        // Clients 3 and 7 only list. Clients 2 and 6 save three times and then add, and the other
        // four only add: 12 lists, 6 saves and 30 adds. The number in the save's path, (c / 4) * 3
        // + i, gives client 2 W0 to W2 and client 6 W3 to W5, so no two saves collide.
        if (c % 4 == 3)
          a = t.svc.call("GET", "/api/projects/" + project + "/components");
        else if (c % 4 == 2 && i < 3)
          a = t.svc.call("POST", "/api/projects/p1/components/save-to-library",
                         "{\"path\":\"src/own/W" + std::to_string((c / 4) * 3 + i) + "\",\"set\":\"web\"}");
        else
          a = t.svc.call("POST", "/api/projects/" + project + "/components/add", adds[(c + i) % 4]);
        // A status of 0 counts as a failure along with 5xx. Refusals in the 4xx range do not
        // count.
        if (a.status == 0 || a.status >= 500) ++server_errors;
        ++done;
      }
    });
  // The counters, the files and the git log are read only after every client has finished.
  for (auto& th : clients) th.join();
  EXPECT_EQ(done.load(), 48);
  EXPECT_EQ(server_errors.load(), 0);
  for (const auto& root : {t.code, code2}) {
    // The lock and package.json are what several adds write at once, so a torn or mixed write
    // would show up as JSON that does not parse.
    for (const char* f : {".rez/components.lock.json", "package.json"})
      if (fs::exists(root / f)) EXPECT_TRUE(json::parse(testing::read_file(root / f)).has_value()) << root / f;
  }
  // Each save made its own commit.
  const std::string subjects = pc_shell("git -C '" + t.lib.string() + "' log --format=%s");
  std::size_t saves = 0;
  // Starting again at `at + 1` moves past the match just counted; searching from `at` would find
  // the same one forever.
  for (auto at = subjects.find("library: save web/W"); at != std::string::npos; at = subjects.find("library: save web/W", at + 1))
    ++saves;
  // Exactly six: fewer would mean that saves were lost or shared a commit, more that one was
  // committed twice.
  EXPECT_EQ(saves, 6u) << subjects;
}

}  // namespace
}  // namespace rez

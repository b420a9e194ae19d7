// Shell quoting through a real bash, and the production test of a command line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <stdexcept>
#include <thread>

#include "base/testing/testing.hpp"
#include "files/run_scripts/discover.hpp"
#include "files/run_scripts/entry.hpp"
#include "files/run_scripts/run_script.hpp"

namespace rez::run_scripts {
namespace {

TEST(RunScripts, QuotedWordsReachTheProgramUnchanged) {
  const std::vector<std::string> words{"plain", "", "two words", "$(touch x)", "it's", "`id`", "a;b|c&d", "--name={name}",
                                       "tab\there", "\\back"};
  testing::TempDir d;
  const auto ran = testing::run_shell("cd '" + d.path().string() + "' && printf '%s\\n' " + shell_join(words));
  ASSERT_EQ(ran.code, 0) << ran.err;
  std::string expected;
  for (const auto& w : words) expected += w + "\n";
  EXPECT_EQ(ran.out, expected);
  EXPECT_FALSE(std::filesystem::exists(d / "x")) << "a command substitution stays text";
  EXPECT_EQ(posix_quote("npx"), "npx");
  EXPECT_EQ(posix_quote("it's"), "'it'\\''s'");
}

TEST(RunScripts, ProductionCommands) {
  for (const char* yes : {"npm run deploy", "pnpm release:prod", "./scripts/publish.sh", "make\u3000deploy"})
    EXPECT_TRUE(is_production_command(yes)) << yes;
  for (const char* no : {"npm run build", "deployer", "npm run predeploy", ""})
    EXPECT_FALSE(is_production_command(no)) << no;
}

// Run-file entries by their authored id (what the stack flows write); an
// entry without one is named in the run file's state and left out.
TEST(RunScripts, RunFileEntriesAreFoundByTheirId) {
  testing::TempDir d;
  testing::write_file(d / ".rez/run.json",
                      R"({"scripts":[{"id":"web","argv":["npm","run","dev"]},{"name":"old","command":"echo hi"},)"
                      R"({"id":"  ","argv":["x"]}]})");
  const auto found = discover(d.path());
  const RunScript* web = nullptr;
  const RunScript* old = nullptr;
  for (const auto& s : found) {
    if (s.id == "custom:.:web") web = &s;
    if (s.id == "custom:.:old") old = &s;
  }
  ASSERT_TRUE(web);
  EXPECT_EQ(web->argv, (std::vector<std::string>{"npm", "run", "dev"}));
  EXPECT_EQ(web->display, "npm run dev");
  EXPECT_EQ(name_of_id(web->id), "web");
  EXPECT_FALSE(old) << "an entry names itself by `id`";
  EXPECT_EQ(found.size(), 1u) << "a blank id is no entry";
  EXPECT_EQ(discover_noted(d.path()).custom.error,
            "entry 1: missing \"id\"; entry 2: id '  ' must match [a-z0-9-]{1,64}");
}


// An authored folder stays inside the repository as its links resolve: a
// link that leads out is left out as ".." is, one that stays in is kept.
TEST(RunScripts, RunFileFoldersStayInsideTheRepositoryThroughLinks) {
  testing::TempDir d;
  const auto repo = d / "repo";
  std::filesystem::create_directories(repo / "services/api");
  std::filesystem::create_directories(d / "outside");
  std::filesystem::create_directories(d / "repo-twin");
  std::filesystem::create_directory_symlink(d / "outside", repo / "out");
  std::filesystem::create_directory_symlink(d / "repo-twin", repo / "twin");
  std::filesystem::create_directory_symlink(repo / "services", repo / "svc");
  testing::write_file(repo / ".rez/run.json",
                      R"({"scripts":[{"id":"a","cwd":"services/api","argv":["x"]},{"id":"b","cwd":"out","argv":["x"]},)"
                      R"({"id":"c","cwd":"out/deeper","argv":["x"]},{"id":"d","cwd":"svc/api","argv":["x"]},)"
                      R"({"id":"e","cwd":"../repo/services","argv":["x"]},{"id":"f","cwd":"twin","argv":["x"]},)"
                      R"({"id":"g","cwd":"not-yet","argv":["x"]}]})");
  std::set<std::string> ids;
  for (const auto& s : discover(repo)) ids.insert(s.id);
  // "not-yet" is not a folder of the repository (yet): refused as well.
  EXPECT_EQ(ids, (std::set<std::string>{"custom:services/api:a", "custom:svc/api:d"}));
  EXPECT_TRUE(within_repository(repo, "."));
  EXPECT_FALSE(within_repository(repo, "/etc"));
}

// The package folders discovery reads: the root, the folders the root
// manifest's workspaces or pnpm-workspace.yaml name (at any depth), and
// those one and two levels down; in byte order of their folders, each once.
TEST(RunScripts, PackageFoldersComeFromWorkspacesAndTheTwoLevelsBelow) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> dev_folders;  // the folders of the "dev" scripts found, in order
  };
  const std::string dev = R"({"scripts":{"dev":"vite"}})";
  const std::vector<Case> cases{
      {"two levels down without workspaces", {{"a/b/package.json", dev}, {"a/b/c/package.json", dev}}, {"a/b"}},
      {"a workspace list with a star",
       {{"package.json", R"({"workspaces":["x/y/z/*"]})"}, {"x/y/z/w/package.json", dev}, {"x/y/z/.h/package.json", dev}},
       {"x/y/z/.h", "x/y/z/w"}},
      {"a workspace object naming one folder",
       {{"package.json", R"({"workspaces":{"packages":[" x/y/z/w/ ", 7]}})"}, {"x/y/z/w/package.json", dev}},
       {"x/y/z/w"}},
      {"pnpm's list up to the next key",
       {{"pnpm-workspace.yaml", "# top\npackages:\n  - 'x/y/z/*'\n\n  # more\n  - \"q/r/s/t\"\ncatalog:\n  - u/v/w/x\n"},
        {"x/y/z/w/package.json", dev}, {"q/r/s/t/package.json", dev}, {"u/v/w/x/package.json", dev}},
       {"q/r/s/t", "x/y/z/w"}},
      {"the root first and every folder once",
       {{"package.json", R"({"workspaces":["apps/*","apps/web"],"scripts":{"dev":"x"}})"}, {"apps/web/package.json", dev},
        {"apps-b/package.json", dev}},
       {".", "apps-b", "apps/web"}},
      {"recursive, negated, absolute and escaping patterns give nothing",
       {{"package.json", R"({"workspaces":["x/**","!x/y","/tmp/*","../*","x/y/../../../*","x*/y"]})"},
        {"x/y/z/w/package.json", dev}},
       {}},
  };
  for (const auto& c : cases) {
    testing::TempDir d;
    for (const auto& [rel, body] : c.files) testing::write_file(d / rel, body);
    std::vector<std::string> got;
    for (const auto& s : discover(d.path(), 2000))
      if (name_of_id(s.id) == "dev" && s.source == "package.json") got.push_back(folder_of_id(s.id));
    EXPECT_EQ(got, c.dev_folders) << c.what;
  }
  // A workspace folder that is a link out of the repository is not read.
  testing::TempDir outside, d;
  testing::write_file(outside / "w/package.json", dev);
  testing::write_file(d / "package.json", R"({"workspaces":["x/y/z/*"]})");
  std::filesystem::create_directories(d / "x/y/z");
  std::filesystem::create_directory_symlink(outside / "w", d / "x/y/z/w");
  EXPECT_TRUE(discover(d.path(), 2000).empty());
}

// A manifest is read only as a plain file of at most 1 MiB: a FIFO, a link
// to a device or a file past the cap in a manifest's place gives no scripts
// and stalls nothing, while the other manifests are still read.
TEST(RunScripts, ManifestsAreReadOnlyAsPlainFiles) {
  const std::string dev = R"({"scripts":{"dev":"vite"}})";
  struct Case {
    std::string what;
    std::string file;   // the manifest put in an odd form
    std::string form;   // "fifo", "zero" (a link to /dev/zero) or "large"
    std::vector<std::string> dev_folders;
  };
  const std::vector<Case> cases{
      {"the root manifest a FIFO", "package.json", "fifo", {"apps/web"}},
      {"the root manifest a link to /dev/zero", "package.json", "zero", {"apps/web"}},
      {"a package manifest past 1 MiB", "apps/web/package.json", "large", {"."}},
      {"pnpm's workspace list a FIFO", "pnpm-workspace.yaml", "fifo", {".", "apps/web"}},
      {"pnpm's workspace list a link to /dev/zero", "pnpm-workspace.yaml", "zero", {".", "apps/web"}},
  };
  for (const auto& c : cases) {
    testing::TempDir d;
    testing::write_file(d / "package.json", dev);
    testing::write_file(d / "apps/web/package.json", dev);
    const std::filesystem::path at = d / c.file;
    std::filesystem::remove(at);
    if (c.form == "fifo") {
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << c.what;
    } else if (c.form == "zero") {
      std::filesystem::create_symlink("/dev/zero", at);
    } else {
      testing::write_file(at, R"({"scripts":{"dev":"vite"},"pad":")" + std::string(kManifestMaxBytes, 'x') + "\"}");
    }
    std::vector<std::string> got;
    for (const auto& s : discover(d.path(), 2000))
      if (name_of_id(s.id) == "dev" && s.source == "package.json") got.push_back(folder_of_id(s.id));
    EXPECT_EQ(got, c.dev_folders) << c.what;
  }
  // A manifest of exactly 1 MiB is still read; a link to a plain one is followed.
  testing::TempDir d;
  std::string exact = R"({"scripts":{"dev":"vite"},"pad":")";
  exact += std::string(kManifestMaxBytes - exact.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), kManifestMaxBytes);
  testing::write_file(d / "real.json", exact);
  std::filesystem::create_symlink(d / "real.json", d / "package.json");
  EXPECT_EQ(read_manifest(d / "package.json"), exact);
  ASSERT_EQ(discover(d.path(), 2000).size(), 1u);
}

// Where discovery's lists stop short, and what they keep: a manifest's
// first 20 scripts by name, every run-file entry, and the discovered
// scripts that fill the room the run file leaves under the limit.
TEST(RunScripts, DiscoverySaysWhereItsListsStopShort) {
  auto manifest = [](int n, const std::string& prefix) {
    std::string out = R"({"scripts":{)";
    for (int i = n - 1; i >= 0; --i) out += (i == n - 1 ? "" : ",") + ("\"" + prefix + std::to_string(100 + i) + "\":\"x\"");
    return out + "}}";
  };
  auto run_file = [](int n) {
    std::string out = R"({"scripts":[)";
    for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + R"({"id":"c)" + std::to_string(i) + R"(","command":"x"})";
    return out + "]}";
  };
  const std::string stop = "the list stops at 5 scripts; this repository may have more than are listed (every entry of .rez/run.json is)";
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;
    std::size_t limit;
    std::string first, last;  // the first and last ids kept
    std::size_t count;
    std::vector<std::string> limits;
  };
  const std::vector<Case> cases{
      {"a root manifest of 25", {{"package.json", manifest(25, "s")}}, 500, "package.json:.:s100", "package.json:.:s119",
       20, {"package.json has 25 scripts; the first 20 by name are listed"}},
      {"a member's manifest of 21", {{"apps/web/package.json", manifest(21, "w")}}, 500, "package.json:apps/web:w100",
       "package.json:apps/web:w119", 20, {"apps/web/package.json has 21 scripts; the first 20 by name are listed"}},
      {"exactly 20", {{"package.json", manifest(20, "s")}}, 500, "package.json:.:s100", "package.json:.:s119", 20, {}},
      {"the limit reached exactly", {{"package.json", manifest(5, "s")}}, 5, "package.json:.:s100",
       "package.json:.:s104", 5, {stop}},
      {"the run file's entries all stay", {{"package.json", manifest(10, "s")}, {".rez/run.json", run_file(3)}}, 5,
       "package.json:.:s100", "custom:.:c2", 5, {stop}},
      {"a run file over the limit", {{"package.json", manifest(2, "s")}, {".rez/run.json", run_file(7)}}, 5,
       "custom:.:c0", "custom:.:c6", 7, {stop}},
      {"room to spare", {{"package.json", manifest(2, "s")}, {".rez/run.json", run_file(2)}}, 5, "package.json:.:s100",
       "custom:.:c1", 4, {}},
  };
  for (const auto& c : cases) {
    testing::TempDir d;
    for (const auto& [rel, body] : c.files) testing::write_file(d / rel, body);
    const auto found = discover_noted(d.path(), c.limit);
    ASSERT_EQ(found.scripts.size(), c.count) << c.what;
    EXPECT_EQ(found.scripts.front().id, c.first) << c.what;
    EXPECT_EQ(found.scripts.back().id, c.last) << c.what;
    EXPECT_EQ(found.limits, c.limits) << c.what;
    EXPECT_EQ(discover(d.path(), c.limit), found.scripts) << c.what;
  }
}

}  // namespace
}  // namespace rez::run_scripts

namespace rez::run_scripts {
namespace {

// The ids no check may start: guarded or shipping run-file entries, and
// discovered manifest scripts that ship; nothing from a file that is not

// The list limit is the calling thread's: 60 unless raised, raised to 2000
// for one long-list call and put back on every way out, nested scopes each
// restoring what they found, and no other thread sees a raise.
TEST(RunScripts, TheListLimitIsTheThreadsAndComesBack) {
  testing::TempDir d;
  std::string workspaces = R"({"workspaces":["packages/*"]})";
  testing::write_file(d / "package.json", workspaces);
  for (int p = 0; p < 6; ++p) {
    std::string m = R"({"scripts":{)";
    for (int i = 0; i < 20; ++i) m += std::string(i ? "," : "") + "\"s" + std::to_string(10 + i) + "\":\"x\"";
    testing::write_file(d / ("packages/p" + std::to_string(p) + "/package.json"), m + "}}");
  }
  EXPECT_EQ(list_limit(), kListLimit);
  auto plain = discover_noted(d.path());
  EXPECT_EQ(plain.scripts.size(), 60u);
  ASSERT_FALSE(plain.limits.empty());
  EXPECT_EQ(plain.limits.back(),
            "the list stops at 60 scripts; this repository may have more than are listed (every entry of .rez/run.json is)");
  EXPECT_EQ(discover_with_limit(d.path()).scripts.size(), 120u);
  EXPECT_EQ(list_limit(), kListLimit);
  EXPECT_EQ(discover(d.path()).size(), 60u);
  try {
    const ListLimit outer(5);
    {
      const ListLimit inner(7);
      EXPECT_EQ(discover(d.path()).size(), 7u);
      std::size_t elsewhere = 0;
      std::thread([&] { elsewhere = list_limit(); }).join();
      EXPECT_EQ(elsewhere, kListLimit);
    }
    EXPECT_EQ(list_limit(), 5u);
    throw std::runtime_error("unwound");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(list_limit(), kListLimit);
}

// one plain file.
TEST(RunScripts, ProductionIdsFromTheRunFileAndDiscovery) {
  using Ids = std::set<std::string, std::less<>>;
  struct Case {
    const char* name;
    const char* run_json;  // nullptr: no .rez/run.json
    const char* package;   // nullptr: no package.json
    Ids want;
  } cases[] = {
      {"nothing at all", nullptr, nullptr, {}},
      {"a plain manifest", nullptr, R"({"scripts":{"dev":"vite","build":"vite build"}})", {}},
      {"a guarded entry", R"({"scripts":[{"id":"ship","argv":["./go"],"guarded":true}]})", nullptr,
       {"ship", "custom:.:ship"}},
      {"the same entry unguarded", R"({"scripts":[{"id":"ship","argv":["./go"]}]})", nullptr, {}},
      {"guarded false", R"({"scripts":[{"id":"ship","argv":["./go"],"guarded":false}]})", nullptr, {}},
      {"a shipping command", R"({"scripts":[{"id":"out","command":"npm run deploy"}]})", nullptr,
       {"out", "custom:.:out"}},
      {"a broken entry beside a good one",
       R"({"scripts":[{"id":"bad","argv":[],"guarded":true},{"id":"ok","script":"x","guarded":true}]})", nullptr,
       {"ok", "custom:.:ok"}},
      {"a hosted-service command", R"({"scripts":[{"id":"cf","command":"npx wrangler deploy","guarded":false}]})",
       nullptr, {"cf", "custom:.:cf"}},
      {"a manifest's release script", nullptr, R"({"scripts":{"release":"np","test":"vitest"}})",
       {"package.json:.:release"}},
      {"not JSON", "{", nullptr, {}},
  };
  for (const auto& c : cases) {
    testing::TempDir d;
    if (c.run_json) testing::write_file(d / ".rez/run.json", c.run_json);
    if (c.package) testing::write_file(d / "package.json", c.package);
    EXPECT_EQ(production_ids(d.path()), c.want) << c.name;
  }

  // A link, or a pipe nobody writes to, in the run file's place gives
  // nothing and never waits.
  testing::TempDir real;
  testing::write_file(real / "run.json", R"({"scripts":[{"id":"ship","argv":["./go"],"guarded":true}]})");
  testing::TempDir linked;
  std::filesystem::create_directories(linked / ".rez");
  std::filesystem::create_symlink(real / "run.json", linked / ".rez/run.json");
  EXPECT_EQ(guarded_ids(linked.path()), std::set<std::string>{});
  EXPECT_EQ(production_ids(linked.path()), Ids{});
  testing::TempDir piped;
  std::filesystem::create_directories(piped / ".rez");
  ASSERT_EQ(::mkfifo((piped / ".rez/run.json").c_str(), 0600), 0);
  EXPECT_EQ(guarded_ids(piped.path()), std::set<std::string>{});
  EXPECT_EQ(production_ids(piped.path()), Ids{});
}

}  // namespace
}  // namespace rez::run_scripts

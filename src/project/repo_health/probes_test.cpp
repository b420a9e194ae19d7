// The health probes against fake npm, pnpm and cargo first on PATH: scripts
// that log how they were started and print what the test left in their
// working folder, exiting non-zero as audit tools do.
#include "project/repo_health/probes.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"

namespace rez::health {
namespace {

using rez::testing::read_file;
using rez::testing::ScopedEnv;
using rez::testing::TempDir;
using rez::testing::write_file;

constexpr const char* kFake =
    "#!/bin/sh\n"
    "echo \"${0##*/} $* CI=$CI NO_COLOR=$NO_COLOR cwd=$(pwd)\" >> \"$FAKE_LOG\"\n"
    "f=\".fake-$1\"; [ -f \"$f\" ] && cat \"$f\"\n"
    "exit 1\n";

// The two environment settings are declared after `dir`, so they are destroyed before the folder
// that PATH and FAKE_LOG point into. They are optionals because their values can only be built
// once `dir` exists and is filled.
struct Fakes {
  TempDir dir;
  std::optional<ScopedEnv> path, log;
  explicit Fakes(std::initializer_list<const char*> programs) {
    for (const char* p : programs) {
      write_file(dir / p, kFake);
      ::chmod((dir / p).c_str(), 0755);
    }
    // Only the fakes and the few tools they use: a real npm or cargo on this
    // machine is never reached.
    std::filesystem::create_directories(dir / "tools");
    // The scripts call these two by bare name, and PATH is narrowed to the fakes and this folder,
    // so without the links they would not be found. `/bin/sh` is named by its full path and needs
    // no link.
    for (const char* tool : {"cat", "sleep"})
      std::filesystem::create_symlink(std::filesystem::path("/bin") / tool, dir / "tools" / tool);
    path.emplace("PATH", dir.path().string() + ":" + (dir / "tools").string());
    log.emplace("FAKE_LOG", (dir / "log").string());
  }
  // The log file appears with the first start of a fake, so an empty text means that none ran.
  std::string logged() const { return std::filesystem::exists(dir / "log") ? read_file(dir / "log") : ""; }
};

// The parameter `fs` hides the namespace alias of the same name, hence `std::filesystem` written
// out here. An empty list just makes the folder.
void files_probes(const std::filesystem::path& folder, std::initializer_list<std::pair<const char*, const char*>> fs) {
  std::filesystem::create_directories(folder);
  for (const auto& [name, text] : fs) write_file(folder / name, text);
}

TEST(ProbeHealth, PackageManagerByLockFile) {
  TempDir t;
  struct Case {
    std::vector<const char*> present;
    // A lock file alone gives no manager, and package.json alone gives npm. With several locks the
    // order decides: pnpm goes before yarn, and yarn before bun.
    std::optional<std::string> manager;
  } cases[] = {
      {{}, std::nullopt},
      {{"yarn.lock"}, std::nullopt},
      {{"package.json"}, "npm"},
      {{"package.json", "pnpm-lock.yaml", "yarn.lock"}, "pnpm"},
      {{"package.json", "yarn.lock", "bun.lock"}, "yarn"},
      {{"package.json", "bun.lockb"}, "bun"},
      {{"package.json", "bun.lock"}, "bun"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a folder of its own (c0, c1, ...), so a lock file left by one case cannot
    // decide the next.
    const auto folder = t / ("c" + std::to_string(n++));
    std::filesystem::create_directories(folder);
    for (const char* f : c.present) write_file(folder / f, "{}");
    EXPECT_EQ(package_manager(folder), c.manager) << folder;
  }
  // A folder named package.json is not the file.
  std::filesystem::create_directories(t / "d/package.json");
  EXPECT_EQ(package_manager(t / "d"), std::nullopt);
}

TEST(ProbeHealth, JavaScriptProbe) {
  Fakes fakes{"npm", "pnpm"};
  // `info` is in the answer but has no field in AuditCounts, so its 9 must not show up in any of
  // the four counts.
  const char* audit = R"({"metadata":{"vulnerabilities":{"critical":1,"high":2,"moderate":3,"low":4,"info":9}}})";
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> in_folder;
    std::optional<std::string> manager;  // none: no answer
    // An object counts its members, so `{"a":{},"b":{}}` is 2, and a list counts its elements, so
    // `[1,2,3]` is 3. A bare 5 is neither: the count stays 0 and a sentence is added.
    std::uint64_t outdated;
    // A bad count does not spoil its neighbours: with critical -1, high "2" and low 7, the first
    // two read as 0 without a sentence and the 7 is kept.
    AuditCounts counts;
    // The two halves fail apart. In "not-json" both add a sentence, yet the probe still answers
    // with the manager and zero counts. Among these cases only a folder without package.json, or
    // one that belongs to yarn or bun, gives no answer at all.
    std::vector<std::string> skipped;
  } cases[] = {
      {"none", {}, std::nullopt, 0, {}, {}},
      {"yarn", {{"package.json", "{}"}, {"yarn.lock", ""}}, std::nullopt, 0, {},
       {"npm: yarn has no `outdated --json`/`audit --json` this build reads"}},
      {"bun", {{"package.json", "{}"}, {"bun.lockb", ""}}, std::nullopt, 0, {},
       {"npm: bun has no `outdated --json`/`audit --json` this build reads"}},
      {"whole",
       {{"package.json", "{}"}, {"package-lock.json", "{}"}, {".fake-outdated", R"({"a":{},"b":{}})"},
        {".fake-audit", audit}},
       "npm", 2, {1, 2, 3, 4}, {}},
      {"pnpm-list", {{"package.json", "{}"}, {"pnpm-lock.yaml", ""}, {".fake-outdated", " [1,2,3]\n"}}, "pnpm", 3, {},
       {"npm audit: audit --json printed nothing"}},
      {"not-json",
       {{"package.json", "{}"}, {"package-lock.json", ""}, {".fake-outdated", "oops"}, {".fake-audit", R"({"x":1})"}},
       "npm", 0, {},
       {"npm outdated: outdated --json was not JSON: expected value at line 1 column 1",
        "npm audit: audit --json carried no metadata.vulnerabilities"}},
      {"number",
       {{"package.json", "{}"}, {"package-lock.json", ""}, {".fake-outdated", "5"},
        {".fake-audit", R"({"metadata":{"vulnerabilities":{"critical":-1,"high":"2","low":7}}})"}},
       "npm", 0, {0, 0, 0, 7}, {"npm outdated: outdated --json was neither an object nor a list"}},
  };
  for (const auto& c : cases) {
    const auto folder = fakes.dir / c.name;
    std::filesystem::create_directories(folder);
    for (const auto& [f, text] : c.in_folder) write_file(folder / f, text);
    std::vector<std::string> skipped;
    // The folder is also passed as the root, so no case can take its manager from somewhere else.
    auto h = npm_probe(folder, folder, skipped);
    EXPECT_EQ(skipped, c.skipped) << c.name;
    ASSERT_EQ(h.has_value(), c.manager.has_value()) << c.name;
    if (!h) continue;
    EXPECT_EQ(h->manager, *c.manager) << c.name;
    EXPECT_EQ(h->outdated, c.outdated) << c.name;
    EXPECT_EQ(h->audit.critical, c.counts.critical) << c.name;
    EXPECT_EQ(h->audit.high, c.counts.high) << c.name;
    EXPECT_EQ(h->audit.moderate, c.counts.moderate) << c.name;
    EXPECT_EQ(h->audit.low, c.counts.low) << c.name;
  }
  // Fixed argument lists, CI and NO_COLOR set, run in the probe folder.
  const std::string log = fakes.logged();
  // Running from the program name to the newline, the match pins the whole argument list and the
  // folder: one more argument would break it.
  EXPECT_NE(log.find("npm outdated --json CI=1 NO_COLOR=1 cwd=" + (fakes.dir / "whole").string() + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("npm audit --json CI=1 NO_COLOR=1 cwd=" + (fakes.dir / "whole").string() + "\n"),
            std::string::npos);
  // The log holds working folders too, so this also proves that no fake was started inside the
  // folder named "yarn".
  EXPECT_EQ(log.find("yarn"), std::string::npos);
}

TEST(ProbeHealth, AnAppWithoutItsLockTakesTheRootsManager) {
  Fakes fakes{"pnpm"};
  files_probes(fakes.dir / "repo", {{"package.json", "{}"}, {"pnpm-lock.yaml", ""}});
  // On its own this app would count as npm, having no lock file. Only pnpm is faked here, so a
  // wrong choice would show up as a missing program. The empty `vulnerabilities` object is a valid
  // answer: absent counts are 0 and add no sentence.
  files_probes(fakes.dir / "repo/app", {{"package.json", "{}"}, {".fake-outdated", "{}"}, {".fake-audit", "{\"metadata\":{\"vulnerabilities\":{}}}"}});
  std::vector<std::string> skipped;
  auto h = npm_probe(fakes.dir / "repo/app", fakes.dir / "repo", skipped);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->manager, "pnpm");
  EXPECT_TRUE(skipped.empty()) << skipped.front();
  EXPECT_EQ(h->to_json(), json::Value(json::Object{{"manager", "pnpm"},
                                                   {"outdated", json::Value(0u)},
                                                   {"audit", json::Object{{"critical", json::Value(0u)},
                                                                          {"high", json::Value(0u)},
                                                                          {"moderate", json::Value(0u)},
                                                                          {"low", json::Value(0u)}}}}));
  // The same app with npm missing from PATH.
  files_probes(fakes.dir / "lone", {{"package.json", "{}"}});
  skipped.clear();
  // As its own root the folder has no lock to borrow, so the manager falls back to npm, which this
  // PATH lacks.
  EXPECT_FALSE(npm_probe(fakes.dir / "lone", fakes.dir / "lone", skipped));
  EXPECT_EQ(skipped, std::vector<std::string>{"npm: `npm` is not on PATH"});
}

TEST(ProbeHealth, RustProbe) {
  struct Case {
    const char* name;
    bool audit_installed;
    // The app folder lies inside the root as `r/app`. In "no-lock" the app's own Cargo.toml
    // settles the choice, so the lock in the root is not used; in "root" the app has neither file
    // and the root is taken.
    std::vector<std::pair<const char*, const char*>> app, root;
    // Zero is an answer and differs from none: a count of 0 gives 0, while -2 gives no answer and
    // a sentence.
    std::optional<std::uint64_t> advisories;
    std::vector<std::string> skipped;
    const char* ran_in;  // app or root; null: cargo never ran
  } cases[] = {
      {"no-lock", true, {{"Cargo.toml", ""}}, {{"Cargo.lock", ""}}, std::nullopt, {}, nullptr},
      {"not-installed", false, {{"Cargo.lock", ""}}, {}, std::nullopt,
       {"cargo: `cargo-audit` is not installed (cargo install cargo-audit)"}, nullptr},
      {"counted", true, {{"Cargo.lock", ""}, {".fake-audit", "\n{\"vulnerabilities\":{\"count\":2,\"list\":[]}}\n"}}, {},
       2, {}, "app"},
      {"root", true, {}, {{"Cargo.lock", ""}, {".fake-audit", R"({"vulnerabilities":{"count":0}})"}}, 0, {}, "root"},
      {"garbage", true, {{"Cargo.lock", ""}, {".fake-audit", "warning: x"}}, {}, std::nullopt,
       {"cargo audit: cargo audit --json was not JSON: expected value at line 1 column 1"}, "app"},
      {"no-count", true, {{"Cargo.lock", ""}, {".fake-audit", R"({"vulnerabilities":{"count":-2}})"}}, {}, std::nullopt,
       {"cargo audit: cargo audit --json carried no vulnerabilities.count"}, "app"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so the log starts empty and can be compared as a whole below.
    std::optional<Fakes> fakes;
    if (c.audit_installed) fakes.emplace(std::initializer_list<const char*>{"cargo", "cargo-audit"});
    else fakes.emplace(std::initializer_list<const char*>{"cargo"});
    const auto root = fakes->dir / "r", app = fakes->dir / "r/app";
    files_probes(root, {});
    files_probes(app, {});
    for (const auto& [f, text] : c.root) write_file(root / f, text);
    for (const auto& [f, text] : c.app) write_file(app / f, text);
    std::vector<std::string> skipped;
    auto h = cargo_probe(app, root, skipped);
    EXPECT_EQ(skipped, c.skipped) << c.name;
    EXPECT_EQ(h ? std::optional(h->advisories) : std::nullopt, c.advisories) << c.name;
    const std::string log = fakes->logged();
    if (!c.ran_in) {
      EXPECT_EQ(log, "") << c.name;
    } else {
      // The equality allows exactly one start. A `cargo-audit` started directly would add a line
      // of its own, so its presence has to be found without running it.
      EXPECT_EQ(log, "cargo audit --json CI=1 NO_COLOR=1 cwd=" +
                         (std::string(c.ran_in) == "app" ? app : root).string() + "\n")
          << c.name;
    }
  }
}

TEST(ProbeHealth, RunFixedEndsTheWholeGroupAtItsDeadline) {
  Fakes fakes{};
  // The shell leaves a `sleep 300` in the background and records its process id. Ending the shell
  // alone would leave that child alive, which is what the test looks for.
  write_file(fakes.dir / "slowtool",
             "#!/bin/sh\nsleep 300 &\necho $! > \"$FAKE_LOG.child\"\necho started\nwait\n");
  ::chmod((fakes.dir / "slowtool").c_str(), 0755);
  // The limit must leave the script time to write the id that is read below, and its 1000 ms
  // appear as "1s" in the message. The "started" already printed does not turn the timeout into a
  // success.
  auto r = run_fixed(fakes.dir.path(), {"slowtool", "x", "--json"}, std::chrono::milliseconds(1000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "slowtool x --json gave up after 1s");
  const pid_t child = std::stoi(read_file(fakes.dir / "log.child"));
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    // Signal 0 only asks whether the process exists. A killed child that nobody has reaped yet
    // still exists, so state Z, which follows the bracketed program name in `/proc/<pid>/stat`,
    // counts as gone too. The loop waits for about 3 s at most (300 times 10 ms).
    gone = ::kill(child, 0) != 0 || read_file("/proc/" + std::to_string(child) + "/stat").find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the probe's own child outlived the deadline";

  auto missing = run_fixed(fakes.dir.path(), {"no-such-tool-here", "audit"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "could not run no-such-tool-here: it is not on the search path");

  // The output counts whatever the exit status; invalid UTF-8 is replaced.
  write_file(fakes.dir / "bytes", "#!/bin/sh\nprintf 'a\\377b'\nexit 3\n");
  ::chmod((fakes.dir / "bytes").c_str(), 0755);
  // `\377` is the byte 0xFF, which is never valid in UTF-8, so it comes back as one U+FFFD between
  // the untouched letters.
  auto out = run_fixed(fakes.dir.path(), {"bytes"});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "a\uFFFDb");
}

}  // namespace
}  // namespace rez::health

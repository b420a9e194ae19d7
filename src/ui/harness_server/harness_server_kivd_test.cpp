// The harness routes and origin against a real kivd: a library folder of
// stories, fake pnpm and vite (node scripts first on PATH) that log what
// they were given, a real build into the cache and real HTTP to the origin.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "bin/kivd/fixture.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;
using testing::read_file;
using testing::write_file;

// pnpm: logs argv, cwd and environment; `install` lays down a vite that
// writes $HARNESS_OUT/index.html and logs its own environment.
constexpr const char* kFakePnpm = R"JS(#!/usr/bin/env node
const fs = require("fs"), path = require("path");
const log = "@LOGS@";  // the cleaned environment passes no variable of the test's
fs.appendFileSync(path.join(log, "pnpm.log"), JSON.stringify({ argv: process.argv.slice(2), cwd: process.cwd(), env: process.env }) + "\n");
if (process.argv[2] === "install") {
  const sb = path.join(process.cwd(), "node_modules", "storybook", "dist", "bin");
  fs.mkdirSync(sb, { recursive: true });
  fs.writeFileSync(path.join(sb, "dispatcher.js"), `
const fs = require("fs"), path = require("path"), http = require("http");
const port = Number(process.argv[process.argv.indexOf("-p") + 1]);
fs.writeFileSync(path.join(${JSON.stringify(log)}, "dispatcher.env"), JSON.stringify({ argv: process.argv.slice(2), env: process.env }));
http.createServer((q, r) => r.end("storybook")).listen(port, "127.0.0.1", () => console.log("listening on " + port));
`);
  const vite = path.join(process.cwd(), "node_modules", "vite", "bin");
  fs.mkdirSync(vite, { recursive: true });
  fs.writeFileSync(path.join(vite, "vite.js"), `
const fs = require("fs"), path = require("path");
fs.writeFileSync(path.join(${JSON.stringify(log)}, "vite.env"), JSON.stringify({ argv: process.argv.slice(2), env: process.env }));
fs.mkdirSync(process.env.HARNESS_OUT, { recursive: true });
fs.writeFileSync(path.join(process.env.HARNESS_OUT, "index.html"), "<!doctype html><p>stories</p>");
`);
}
)JS";

// The search goes on after the inserted text, so a replacement that contains the searched text
// can't loop. The searched text must not be empty, because an empty string is found at each
// position.
std::string testing_replace(std::string text, const std::string& what, const std::string& with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// The folders and the fake pnpm of one test. tmp is declared first because the other paths are
// made from it. Each test declares this before its Served, so the server is destroyed before the
// folders are.
struct HarnessKivd {
  testing::TempDir tmp;
  fs::path lib = tmp / "lib";
  fs::path cache = tmp / "cache";
  fs::path fake = tmp / "fake";
  fs::path logs = tmp / "logs";

  // The log folder is written into the script itself, since the script gets a cleaned environment.
  // The script needs the execute permission to be found on PATH, and the log folder must exist
  // because appending to a file doesn't create its folder.
  HarnessKivd() {
    write_file(fake / "pnpm", testing_replace(kFakePnpm, "@LOGS@", logs.string()));
    fs::permissions(fake / "pnpm", fs::perms::owner_all);
    fs::create_directories(logs);
  }
  // The fake folder comes first, so pnpm resolves to the script. The rest of PATH stays because
  // the script's first line looks up node through it.
  std::map<std::string, std::string> env() const {
    return {{"REZ_COMPONENTS", lib.string()},
            {"REZ_HARNESS_CACHE", cache.string()},
            {"REZ_HARNESS_NO_SCOPE", "1"},
            {"PATH", fake.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")}};
  }
};

// Polls until the build ends either way, up to 600 times with 100 ms between, which is about a
// minute plus the time of the calls. On a timeout it returns the last answer instead of failing,
// so the caller's check of the state can print it.
json::Value wait_ready(const kf::Served& s, const std::string& lib) {
  json::Value last;
  for (int i = 0; i < 600; ++i) {
    auto a = s.call("GET", "/api/components/harness/" + lib);
    last = a.json();
    const std::string state = kf::str(last, "state");
    if (state == "ready" || state == "failed") return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return last;
}

// Maps each file's path to its write time. Comparing two of these maps shows a file that was
// rewritten, added or removed.
std::map<std::string, fs::file_time_type> harness_file_times(const fs::path& dir) {
  std::map<std::string, fs::file_time_type> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().string()] = e.last_write_time();
  return out;
}

TEST(HarnessKivdTest, BuildsServesAndLeavesAnUnchangedHarnessAlone) {
  HarnessKivd h;
  kf::Served s(h.env());
  ASSERT_TRUE(s.healthy) << s.k.err();

  // A name of the wrong form is a bad request, 400. A well-formed name of an unknown project gets
  // 404 in the next test.
  auto bad = s.call("GET", "/api/components/harness/nope");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(kf::str(bad.json(), "error"), "'nope' is not a library: it is `global` or `project:<id>`");

  auto asked = s.call("POST", "/api/components/harness/global/build");
  ASSERT_EQ(asked.status, 200u) << asked.body;
  // The keys are compared as an ordered list, so a renamed, missing, extra or moved field fails
  // here.
  std::vector<std::string> keys;
  for (const auto& [k, v] : asked.json().as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"lib", "state", "hash", "url", "origin", "error", "log", "stories",
                                            "problems", "buildMs", "index", "components"}));

  json::Value ready = wait_ready(s, "global");
  ASSERT_EQ(kf::str(ready, "state"), "ready") << json::write(ready);
  const std::string hash = kf::str(ready, "hash");
  // Checked with ASSERT because the addresses and the comparison after the second build are made
  // from this hash.
  ASSERT_EQ(hash.size(), 16u);
  const std::string origin = kf::str(ready, "origin");
  EXPECT_EQ(kf::str(ready, "url"), origin + "/global/" + hash + "/index.html");
  // The built-in sets the library was made with, every story of them.
  std::set<std::string> sets;
  std::size_t stories = 0;
  for (const auto& e : kf::member(ready, "index").as_array()) {
    const std::string id = kf::str(e, "id");
    // The set's name is the part of the story id before its first dash, so an id beginning "web-"
    // counts for web.
    sets.insert(id.substr(0, id.find('-')));
    ++stories;
  }
  EXPECT_EQ(sets, (std::set<std::string>{"android", "ios", "web"}));
  EXPECT_EQ(static_cast<std::int64_t>(stories), kf::num(ready, "stories"));
  EXPECT_GE(kf::member(ready, "components").as_array().size(), 7u);

  // What the fakes saw: the install's words in the library, a cleaned
  // environment for the build.
  const std::string pnpm = read_file(h.logs / "pnpm.log");
  // JSON.stringify writes no spaces, so the whole argument list can be found as one piece of text,
  // order included.
  EXPECT_NE(pnpm.find(R"("argv":["install","--ignore-scripts","--ignore-pnpmfile","--prefer-offline","--no-frozen-lockfile"])"),
            std::string::npos)
      << pnpm;
  // The path is resolved first because process.cwd() gives the real folder, and the temporary
  // folder may be reached through a symbolic link.
  EXPECT_NE(pnpm.find("\"cwd\":" + json::quote(fs::canonical(h.lib).string())), std::string::npos) << pnpm;
  const std::string vite = read_file(h.logs / "vite.env");
  EXPECT_NE(vite.find("\"LIB_ROOT\":"), std::string::npos);
  EXPECT_NE(vite.find("\"HARNESS_OUT\":"), std::string::npos);
  // Both the variable's name and the token's value are looked for, so a token passed under another
  // name is noticed too.
  EXPECT_EQ(vite.find("MACHINE_TOKEN"), std::string::npos);
  EXPECT_EQ(vite.find(kf::kToken), std::string::npos);
  EXPECT_EQ(pnpm.find(kf::kToken), std::string::npos);
  // The build adds the dependencies it needs to the library's own package.json, with an exact
  // version.
  EXPECT_NE(read_file(h.lib / "package.json").find("\"@storybook/react-vite\": \"10.6.5\""), std::string::npos);

  // The origin serves the build with its policy, and nothing outside it.
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
  auto page = kf::get(port, "/global/" + hash + "/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200u);
  // This is the text the fake vite wrote into HARNESS_OUT, so it shows that the output went from
  // the temporary folder to its place under the hash.
  EXPECT_EQ(page->body, "<!doctype html><p>stories</p>");
  EXPECT_EQ(page->header("Cache-Control"), "no-cache");
  // The sandbox allows scripts but not same-origin, so the page runs in an opaque origin of its
  // own. Scripts may load only from the harness origin, and connect-src 'none' stops them from
  // making requests.
  EXPECT_EQ(page->header("Content-Security-Policy"),
            "sandbox allow-scripts; default-src 'none'; script-src " + origin + "; style-src " + origin +
                " 'unsafe-inline'; img-src " + origin + " data: blob:; font-src " + origin +
                " data:; connect-src 'none'");
  // The path climbs out of the hash folder and gets the plain 404 text, not a file.
  auto out = kf::get(port, "/global/" + hash + "/../x");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->status, 404u);
  EXPECT_EQ(out->body, "not found");

  // A second build of the same library touches none of its harness files.
  auto before = harness_file_times(h.lib / ".rez/harness");
  // The sources haven't changed, so the fingerprint is the same and build_library returns before
  // it writes harness files. request_build sets the state to Installing before it returns, so the
  // wait can't mistake the earlier ready for the new one.
  ASSERT_EQ(s.call("POST", "/api/components/harness/global/build").status, 200u);
  json::Value again = wait_ready(s, "global");
  EXPECT_EQ(kf::str(again, "hash"), hash);
  EXPECT_EQ(harness_file_times(h.lib / ".rez/harness"), before);
}

TEST(HarnessKivdTest, AProjectsOwnStoriesBuildInAShellOfTheirOwn) {
  HarnessKivd h;
  kf::Served s(h.env());
  ASSERT_TRUE(s.healthy) << s.k.err();
  // The form project:<id> is valid here, but there is no such project yet.
  EXPECT_EQ(s.call("GET", "/api/components/harness/project:nope").status, 404u);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  const json::Value meta = s.call("GET", "/api/projects/p1").json();
  const fs::path code = kf::str(kf::member(meta, "repoStatus"), "path");  // the project's repository
  ASSERT_TRUE(fs::is_directory(code)) << json::write(meta);
  // Before a build is asked for the state is "none", although the repository already exists.
  EXPECT_EQ(kf::str(s.call("GET", "/api/components/harness/project:p1").json(), "state"), "none");
  // One stories file with one named export, in a nested folder: enough to show that the search
  // goes below the top level, and that one story is enough for a project.
  write_file(code / "src/widgets/Card.stories.tsx", "export default {};\nexport const Plain = {};\n");
  json::Value ready;
  ASSERT_EQ(s.call("POST", "/api/components/harness/project:p1/build").status, 200u);
  ready = wait_ready(s, "project:p1");
  ASSERT_EQ(kf::str(ready, "state"), "ready") << json::write(ready) << json::write(meta);
  // The id joins the set name "project", the file's name and the export: Card.stories.tsx with
  // Plain gives project-card--plain. The widgets folder is not part of it.
  EXPECT_EQ(kf::str(kf::member(ready, "index").as_array().at(0), "id"), "project-card--plain");
  // Nothing of the harness is written into the project.
  EXPECT_FALSE(fs::exists(code / ".rez"));
  EXPECT_FALSE(fs::exists(code / "package.json"));
  // The harness files go to the shell folder in the cache instead, named after the project.
  EXPECT_TRUE(fs::exists(h.cache / "shell/project-p1/.rez/harness/entry.tsx"));
  // Vite runs in the shell, so it must be told where the stories are; the repository's real path
  // appears among its arguments or variables.
  EXPECT_NE(read_file(h.logs / "vite.env").find(json::quote(fs::canonical(code).string())), std::string::npos);
}

// An HTTP answer of any status counts as open, and no answer counts as closed.
bool port_open(std::uint16_t port) { return kf::get(port, "/").has_value(); }

TEST(StorybookKivdTest, StartsRegistersItsMcpAddressAndStops) {
  HarnessKivd h;
  kf::Served s(h.env());
  ASSERT_TRUE(s.healthy) << s.k.err();

  auto idle = s.call("GET", "/api/components/storybook");
  // The whole text is compared, and the stopped state further down must match it exactly, with the
  // log empty again.
  EXPECT_EQ(idle.body, R"({"running":false,"lib":null,"port":null,"url":null,"mcpUrl":null,"idleLeftSecs":null,"log":""})");
  // The project p1 was never created in this test, so a project's Storybook is refused before
  // anyone asks whether the project exists.
  auto project = s.call("POST", "/api/components/storybook/project:p1/start");
  EXPECT_EQ(project.status, 501u);
  EXPECT_EQ(kf::str(project.json(), "error"), "a project's own Storybook is opened from its own repository (50.57-T91)");
  EXPECT_EQ(s.call("POST", "/api/components/storybook/nope/start").status, 400u);

  // The dispatcher that answers here is laid down by the fake pnpm's install, so a start on a
  // fresh library has to install first.
  auto started = s.call("POST", "/api/components/storybook/global/start");
  ASSERT_EQ(started.status, 200u) << started.body;
  const json::Value st = started.json();
  EXPECT_EQ(kf::member(st, "running").as_bool(), true);
  const std::int64_t port = kf::num(st, "port");
  // A port of zero would make the addresses and the connection below meaningless, so the test
  // stops here.
  ASSERT_GT(port, 0);
  EXPECT_EQ(kf::str(st, "url"), "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(kf::str(st, "mcpUrl"), "http://127.0.0.1:" + std::to_string(port) + "/mcp");
  // Right after the start the full idle time is left: 1800 seconds, or 30 minutes.
  EXPECT_EQ(kf::num(st, "idleLeftSecs"), 1800);
  EXPECT_TRUE(port_open(static_cast<std::uint16_t>(port)));
  // While it runs, Storybook is listed among the MCP servers; after the stop the same search must
  // find nothing.
  EXPECT_NE(s.call("GET", "/api/mcp-servers").body.find(R"("id":"storybook")"), std::string::npos);
  EXPECT_NE(read_file(h.lib / "package.json").find(R"("@storybook/addon-mcp": "10.6.5")"), std::string::npos);
  // The dispatcher writes this file before it listens, so it is complete once the port has
  // answered.
  const std::string seen = read_file(h.logs / "dispatcher.env");
  EXPECT_NE(seen.find(R"("STORYBOOK_DISABLE_TELEMETRY":"1")"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("MACHINE_TOKEN"), std::string::npos);
  EXPECT_EQ(seen.find(kf::kToken), std::string::npos);

  // Starting again while it runs gives the same port, so the running process is kept and no second
  // one is started.
  auto again = s.call("POST", "/api/components/storybook/global/start");
  EXPECT_EQ(kf::num(again.json(), "port"), port);

  auto stopped = s.call("POST", "/api/components/storybook/stop");
  EXPECT_EQ(stopped.body, idle.body);
  // The state alone could say stopped while the process lives on, so the port itself is tried too.
  EXPECT_FALSE(port_open(static_cast<std::uint16_t>(port)));
  EXPECT_EQ(s.call("GET", "/api/mcp-servers").body.find(R"("id":"storybook")"), std::string::npos);

  // Turning the library off refuses a start with 409, a conflict with the settings and not a bad
  // name, and the harness state reads "off".
  ASSERT_EQ(s.call("PUT", "/api/components/settings", R"({"enabled":false})").status, 200u);
  auto off = s.call("POST", "/api/components/storybook/global/start");
  EXPECT_EQ(off.status, 409u);
  EXPECT_EQ(kf::str(off.json(), "error"),
            "the component library is off (Settings, Components); turn it on to open its Storybook");
  EXPECT_EQ(kf::str(s.call("GET", "/api/components/harness/global").json(), "state"), "off");
}

}  // namespace
}  // namespace rez

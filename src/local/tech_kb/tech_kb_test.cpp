/*
 * Exercises the knowledge base in process, without the service: the built-in list, reading and
 * checking entries, the user file laid over the list, and the scans of repositories and folders.
 * The user file is chosen through an environment variable that one fixture sets and clears.
 * Another fixture puts a shell script named git first on PATH, so the clone's arguments, failures
 * and clean-up can be seen without a network. One test then clones for real from a local HTTP
 * server. The environment belongs to the whole process, so a test that changes it has to put it
 * back before the next one runs.
 */
#include "base/env/env.hpp"
#include "local/tech_kb/tech_kb.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/need.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::tech_kb {
namespace {

namespace fs = std::filesystem;

// Pins the ids, labels and layers along with their order. Adding or moving a built-in entry also
// means changing the other tests that count on 23 entries, on 24 with one added, and on
// `velmor-ui` standing at index 13.
TEST(TechKbBuiltin, TwentyThreeUsableEntriesInOrder) {
  rez::env::unset_process("REZ_TECH_KB");
  auto kb = load();
  // The streamed part is evaluated when the expectation fails, so `front()` is reached just when
  // there is a warning to show.
  EXPECT_TRUE(kb.warnings.empty()) << kb.warnings.front();
  std::vector<std::string> got;
  for (const auto& e : kb.entries) {
    got.push_back(e.id + "|" + e.label + "|" + e.layer);
    EXPECT_TRUE(e.builtin);
    EXPECT_FALSE(e.tags.empty()) << e.id;
  }
  const std::vector<std::string> want = {
      "nextjs|Next.js|framework",
      "vite-react-ts|Vite + React (TypeScript)|framework",
      "tauri|Tauri|framework",
      "electron|Electron|framework",
      "cloudflare-pipeline|Cloudflare (REZ's built-in pipeline)|hosting",
      "vercel|Vercel|hosting",
      "fly-io|Fly.io|hosting",
      "authjs|Auth.js (NextAuth)|auth",
      "clerk|Clerk|auth",
      "native-keychain-auth|OS keychain + your own token issuer|auth",
      "firebase-auth|Firebase Authentication|auth",
      "msal|Microsoft Authentication Library (MSAL)|auth",
      "tailwindcss|Tailwind CSS|styling",
      "velmor-ui|velmor/ui|styling",
      "postgres|Postgres|data",
      "sqlite|SQLite|data",
      "drizzle|Drizzle|data",
      "supabase|Supabase|data",
      "convex|Convex|data",
      "flutter|Flutter|framework",
      "zustand|Zustand|state",
      "vitest|Vitest|testing",
      "playwright|Playwright|testing",
  };
  EXPECT_EQ(got, want);
  // The desktop shells name themselves.
  for (const auto& e : kb.entries)
    if (!e.cross_zevireru_stack.empty()) {
      // For `tauri` and `electron` the list holds exactly their own id, the same words the wizard
      // accepts as `crossZevireruStack`.
      EXPECT_EQ(e.cross_zevireru_stack, std::vector<std::string>{e.id});
    }
}

TEST(TechKbEntry, ReadsWithDefaultsAndWritesEveryKey) {
  // The document sets `builtin` and an unknown key. Reading ignores both: the flag stays false,
  // and `extra` is absent from the written form, which spells out the keys that were left to their
  // defaults.
  auto one = parse(R"([{"id":"x","label":"X","layer":"data","summary":"s","builtin":true,"extra":1}])");
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_FALSE((*one)[0].builtin);
  EXPECT_EQ(json::to_json((*one)[0]),
            R"({"id":"x","label":"X","layer":"data","tags":[],"summary":"s","docs":[],"goodFor":[],"stage":[],)"
            R"("deployment":[],"crossZevireruStack":[],"needsAccounts":false,"companions":[],"builtin":false})");
  // Errors are compared by their opening words, leaving the reader free to add a position. The
  // first case gives an entry as an array: `tags`, at index 3, may be left out, but `summary`, at
  // index 4, may not, hence "invalid length 4". The 12 elements are the fields without `builtin`,
  // which is not read. A null `tags` is refused although a missing one is fine.
  struct Bad {
    std::string_view doc, error_starts;
  } bad[] = {
      {R"([["x","X","data"]])", "invalid length 4, expected struct TechKbEntry with 12 elements"},
      {R"([{"id":"x","label":"X","layer":"data"}])", "missing field `summary`"},
      {R"([{"id":"x","label":"X","layer":"data","summary":"s","tags":null}])", "invalid type: null"},
      {R"([{"id":"x","label":"X","layer":"d","summary":"s","docs":[{"label":"Docs"}]}])", "missing field `url`"},
      {R"({"id":"x"})", "invalid type: map, expected a sequence"},
  };
  for (auto b : bad) {
    auto r = parse(b.doc);
    ASSERT_FALSE(r) << b.doc;
    EXPECT_TRUE(r.error().starts_with(b.error_starts)) << b.doc << " -> " << r.error();
  }
}

TEST(TechKbEntry, Checks) {
  // Builds an entry that passes, so that each case spells out just the arguments up to the one it
  // spoils.
  auto entry = [](std::string id, std::string label = "L", std::string layer = "data", std::string summary = "s") {
    TechKbEntry e;
    e.id = std::move(id);
    e.label = std::move(label);
    e.layer = std::move(layer);
    e.summary = std::move(summary);
    return e;
  };
  const std::string bad_id = " is not a usable knowledge-base id \u2014 lowercase letters, digits, '-' only";
  struct Case {
    // Both sides of the length limit are tried, 64 characters accepted and 65 refused, and a
    // leading digit is allowed where a leading '-' is not. The last case is wrong twice, in id and
    // label, and must report the id, since the checks run in a fixed order and stop at the first
    // failure.
    TechKbEntry e;
    std::string want;  // empty: accepted
  } cases[] = {
      {entry("next-js"), ""},
      {entry("2d-engine"), ""},
      {entry(std::string(64, 'a')), ""},
      {entry(std::string(65, 'a')), "'" + std::string(65, 'a') + "'" + bad_id},
      {entry("Next"), "'Next'" + bad_id},
      {entry("next.js"), "'next.js'" + bad_id},
      {entry("-x"), "'-x'" + bad_id},
      {entry(""), "''" + bad_id},
      {entry("x", "   "), "'x' has no label"},
      {entry("x", "L", "\t"), "'x' has no layer"},
      {entry("x", "L", "data", ""), "'x' has no summary"},
      {entry("Bad", ""), "'Bad'" + bad_id},
  };
  for (const auto& c : cases) {
    auto r = check_entry(c.e);
    EXPECT_EQ(r ? std::string() : r.error(), c.want) << c.e.id;
  }
}

// Points the knowledge base at a file in a fresh temporary folder. The file does not exist until a
// test writes it, which is itself a case worth testing. `file` is built from `dir`, so `dir` has
// to be declared before it.
class UserFile : public ::testing::Test {
 protected:
  void SetUp() override { rez::env::set_process("REZ_TECH_KB", file.c_str()); }
  void TearDown() override { rez::env::unset_process("REZ_TECH_KB"); }
  testing::TempDir dir;
  std::string file = (dir / "kb.json").string();
};

TEST_F(UserFile, LaidOverTheBuiltInListById) {
  // Five entries, three outcomes. `nextjs` replaces the built-in one, `Next` and `hono` are
  // refused with a warning each, and the first `remix` is appended. The second `remix` then finds
  // its id present and replaces the first in place. That makes 23 + 1 = 24 entries, with `remix`
  // at index 23.
  testing::write_file(file, R"j([
    {"id":"nextjs","label":"Next.js (ours)","layer":"framework","summary":"pinned to our version"},
    {"id":"Next","label":"N","layer":"framework","summary":"s"},
    {"id":"remix","label":"Remix","layer":"framework","summary":"first"},
    {"id":"hono","label":"Hono","layer":"api","summary":"  "},
    {"id":"remix","label":"Remix","layer":"framework","summary":"second"}
  ])j");
  auto kb = load();
  ASSERT_EQ(kb.entries.size(), 24u);
  EXPECT_EQ(kb.entries[0].label, "Next.js (ours)");
  EXPECT_FALSE(kb.entries[0].builtin);
  EXPECT_EQ(kb.entries[1].id, "vite-react-ts");
  EXPECT_EQ(kb.entries[23].id, "remix");
  EXPECT_EQ(kb.entries[23].summary, "second");
  EXPECT_EQ(kb.warnings, (std::vector<std::string>{
                             file + ": 'Next' is not a usable knowledge-base id \u2014 lowercase letters, digits, "
                                    "'-' only",
                             file + ": 'hono' has no summary",
                         }));
}

// A file written when the styling components' entry was "shadcn-ui" still
// overrides it in place, and removing by the old id brings it back.
TEST_F(UserFile, TheStylingEntrysOlderIdStillOverridesIt) {
  testing::write_file(file, R"j([{"id":"shadcn-ui","label":"Our kit","layer":"styling","summary":"forked"}])j");
  auto kb = load();
  ASSERT_EQ(kb.entries.size(), 23u);
  auto at = std::find_if(kb.entries.begin(), kb.entries.end(), [](const TechKbEntry& e) { return e.id == "velmor-ui"; });
  ASSERT_NE(at, kb.entries.end());
  EXPECT_EQ(at->label, "Our kit");
  EXPECT_FALSE(at->builtin);
  EXPECT_EQ(at - kb.entries.begin(), 13);  // the built-in entry's own place
  // Reading the file turns the stored id into `velmor-ui`, so the id given here has to be brought
  // up to date in the same way to match it.
  ASSERT_TRUE(remove_user_entry("shadcn-ui"));
  auto back = load();
  EXPECT_EQ(back.entries[13].label, "velmor/ui");
  EXPECT_TRUE(back.entries[13].builtin);
}

// Goes through three states of the path: absent, which is normal and gives no warning; present but
// cut off in the middle of an entry; and a folder where a file should be. The last two give one
// warning each and leave the 23 built-in entries in place.
TEST_F(UserFile, UnreadableOrBrokenFileKeepsTheBuiltInList) {
  EXPECT_TRUE(load().warnings.empty());  // no file: nothing to say
  testing::write_file(file, "[{\"id\":");
  auto broken = load();
  EXPECT_EQ(broken.entries.size(), 23u);
  ASSERT_EQ(broken.warnings.size(), 1u);
  EXPECT_TRUE(broken.warnings[0].starts_with(file + ": ")) << broken.warnings[0];
  // The warning also says where in the file the parser stopped, so the person can find the
  // mistake.
  EXPECT_NE(broken.warnings[0].find("line 1"), std::string::npos) << broken.warnings[0];

  fs::remove(file);
  fs::create_directory(file);
  auto folder = load();
  EXPECT_EQ(folder.entries.size(), 23u);
  EXPECT_EQ(folder.warnings, std::vector<std::string>{file + ": Is a directory"});
}

TEST(TechKbUserPath, VariableOrConfigFolder) {
  rez::env::unset_process("REZ_TECH_KB");
  EXPECT_EQ(user_path().filename(), "tech-knowledge-base.json");
  EXPECT_EQ(user_path().parent_path().filename(), "rez-zevireru");
}

// A git first on PATH that records its arguments and environment, then
// acts as told by FAKE_GIT_MODE.
class FakeGit : public ::testing::Test {
 protected:
  // In the script, `for last; do :; done` walks the arguments and leaves the final one, the
  // clone's folder, in `last`. The failing and slow modes create that folder first, so there is
  // something to clean up. The default mode writes a small package.json to scan and lingers for
  // 0.2 s, which gives two scans started together time to overlap.
  void SetUp() override {
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    testing::write_file(bin / "git", R"sh(#!/bin/sh
log="$FAKE_GIT_LOG"
printf '%s\n' "$@" >> "$log.args"
echo "prompt=$GIT_TERMINAL_PROMPT" >> "$log.args"
for last; do :; done
case "$FAKE_GIT_MODE" in
  fail) echo "fatal: repository not found  " >&2; mkdir -p "$last"; exit 128 ;;
  slow) mkdir -p "$last"; sleep 30 ;;
  *) mkdir -p "$last"; echo "$last" >> "$log.folders"
     printf '{"dependencies":{"next":"15","tailwindcss":"4"}}' > "$last/package.json"; sleep 0.2 ;;
esac
)sh");
    ::chmod((bin / "git").c_str(), 0755);
    // The fake's folder goes in front of the old PATH and does not replace it, because the script
    // itself needs programs such as mkdir and sleep.
    rez::env::set_process("PATH", (bin.string() + ":" + old_path).c_str());
    rez::env::set_process("FAKE_GIT_LOG", log.c_str());
  }
  void TearDown() override {
    rez::env::set_process("PATH", old_path.c_str());
    rez::env::unset_process("FAKE_GIT_MODE");
  }
  // Splits the log into lines: one for each argument, then the `prompt=` line that closes each
  // run. Several runs in one test follow each other in the same file. The loop relies on each
  // record ending in a newline, as the script writes them.
  std::vector<std::string> args() {
    std::vector<std::string> out;
    std::string all = testing::read_file(log + ".args");
    for (size_t p = 0; p < all.size();) {
      auto nl = all.find('\n', p);
      out.push_back(all.substr(p, nl - p));
      p = nl + 1;
    }
    return out;
  }
  // `bin` and `log` are initialised from `dir`, so it must stay first. `log` is a prefix, not a
  // file: the script adds `.args` and `.folders` to it.
  testing::TempDir dir;
  fs::path bin = dir / "bin";
  std::string log = (dir / "git").string();
  std::string old_path;
};

TEST_F(FakeGit, ClonesScansAndRemovesTheClone) {
  auto r = scan_repo_url("https://example.com/o/r.git");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::write(*r),
            R"({"technologies":[{"layer":"framework","choice":"Next.js","evidence":"package.json depends on next"},)"
            R"({"layer":"styling","choice":"Tailwind CSS","evidence":"package.json depends on tailwindcss"}]})");
  // The one git runner's: -C the temporary folder, no ext:: transport; then
  // no redirect, only the address's own transport, no hooks, one commit.
  auto a = args();
  // The transports are first all denied and then the one the address uses is allowed again, here
  // https. `--` ends the options, so git cannot take the address for a flag.
  const std::vector<std::string> want = {
      "-C", fs::temp_directory_path().string(), "-c", "protocol.ext.allow=never", "-c", "http.followRedirects=false",
      "-c", "protocol.allow=never", "-c", "protocol.file.allow=never", "-c", "protocol.git.allow=never",
      "-c", "protocol.http.allow=never", "-c", "protocol.https.allow=always", "-c", "protocol.ssh.allow=never",
      "-c", "core.hooksPath=/dev/null", "clone", "--depth", "1", "--single-branch", "--",
      "https://example.com/o/r.git"};
  // Two lines follow the fixed arguments: the clone's folder, whose name varies from run to run,
  // and the line with GIT_TERMINAL_PROMPT. They are checked separately below.
  ASSERT_EQ(a.size(), want.size() + 2);
  EXPECT_EQ(std::vector<std::string>(a.begin(), a.begin() + want.size()), want);
  const fs::path clone = a[want.size()];
  EXPECT_EQ(clone.parent_path(), fs::temp_directory_path());
  // The process id in the name keeps apart the clones of programs running at the same time, and
  // lets the tests recognise their own.
  EXPECT_TRUE(clone.filename().string().starts_with("rez-tech-scan-" + std::to_string(::getpid()) + "-"));
  EXPECT_EQ(a[want.size() + 1], "prompt=0");
  EXPECT_FALSE(fs::exists(clone));
}

TEST_F(FakeGit, RefusedUrlsRunNothing) {
  const std::string sentence = "the url must be https://\u2026 or git@host:path \u2014 nothing that could read as a flag";
  // These are refused for different reasons: a leading '-', a space inside, another scheme and a
  // local path among them. The empty argument log afterwards proves that git was not started for
  // any of them.
  for (auto url : {"-uhttps://x", "https://x/a b", "ftp://x/r", "/srv/r", ""}) {
    auto r = scan_repo_url(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), sentence);
  }
  EXPECT_TRUE(args().empty());
}

TEST_F(FakeGit, FailuresNameTheStepAndLeaveNoClone) {
  rez::env::set_process("FAKE_GIT_MODE", "fail");
  auto failed = scan_repo_url("git@example.com:o/r.git");
  ASSERT_FALSE(failed);
  // The script's message ends in two spaces, which are trimmed before the text is passed on.
  EXPECT_EQ(failed.error(), "git clone failed: fatal: repository not found");
  rez::env::set_process("FAKE_GIT_MODE", "slow");
  // The script would sleep for 30 s, so the 1 s deadline is what ends the run, and the number in
  // the message comes from that argument.
  auto slow = scan_repo_url("https://example.com/slow", 1);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "git clone gave up after 1s");
  auto a = args();
  // The clone's folder is a line of its own in the log, so a line with the prefix can be tested as
  // a path. Both runs created their folder before failing, so this shows it was removed
  // afterwards.
  for (const auto& line : a)
    if (line.find("rez-tech-scan-") != std::string::npos) {
      EXPECT_FALSE(fs::exists(line)) << line;
    }
  // With no git to be found the failure comes from starting the program, and has its own wording.
  // `TearDown` restores the PATH.
  rez::env::set_process("PATH", "/nonexistent");
  auto missing = scan_repo_url("https://example.com/o/r");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("could not run git: ")) << missing.error();
}

TEST_F(FakeGit, ConcurrentScansUseTheirOwnFolders) {
  // Each thread fills its own optional, and the results are read after both joins. The dereference
  // in the assertions tests the scan's result; without it they would test just that the optional
  // is filled.
  std::optional<Result<json::Value, std::string>> a, b;
  std::thread t1([&] { a = scan_repo_url("https://example.com/a"); });
  std::thread t2([&] { b = scan_repo_url("https://example.com/b"); });
  t1.join();
  t2.join();
  ASSERT_TRUE(*a);
  ASSERT_TRUE(*b);
  std::string folders = testing::read_file(log + ".folders");
  auto nl = folders.find('\n');
  ASSERT_NE(nl, std::string::npos);
  // The file holds two lines. The second starts at nl + 1, and its length leaves out the first
  // line, its newline and the final newline: for "A\nB\n", size 4 and nl 1, that is 4 - 1 - 2 = 1
  // character.
  EXPECT_NE(folders.substr(0, nl), folders.substr(nl + 1, folders.size() - nl - 2));
}

// Runs a command to its end; its output, or a failed expectation.
std::string must_run(std::vector<std::string> args, const fs::path& cwd) {
  launch::Command cmd(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
  cmd.cwd = cwd;
  auto r = launch::run(cmd);
  EXPECT_TRUE(r && r->status.success()) << args[0] << " " << args[1] << ": " << (r ? r->err : r.error());
  return r ? r->out : std::string();
}

// Looks for the prefix with this process's id, so clones belonging to another test program running
// at the same time are not counted.
std::vector<fs::path> leftover_clones() {
  std::vector<fs::path> out;
  const std::string prefix = "rez-tech-scan-" + std::to_string(::getpid()) + "-";
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  return out;
}

// A real clone: git's own HTTP back end served on a loopback port.
TEST(TechKbScan, RealCloneOverHttp) {
  REZ_NEED_PROGRAM("python3", "python3");
  testing::TempDir t;
  testing::write_file(t / "src/package.json", R"({"dependencies":{"react":"19","@supabase/supabase-js":"2"},)"
                                              R"("devDependencies":{"vite":"6","@playwright/test":"1"}})");
  must_run({"git", "init", "-q"}, t / "src");
  must_run({"git", "add", "."}, t / "src");
  // The identity is given on the command line because a commit needs one and the machine's git
  // configuration may have none.
  must_run({"git", "-c", "user.email=t@example.com", "-c", "user.name=t", "commit", "-qm", "init"}, t / "src");
  // The server hands out a bare copy, the usual form for a repository that is fetched from and not
  // worked in.
  must_run({"git", "clone", "-q", "--bare", "src", "repos/app.git"}, t.path());
  testing::write_file(t / "cgi-bin/git", "#!/bin/sh\nexport GIT_PROJECT_ROOT='" + (t / "repos").string() +
                                             "' GIT_HTTP_EXPORT_ALL=1\nexec git http-backend\n");
  ::chmod((t / "cgi-bin/git").c_str(), 0755);
  // Port 0 lets the system pick a free port, which the script prints for the test to read. The
  // flush matters: standard output is a pipe here and would otherwise hold the line back.
  // `nobody_uid` is replaced so that the CGI script keeps the test's own user, who owns the
  // temporary folder, even when that is root.
  testing::write_file(t / "serve.py", R"py(import http.server, os
http.server.nobody_uid = lambda: os.getuid()
class Handler(http.server.CGIHTTPRequestHandler):
    cgi_directories = ["/cgi-bin"]
    def log_message(self, *args): pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)py");
  launch::Command serve("python3", {"serve.py"});
  serve.cwd = t.path();
  serve.err = launch::Stdio::Null;
  auto server = launch::spawn_in_job_blocking(serve);  // its job guard stops it
  ASSERT_TRUE(server) << server.error();
  std::string port;
  // Reads one byte at a time up to the newline. The poll before each read bounds the wait to 10 s,
  // so a server that does not start fails the test instead of hanging it.
  for (char c = 0; c != '\n';) {
    pollfd p{server->child.stdout_fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the HTTP server did not start";
    ASSERT_EQ(::read(p.fd, &c, 1), 1);
    if (c != '\n') port.push_back(c);
  }
  const std::string base = "http://127.0.0.1:" + port + "/cgi-bin/git/";

  auto r = scan_repo_url(base + "app.git");
  ASSERT_TRUE(r) << r.error();
  // Packages under `devDependencies` count too. `react` and `vite` together give one framework
  // choice, not two.
  EXPECT_EQ(json::write(*r),
            R"({"technologies":[{"layer":"framework","choice":"Vite + React","evidence":"package.json depends on react and vite"},)"
            R"({"layer":"database","choice":"Supabase","evidence":"package.json depends on @supabase/supabase-js"},)"
            R"({"layer":"testing","choice":"Playwright","evidence":"package.json depends on @playwright/test"}]})");

  // A name that resolves nowhere, pinned to the checked address: git
  // connects to that address and never looks the name up.
  auto pinned = scan_repo_url("http://scan-host.invalid:" + port + "/cgi-bin/git/app.git", 60,
                              "scan-host.invalid:" + port + ":127.0.0.1");
  ASSERT_TRUE(pinned) << pinned.error();
  EXPECT_EQ(json::write(*pinned), json::write(*r));
  auto unpinned = scan_repo_url("http://scan-host.invalid:" + port + "/cgi-bin/git/app.git");
  EXPECT_FALSE(unpinned);

  // Nothing listens on port 1: git fails and says why.
  auto missing = scan_repo_url("http://127.0.0.1:1/app.git");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("git clone failed: ")) << missing.error();
  // Checked after successful and failed clones alike, so it covers the clean-up on both paths.
  EXPECT_TRUE(leftover_clones().empty());
}

TEST(TechKbScan, HostsAndFoldersOfTheScans) {
  struct Case {
    const char* url;
    const char* host;  // "" when refused
    unsigned port;
    const char* error;
  };
  // Without a port the scheme decides: 443 for https, 22 for the `git@` form. The user part is
  // dropped, and an IPv6 host loses its brackets. 99999 does not fit in 16 bits, so it is refused
  // and not cut down to some other port.
  const Case cases[] = {
      {"https://example.com/o/r.git", "example.com", 443, ""},
      {"https://user@example.com:8443/o/r.git", "example.com", 8443, ""},
      {"https://[2606:4700::1]/r.git", "2606:4700::1", 443, ""},
      {"git@github.com:o/r.git", "github.com", 22, ""},
      {"git@:org/repo.git", "", 0, "'git@:org/repo.git' has no host"},
      {"https:///r.git", "", 0, "'https:///r.git' has no host"},
      {"https://example.com:99999/r", "", 0, "not a usable url: invalid port number"},
  };
  for (const Case& c : cases) {
    auto r = url_host_port(c.url);
    if (!*c.host) {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.url << ": " << r.error().message;
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
  }

  testing::TempDir t;
  testing::write_file(t / "home/work/package.json", "{}");
  testing::write_file(t / "file.txt", "x");
  fs::create_directory_symlink(t / "home/work", t / "link");
  const auto old_home = rez::env::raw("HOME");
  rez::env::set_process("HOME", (t / "home").string());
  // The expected path is made canonical too, since the temporary folder may itself be reached
  // through a symbolic link.
  const std::string canonical_work = fs::canonical(t / "home/work").string();
  // The spaces, the link and `~/` all end at the same canonical folder. A bare `~` is not expanded
  // and counts as a relative path. The refusals quote what was typed, so the person can recognise
  // it.
  const std::pair<std::string, std::string> folders[] = {
      {"  " + (t / "home/work").string() + "  ", canonical_work},
      {(t / "link").string(), canonical_work},
      {"~/work", canonical_work},
      {"src", "'src' is not an absolute path: type it from / (or ~/), or press Browse\u2026 to pick the folder"},
      {"~", "'~' is not an absolute path: type it from / (or ~/), or press Browse\u2026 to pick the folder"},
      {"  ", "give the folder to read \u2014 an absolute path, or pick one"},
      {(t / "file.txt").string(), "'" + (t / "file.txt").string() + "' is a file, not a folder: give the folder that holds it"},
      {(t / "none").string(), "cannot open '" + (t / "none").string() +
                                  "': No such file or directory \u2014 check the path, or press Browse\u2026 to pick the folder"},
  };
  for (const auto& [typed, want] : folders) {
    auto r = resolve_folder_path(typed);
    EXPECT_EQ(r ? r->string() : r.error().message, want) << typed;
  }
  // HOME is shared by the whole process, so it is put back for later tests. The loop above uses
  // expectations, which do not end the test, so a mismatch there still reaches this line.
  if (old_home) rez::env::set_process("HOME", *old_home);
}

}  // namespace
}  // namespace rez::tech_kb

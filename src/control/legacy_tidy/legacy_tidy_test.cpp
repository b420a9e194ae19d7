// The retired terminal add-on: where its old paths moved, which session
// folders are Rez's own, the scan from files alone, and the tidy with its
// real stop and move.
#include "control/legacy_tidy/legacy_tidy.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"

using namespace rez;
namespace fs = std::filesystem;
using legacy_tidy::LegacyScan;
using rez::testing::ScopedEnv;
using rez::testing::TempDir;
using rez::testing::write_file;

namespace {

// The shebang and the execute bits let the script be started directly as a program, the way
// stop_server starts the real one.
void executable(const fs::path& p, const std::string& script) {
  write_file(p, "#!/bin/sh\n" + script);
  ::chmod(p.c_str(), 0755);
}

}  // namespace

// Runs removed over a table of old paths, then checks one complete answer. The last row shows that
// matching is by bare prefix: "/agentsx" starts with "/agents", so its tail "x" is kept and gives
// /api/agentsx.
TEST(RetiredTerminalRoutes, NameTheRouteThatReplacedThem) {
  const struct {
    const char* path;
    const char* moved;
  } cases[] = {
      {"/api/termdock/agents/a1/prompt", "/api/agents/a1/prompt"},
      {"/api/termdock/agents", "/api/agents"},
      {"/api/termdock/panes/p1", "/api/agents/panes/p1"},
      {"/api/termdock/status", "/api/agents"},
      {"/api/termdock", "/api/agents"},
      {"/api/termdock/agentsx", "/api/agentsx"},
  };
  for (const auto& c : cases) {
    const auto r = legacy_tidy::removed(c.path);
    EXPECT_EQ(r.moved, c.moved) << c.path;
    EXPECT_EQ(r.error, "removed");
  }
  // Pins the key order and the full hint, which quotes both the old path and the new one.
  EXPECT_EQ(json::to_json(legacy_tidy::removed("/api/termdock/panes/p1")),
            R"({"error":"removed","hint":"termdock is not part of Rez any more: agents run in Rez's own terminals. )"
            R"(/api/termdock/panes/p1 is now /api/agents/panes/p1 (the MCP tools keep their names; )"
            R"(rez_termdock_status and rez_termdock_start are removed).","moved":"/api/agents/panes/p1"})");
}

// The rejected rows probe the rules one by one. "rez-0a1b2c3d" has its last dash at index 3, so
// there is no slug; "rez-shop--0a1b2c3d" has it at 9, which makes the slug "shop-" with a
// forbidden dash at its end.
TEST(LegacySessions, OnlyTheNamesRezMadeAreItsOwn) {
  const struct {
    const char* name;
    bool own;
  } cases[] = {
      {"rez", true},
      {"rez-global", true},
      {"rez-shop-0a1b2c3d", true},
      {"rez-a-b-0a1b2c3d", true},
      {"rez-abcdefghijklmnop-0a1b2c3d", true},  // a slug of 16
      {"rez-abcdefghijklmnopq-0a1b2c3d", false},  // of 17
      {"rez-shop-0A1B2C3D", false},
      {"rez--0a1b2c3d", false},
      {"rez-shop-0a1b2c3", false},
      {"rez-shop-0a1b2c3d4", false},
      {"rez--shop-0a1b2c3d", false},
      {"rez-shop--0a1b2c3d", false},
      {"rez-Shop-0a1b2c3d", false},
      {"rez-0a1b2c3d", false},
      {"rez-globalx", false},
      {"Rez", false},
      {"work", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(legacy_tidy::is_own_session(c.name), c.own) << c.name;
}

// HOME points into the temporary folder, so the defaults resolve there and not in the real home of
// whoever runs the test.
TEST(LegacyPlaces, FollowTheVariablesAndTheHome) {
  TempDir t;
  ScopedEnv home("HOME", t.path().string());
  // This variable is unset while the next two are empty; both states must lead to the default
  // under the home folder.
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv data("XDG_DATA_HOME", "");
  ScopedEnv claude("CLAUDE_CONFIG_DIR", "");
  EXPECT_EQ(legacy_tidy::config_dir(), t / ".config/termdock");
  EXPECT_EQ(legacy_tidy::claude_config_dir(), t / ".claude");
  EXPECT_EQ(legacy_tidy::archive_dir(), t / ".local/share/rez-zevireru/legacy/termdock");
  ScopedEnv xdg2("XDG_CONFIG_HOME", (t / "cfg").string());
  ScopedEnv data2("XDG_DATA_HOME", (t / "share").string());
  ScopedEnv claude2("CLAUDE_CONFIG_DIR", (t / "cl").string());
  EXPECT_EQ(legacy_tidy::config_dir(), t / "cfg/termdock");
  EXPECT_EQ(legacy_tidy::claude_config_dir(), t / "cl");
  EXPECT_EQ(legacy_tidy::archive_dir(), t / "share/rez-zevireru/legacy/termdock");

  // The program: on PATH by its name, else the home's .local/bin file.
  EXPECT_EQ(legacy_tidy::find_binary((t / "bin").string()), std::nullopt);
  // The file is under the home's .local/bin but not in the folder given as PATH, so the answer is
  // its full path.
  executable(t / ".local/bin/termdock", "exit 0\n");
  EXPECT_EQ(legacy_tidy::find_binary((t / "bin").string()), (t / ".local/bin/termdock").string());
  // Now both places have the program. The PATH match wins and yields the bare name.
  executable(t / "bin/termdock", "exit 0\n");
  EXPECT_EQ(legacy_tidy::find_binary((t / "bin").string()), "termdock");
}

// Seven folders are made: three are Rez's own, and four fail the name rule through upper-case hex,
// an empty slug, seven hex digits and an unrelated name.
TEST(LegacyScan, ListsRezsSessionsAndCountsThePersons) {
  TempDir t;
  ScopedEnv xdg("XDG_CONFIG_HOME", (t / "cfg").string());
  const fs::path sessions = t / "cfg/termdock/sessions";
  for (const char* name : {"rez-shop-0a1b2c3d", "rez", "rez-global", "rez-shop-0A1B2C3D", "rez--0a1b2c3d",
                           "rez-shop-0a1b2c3", "work"})
    fs::create_directories(sessions / name);
  write_file(sessions / "rez-shop-0a1b2c3d/termdock.sock", "");
  // The name would pass is_own_session, but the type check comes first, so this file is in neither
  // sessions nor others.
  write_file(sessions / "rez-global-0a1b2c3d", "a file, not a session");
  fs::create_directories(t / "elsewhere");
  fs::create_symlink(t / "elsewhere", sessions / "rez-link-0a1b2c3d");  // a link to a folder: skipped
  write_file(t / "cfg/termdock/config.toml", "x = 1\n");

  const fs::path claude = t / "claude";
  // Claude's folder does not exist yet, which must read as no hook and no mention in the settings,
  // not as an error.
  LegacyScan none = legacy_tidy::scan(std::nullopt, claude);
  EXPECT_EQ(none.sessions.size(), 3u);
  EXPECT_EQ(none.others, 4u);
  EXPECT_FALSE(none.hook_in_settings);
  // The sessions come out sorted although "rez-shop-0a1b2c3d" was created first. Paths are pasted
  // in without JSON escaping, so the temporary path must hold no quotes or backslashes.
  EXPECT_EQ(json::to_json(none),
            R"({"binary":null,"configDir":")" + (t / "cfg/termdock").string() + R"(","sessions":[)" +
                R"({"name":"rez","path":")" + (sessions / "rez").string() + R"(","server":false},)" +
                R"({"name":"rez-global","path":")" + (sessions / "rez-global").string() + R"(","server":false},)" +
                R"({"name":"rez-shop-0a1b2c3d","path":")" + (sessions / "rez-shop-0a1b2c3d").string() +
                R"(","server":true}],"others":4,"hookScript":null,"hookInSettings":false,"tidyNeeded":true})");

  write_file(claude / "hooks/termdock-agent-state.sh", "#!/bin/sh\n");
  // The command is written with "~", unlike the script's real path; the scan looks only for the
  // file name, so it still matches.
  write_file(claude / "settings.json", R"({"hooks":{"Stop":[{"command":"~/.claude/hooks/termdock-agent-state.sh"}]}})");
  const LegacyScan hooked = legacy_tidy::scan("termdock", claude);
  EXPECT_EQ(hooked.binary, "termdock");
  EXPECT_EQ(hooked.hook_script, (claude / "hooks/termdock-agent-state.sh").string());
  EXPECT_TRUE(hooked.hook_in_settings);

  // Nothing there at all: an empty scan, nothing to tidy.
  ScopedEnv xdg2("XDG_CONFIG_HOME", (t / "nothing").string());
  // The sessions folder is missing here, so the directory iterator fails on opening and the loop
  // body never runs.
  const LegacyScan empty = legacy_tidy::scan(std::nullopt, t / "nothing");
  EXPECT_TRUE(empty.sessions.empty());
  EXPECT_EQ(empty.others, 0u);
  EXPECT_FALSE(empty.tidy_needed);
}

// Both operations are replaced by recorders that touch no disk, so the order of stops and moves
// can be compared exactly, with one failure planted in each kind.
TEST(LegacyTidy, StopsThenMovesAndGoesOnPastEveryFailure) {
  const fs::path archive = "/archive";
  std::vector<std::string> calls;
  legacy_tidy::Operations ops{
      [&](const std::string& program, const std::string& session) -> std::optional<std::string> {
        calls.push_back("stop " + program + " " + session);
        // A failed stop must keep the folder, so no move may follow for this session in the
        // recorded calls.
        if (session == "rez-bad-00000000") return std::string("`server stop` ended with exit status: 3: no");
        return std::nullopt;
      },
      [&](const fs::path& from, const fs::path& to) -> std::optional<std::string> {
        calls.push_back("move " + from.string() + " " + to.string());
        // Fails a move in the middle of the list, to show that the session after it is still
        // handled.
        if (from == "/s/rez-global") return std::string("could not make /archive: denied");
        return std::nullopt;
      }};
  LegacyScan found;
  // "work" would not come out of a real scan. It is put in by hand to exercise the name check
  // inside tidy, and must cause neither a call nor a report entry.
  found.sessions = {{"rez", "/s/rez", false},
                    {"rez-bad-00000000", "/s/rez-bad-00000000", true},
                    {"rez-global", "/s/rez-global", false},
                    {"rez-ok-00000000", "/s/rez-ok-00000000", true},
                    {"work", "/s/work", false}};
  found.binary = "termdock";
  auto r = legacy_tidy::tidy(ops, found, archive, "17");
  EXPECT_EQ(calls, (std::vector<std::string>{"move /s/rez /archive/rez-17", "stop termdock rez-bad-00000000",
                                             "move /s/rez-global /archive/rez-global-17",
                                             "stop termdock rez-ok-00000000",
                                             "move /s/rez-ok-00000000 /archive/rez-ok-00000000-17"}));
  // A session that was stopped and moved is listed under both, while one whose stop failed is
  // under failed alone.
  EXPECT_EQ(json::to_json(r),
            R"({"stopped":["rez-ok-00000000"],"moved":[{"name":"rez","to":"/archive/rez-17"},)"
            R"({"name":"rez-ok-00000000","to":"/archive/rez-ok-00000000-17"}],"failed":[)"
            R"({"name":"rez-bad-00000000","step":"stop","why":"`server stop` ended with exit status: 3: no"},)"
            R"({"name":"rez-global","step":"move","why":"could not make /archive: denied"}],"archive":"/archive"})");

  // No program: a running server cannot be asked to stop and keeps its folder.
  calls.clear();
  found.binary.reset();
  r = legacy_tidy::tidy(ops, found, archive, "17");
  // Three failures: the two sessions with servers fail at "stop" for lack of a program, and
  // rez-global still fails at "move" because the recorder refuses it as before.
  ASSERT_EQ(r.failed.size(), 3u);
  EXPECT_EQ(r.failed[0].step, "stop");
  EXPECT_EQ(r.failed[0].why,
            "termdock is not installed, so its server cannot be asked to stop; it ends with the next restart of the "
            "computer");
  for (const auto& c : calls) EXPECT_EQ(c.find("stop"), std::string::npos) << c;
  EXPECT_EQ(calls.size(), 2u);  // rez and rez-global only
}

// Uses small shell scripts as the program, so real processes are started, read and timed out.
TEST(LegacyStopServer, AsksTheProgramAndBoundsTheWait) {
  TempDir t;
  const fs::path log = t / "args";
  // The script writes down its arguments joined by spaces, which lets the exact command line be
  // checked afterwards.
  executable(t / "ok", "echo \"$@\" > '" + log.string() + "'\nexit 0\n");
  EXPECT_EQ(legacy_tidy::stop_server((t / "ok").string(), "rez"), std::nullopt);
  EXPECT_EQ(rez::testing::read_file(log), "--session rez server stop\n");

  executable(t / "loud", "printf '  %0500d' 0 >&2\nexit 2\n");
  const auto loud = legacy_tidy::stop_server((t / "loud").string(), "rez");
  ASSERT_TRUE(loud);
  // The script prints 2 spaces and 500 zeros. The first 400 bytes are kept, that is 2 spaces and
  // 398 zeros, and trimming leaves the 398.
  EXPECT_EQ(*loud, "`server stop` ended with exit status: 2: " + std::string(398, '0'));

  // A sleep no other test starts, so the count below sees only this one.
  executable(t / "stuck", "exec sleep 30.0179\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(legacy_tidy::stop_server((t / "stuck").string(), "rez", std::chrono::seconds(1)),
            "`server stop` did not answer in 1 s");
  // Ten seconds leaves slack above the one-second limit on a busy machine, yet stays far below the
  // sleep, so passing means the wait was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The script uses exec, so the sleep is the child itself and no shell stands between. A count of
  // zero shows that the child was ended and not merely left behind.
  EXPECT_EQ(rez::testing::processes_running("sleep 30.0179"), 0);

  const auto missing = legacy_tidy::stop_server((t / "missing").string(), "rez");
  ASSERT_TRUE(missing);
  // Only the beginning is compared, because the rest is the launcher's own error text.
  EXPECT_TRUE(missing->starts_with("could not run `" + (t / "missing").string() + "`: ")) << *missing;
}

// One tree is moved twice, first by a real rename and then by the copy that follows a failed one,
// so the second half needs the result of the first.
TEST(LegacyMoveDir, RenamesElseCopiesWithoutLinksThenRemoves) {
  TempDir t;
  write_file(t / "a/x.txt", "x");
  write_file(t / "a/sub/y.txt", "y");
  write_file(t / "outside/secret", "s");
  // This link leads to a folder and the next to a file outside the tree; a copy that followed
  // either would bring "secret" into the archive.
  fs::create_symlink(t / "outside", t / "a/link");
  fs::create_symlink(t / "outside/secret", t / "a/file-link");

  // Neither "arch" nor "deep" exists beforehand, so this also covers making several missing
  // parents.
  EXPECT_EQ(legacy_tidy::move_dir(t / "a", t / "arch/deep/a-1"), std::nullopt);
  EXPECT_FALSE(fs::exists(t / "a"));
  EXPECT_TRUE(fs::is_symlink(t / "arch/deep/a-1/link"));  // a rename keeps everything as it was

  // A rename that fails (another file system): the copy skips the links,
  // then the source goes; what the links named is untouched.
  const legacy_tidy::Rename across = [](const fs::path&, const fs::path&) {
    // The error is returned without touching the disk, which forces the copy on a single file
    // system.
    return std::make_error_code(std::errc::cross_device_link);
  };
  EXPECT_EQ(legacy_tidy::move_dir(t / "arch/deep/a-1", t / "arch2/a-2", across), std::nullopt);
  EXPECT_FALSE(fs::exists(t / "arch/deep/a-1"));
  EXPECT_EQ(rez::testing::read_file(t / "arch2/a-2/x.txt"), "x");
  EXPECT_EQ(rez::testing::read_file(t / "arch2/a-2/sub/y.txt"), "y");
  // symlink_status looks at the entry itself, so a link that had been copied would be noticed even
  // if it pointed nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "arch2/a-2/link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "arch2/a-2/file-link")));
  // Removing the source must delete the links and not reach through them to their targets.
  EXPECT_EQ(rez::testing::read_file(t / "outside/secret"), "s");

  // A parent that cannot be made: nothing moves.
  write_file(t / "plain", "");
  fs::create_directories(t / "b");
  // "plain" is a file, so it cannot serve as the parent folder; move_dir gives up before trying
  // the rename, and "b" stays.
  const auto blocked = legacy_tidy::move_dir(t / "b", t / "plain/b-1");
  ASSERT_TRUE(blocked);
  EXPECT_TRUE(blocked->starts_with("could not make " + (t / "plain").string() + ": ")) << *blocked;
  EXPECT_TRUE(fs::is_directory(t / "b"));

  // A link in place of the folder is never copied through.
  fs::create_symlink(t / "outside", t / "c");
  // The failing rename matters here: a real one would simply move the link itself, whereas this
  // reaches copy_dir, which refuses a source that is not a directory.
  const auto linked = legacy_tidy::move_dir(t / "c", t / "arch3/c-1", across);
  ASSERT_TRUE(linked);
  EXPECT_TRUE(linked->starts_with("could not copy " + (t / "c").string() + ": ")) << *linked;
  EXPECT_EQ(rez::testing::read_file(t / "outside/secret"), "s");
}

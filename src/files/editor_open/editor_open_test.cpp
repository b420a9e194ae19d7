/*
 * Tests the editor library along the way a request takes: finding an editor, checking and saving
 * the setting, turning a path into a file, starting the program, and building and probing ssh
 * targets. The launch and probe tests run shell scripts in place of the editors and ssh. ScopedEnv
 * variables tell those scripts where to log and how to fail, and the tests read the log back by
 * line prefix. The case tables compare message texts as well as codes, so wording changed in the
 * library must be changed here too.
 */
#include "files/editor_open/editor_open.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/record_cases.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "files/agent_cli/agent_cli.hpp"

namespace eo = rez::editor_open;
namespace fs = std::filesystem;
using rez::testing::ScopedEnv;
using rez::testing::TempDir;

namespace {

// A stand-in editor: logs its arguments (one a line) and its environment,
// and fails when FAKE_EDITOR_FAIL asks it to.
void fake_editor(const fs::path& p) {
  // With no FAKE_EDITOR_LOG the output goes to /dev/null, so tests that only need the program to
  // exist can use the same script. The loud mode prints two lines so that a test can tell which of
  // them ends up in the error message.
  rez::testing::write_file(p,
                           "#!/bin/sh\n"
                           "log=\"${FAKE_EDITOR_LOG:-/dev/null}\"\n"
                           "for a in \"$@\"; do printf 'arg %s\\n' \"$a\" >> \"$log\"; done\n"
                           "env | sed 's/^/env /' >> \"$log\"\n"
                           "case \"$FAKE_EDITOR_FAIL\" in\n"
                           "  loud) echo 'first trouble' >&2; echo 'second trouble' >&2; exit 1;;\n"
                           "  quiet) exit 1;;\n"
                           "esac\n"
                           "exit 0\n");
  // The search and the launcher need a program that can be run, so the execute bit has to be set
  // after the write.
  fs::permissions(p, fs::perms::owner_all);
}

// Text that does not parse is recorded as a test failure, but a default Setting is still returned,
// so the caller's loop goes on instead of reading an empty result.
eo::Setting setting_of(std::string_view json) {
  auto s = rez::json::read<eo::Setting>(json);
  EXPECT_TRUE(s) << json;
  return s ? *s : eo::Setting{};
}

// Picks the lines of one kind out of the shared log and cuts the prefix off, keeping their order.
// With the prefix "arg ", the line "arg --goto" comes back as "--goto".
std::vector<std::string> logged(const fs::path& log, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& l : rez::testing::read_lines(log))
    if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
  return out;
}

}  // namespace

// PATH is pinned so the outcome does not depend on the machine. The expected value is built from
// fresh_path() itself, which leaves the joining, extra folders first and then a colon, as the
// thing under test.
TEST(EditorSearch, ExtraFoldersComeFirst) {
  ScopedEnv path{"PATH", "/usr/bin:/bin"};
  {
    ScopedEnv none{"REZ_EDITOR_PATH", ""};
    EXPECT_EQ(eo::search_env().path, rez::agent_cli::fresh_path());
  }
  ScopedEnv extra{"REZ_EDITOR_PATH", "/opt/zed/bin"};
  EXPECT_EQ(eo::search_env().path, "/opt/zed/bin:" + rez::agent_cli::fresh_path());
}

TEST(EditorSearch, DetectionOrderAndTheView) {
  TempDir t;
  // Neither the search folder nor the home folder exists, so an editor really installed on this
  // machine cannot be found through them and change the result.
  eo::EditorSearchEnv env{(t / "none").string(), t / "home"};
  auto view = eo::settings_view(env);
  EXPECT_EQ(rez::json::write(*view.find("setting")), R"({"editor":"auto"})");
  EXPECT_TRUE(view.find("chosen")->is_null());
  EXPECT_EQ(*view.find("hint"), rez::json::Value(std::string(eo::kNoEditor)));
  std::string ids;
  for (const auto& d : view.find("detected")->as_array()) ids += d.find("id")->as_string() + " ";
  // The detected list names the known editors even when none is found, and its order is the order
  // in which auto prefers them.
  EXPECT_EQ(ids, "zed vscode cursor ");
  // Zed and VS Code both there: Zed; the first folder of the search path wins.
  fake_editor(t / "b" / "zed");
  // Folder a gets both editors and b only zed. Choosing a/zed therefore shows two rules at once:
  // Zed is preferred to VS Code, and a is searched before b.
  fake_editor(t / "a" / "code");
  fake_editor(t / "a" / "zed");
  env.path = (t / "a").string() + ":" + (t / "b").string();
  // The default Setting stands for auto here, and nullopt means the request names no editor of its
  // own.
  auto chosen = eo::choose_editor(env, eo::Setting{}, std::nullopt);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->id, "zed");
  EXPECT_EQ(chosen->program, t / "a" / "zed");
  // A home-folder place is looked at after the search path.
  fake_editor(t / "home" / ".local/bin/cursor");
  // Index 2 is Cursor, the third id in the order checked above. Neither a nor b holds a cursor
  // program, so this result can only come from the home folder.
  auto cursor = eo::find_editor(eo::catalogue()[2], env);
  EXPECT_TRUE(cursor.found);
  EXPECT_EQ(*cursor.program, t / "home" / ".local/bin/cursor");
  // A named editor that is missing, an unknown override, a custom command off the PATH.
  env.path = (t / "none").string();
  // The home folder still holds cursor at this point, but no case asks for it. The second case
  // shows that ids are matched with their case: "Zed" is a bad request, not a missing editor.
  struct Case {
    std::string setting;
    std::optional<std::string> override_id;
    std::string code, message_start;
  } cases[] = {
      {R"({"editor":"vscode"})", std::nullopt, "no_editor", "VS Code is not installed on this computer"},
      {R"({"editor":"auto"})", "Zed", "bad_request", "editor 'Zed' is not one of: auto, zed, vscode, cursor, custom"},
      {R"({"editor":"custom","custom":{"command":"nosuch-ed"}})", std::nullopt, "no_editor",
       "'nosuch-ed' is not on the PATH. Give its full path in Settings > Editor."},
      {R"({"editor":"custom","custom":{"command":"/nonexistent/ed"}})", std::nullopt, "no_editor",
       "/nonexistent/ed is not a program that can be started."},
      {R"({"editor":"custom"})", std::nullopt, "no_editor", "Settings > Editor says to use your own command"},
  };
  for (const auto& c : cases) {
    auto r = eo::choose_editor(env, setting_of(c.setting), c.override_id);
    // Must be an ASSERT: the lines below read r.error(), which exists only when the choice failed.
    ASSERT_FALSE(r) << c.setting;
    EXPECT_EQ(r.error().code, c.code) << c.setting;
    // Only the start is compared, so a message may go on with further advice without breaking the
    // case.
    EXPECT_TRUE(r.error().message.starts_with(c.message_start)) << r.error().message;
  }
}

TEST(EditorSetting, ChecksAndTheSavedFile) {
  // An empty why means the setting is accepted; otherwise it is the exact reason expected.
  struct Case {
    std::string json;
    std::optional<std::string> why;
  } cases[] = {
      {R"({"editor":"auto"})", std::nullopt},
      {R"({"editor":"Zed"})", "editor 'Zed' is not one of: auto, zed, vscode, cursor, custom"},
      {R"({"editor":"vscode","custom":{"command":"x"}})", "custom is only for the custom editor"},
      {R"({"editor":"custom"})", "a custom editor needs a command"},
      {R"({"editor":"custom","custom":{"command":"ed\nx"}})", "the command is empty, too long or has a line break in it"},
      {R"({"editor":"custom","custom":{"command":""}})", "the command is empty, too long or has a line break in it"},
      {R"({"editor":"custom","custom":{"command":"bin/ed"}})",
       "a command with a folder in it must be an absolute path (otherwise give just the program's name)"},
      {R"({"editor":"custom","custom":{"command":"ed","args":["1","2","3","4","5","6","7","8","9","10","11","12","13","14","15","16","17"]}})",
       "at most 16 arguments, each a single line of at most 512 characters"},
      {R"({"editor":"custom","custom":{"command":"ed","args":[""]}})", std::nullopt},
  };
  // Comparing the whole optional catches both mistakes: a bad setting let through and a good one
  // refused.
  for (const auto& c : cases) EXPECT_EQ(eo::validate_setting(setting_of(c.json)), c.why) << c.json;
  // Saved whole, read back; a file that does not pass the checks reads as the default.
  ASSERT_TRUE(eo::save_setting(setting_of(R"({"editor":"custom","custom":{"command":"nosuch-ed","args":["{pos}"]}})")));
  EXPECT_EQ(eo::load_setting().editor, "custom");
  EXPECT_EQ(eo::load_setting().custom->command, "nosuch-ed");
  // Written straight to the file, past save_setting. The JSON is well formed and names a known
  // editor, but has no command, so it parses and then fails the check.
  rez::testing::write_file(eo::setting_path(), R"({"editor":"custom"})");
  EXPECT_EQ(eo::load_setting().editor, "auto");
  EXPECT_FALSE(eo::load_setting().custom);
}

// The setting's own form, read and written back.
TEST(EditorSetting, TheRecordReadAndWrittenBack) {
  // RecordCases drives the type through the cases in the testdata file, so a change to the fields
  // of Setting has to be matched there.
  rez::testing::RecordCases cases;
  cases.add<eo::Setting>("Setting");
  EXPECT_GE(cases.run("src/files/editor_open/testdata/setting.txt"), 11);
}

TEST(EditorTarget, PathsPositionsAndPlaceholders) {
  TempDir t;
  const fs::path proj = t / "proj";
  rez::testing::write_file(proj / "src" / "a.ts", "x");
  rez::testing::write_file(proj / "a..b.txt", "x");
  rez::testing::write_file(t / "outside.txt", "x");
  // A link inside the project that points at its parent. Through it, up/outside.txt names an
  // existing file with no '..' in the path, so only a check on the resolved path can tell that it
  // lies outside.
  fs::create_symlink(t.path(), proj / "up");
  // The pairs mark where the rule on '..' ends: a..b.txt has the dots inside a name and is
  // accepted, while src\..\x is refused because a backslash counts as a separator too.
  struct Case {
    std::string path;
    bool absolute;
    std::string want;  // a path below the project, or the failure
  } cases[] = {
      {"src/a.ts", false, "src/a.ts"},
      {"a..b.txt", false, "a..b.txt"},
      {"../x", false, "that path must be relative to the project and may not contain '..'"},
      {"src\\..\\x", false, "that path must be relative to the project and may not contain '..'"},
      {"/etc/hostname", false, "that path must be relative to the project and may not contain '..'"},
      {"up/outside.txt", false, "that path leaves the project"},
      {"src/missing.ts", false, "src/missing.ts does not exist"},
      {"a\nb", false, "that path has a line break in it"},
      {"  ", false, "no path given"},
      {"src/a.ts", true, "that path must be absolute"},
  };
  for (const auto& c : cases) {
    // On success the wanted text is a path below the project and is compared in resolved form; on
    // failure it is the message itself.
    auto r = eo::resolve_target(proj, c.path, c.absolute);
    if (r)
      EXPECT_EQ(*r, fs::canonical(proj / c.want)) << c.path;
    else
      EXPECT_EQ(r.error().message, c.want) << c.path;
  }
  // An absolute path needs no project, and with no project there is no folder it has to stay
  // inside. The same call with a relative path has nothing to start from and is refused.
  auto abs = eo::resolve_target(std::nullopt, (t / "outside.txt").string(), true);
  ASSERT_TRUE(abs);
  EXPECT_EQ(*abs, fs::canonical(t / "outside.txt"));
  EXPECT_EQ(eo::resolve_target(std::nullopt, "src/a.ts", false).error().message, "this needs a project to take the path from");

  EXPECT_EQ(eo::with_position("/p/a.ts", 12, 3), "/p/a.ts:12:3");
  EXPECT_EQ(eo::with_position("/p/a.ts", 12, std::nullopt), "/p/a.ts:12");
  EXPECT_EQ(eo::with_position("/p/a.ts", 0, 3), "/p/a.ts");
  EXPECT_EQ(eo::with_position("/p/a.ts", std::nullopt, 3), "/p/a.ts");
  const std::vector<std::pair<std::string, std::string>> v = {{"pos", "/p:1:1"}, {"path", "/p"}, {"line", "1"}, {"col", "1"}};
  // Known names in braces are replaced and the text around them is kept, so "{path}:{line}"
  // becomes "/p:1".
  EXPECT_EQ(eo::fill_placeholders("{path}:{line}", v), "/p:1");
  // The first brace starts no known name and stays as it is; the scan then finds "{pos}" right
  // behind it, giving "{" followed by "/p:1:1".
  EXPECT_EQ(eo::fill_placeholders("{{pos}", v), "{/p:1:1");
  // Neither an unknown name nor a brace that is never closed is an error: both are passed on
  // unchanged.
  EXPECT_EQ(eo::fill_placeholders("{other} {", v), "{other} {");
  EXPECT_EQ(eo::fill_placeholders("{pos}{path}", {{"pos", "{path}"}, {"path", "X"}}), "{path}X");  // not scanned again
}

// The real launcher with a stand-in editor: the argument list as built, the
// child's environment without the machine token, and the failures of an
// editor that ends at once.
TEST(EditorLaunch, TheEditorGetsItsArgumentsAndNoMachineToken) {
  TempDir t;
  const fs::path bin = t / "bin";
  // my-ed is in no list of known editors and serves the custom command, which is looked up by its
  // bare name in the same folder.
  for (auto name : {"zed", "code", "my-ed"}) fake_editor(bin / name);
  const fs::path log = t / "editor.log";
  ScopedEnv log_env{"FAKE_EDITOR_LOG", log.string()};
  // Set in this process on purpose. The child would inherit it by default, so its absence from the
  // log shows that the launcher took it out.
  ScopedEnv token{"MACHINE_TOKEN", "do-not-pass-me-on"};
  rez::testing::write_file(t / "p" / "a.ts", "x");
  const fs::path file = fs::canonical(t / "p" / "a.ts");
  eo::EditorSearchEnv env{bin.string(), t / "home"};
  auto l = eo::launcher();
  // One case for each way of passing a position: Zed takes file:line:col as its only argument, VS
  // Code needs --goto before it, and a custom command has its placeholders filled, so "+{line}"
  // becomes "+12". The second case also shows an override winning over the setting, as zed is
  // there and auto would have picked it.
  struct Case {
    std::string setting;
    std::optional<std::string> override_id;
    std::vector<std::string> args;
  } cases[] = {
      {R"({"editor":"auto"})", std::nullopt, {file.string() + ":12:3"}},
      {R"({"editor":"auto"})", "vscode", {"--goto", file.string() + ":12:3"}},
      {R"({"editor":"custom","custom":{"command":"my-ed","args":["+{line}","{path}"]}})", std::nullopt,
       {"+12", file.string()}},
  };
  for (const auto& c : cases) {
    // The script appends, so lines left by the previous case would mix with this one's. On the
    // first round there is no log yet, and remove just returns false.
    fs::remove(log);
    auto r = eo::open_local(*l, env, setting_of(c.setting), c.override_id, file, 12, 3);
    ASSERT_TRUE(r) << r.error().message;
    // The log is read as soon as open_local returns, which relies on the launcher having waited
    // for a script that ends this quickly.
    EXPECT_EQ(logged(log, "arg "), c.args) << c.setting;
    std::vector<std::string> command;
    for (const auto& a : r->find("command")->as_array()) command.push_back(a.as_string());
    // The reported command starts with the program, hence one more entry than the script saw as
    // arguments.
    EXPECT_EQ(command.size(), c.args.size() + 1);
    EXPECT_EQ(std::vector<std::string>(command.begin() + 1, command.end()), c.args);
    for (const auto& e : logged(log, "env ")) EXPECT_FALSE(e.starts_with("MACHINE_TOKEN=")) << e;
  }
  // With neither line nor column the file is passed bare, without a position suffix.
  auto zed = eo::open_local(*l, env, eo::Setting{}, std::nullopt, file, std::nullopt, std::nullopt);
  EXPECT_EQ(rez::json::write(*zed),
            R"({"opened":true,"editor":"zed","label":"Zed","command":[")" + (bin / "zed").string() + R"(",")" +
                file.string() + R"("]})");
  {
    // The inner block limits the variable to this one launch; it must be gone before the quiet
    // case sets its own value.
    ScopedEnv fail{"FAKE_EDITOR_FAIL", "loud"};
    auto r = eo::open_local(*l, env, eo::Setting{}, std::nullopt, file, std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "launch_failed");
    // The script printed two lines to its error output, and only the first is carried into the
    // message after the exit status.
    EXPECT_EQ(r.error().message, "zed exited with status 1: first trouble");
  }
  {
    ScopedEnv fail{"FAKE_EDITOR_FAIL", "quiet"};
    auto r = eo::open_local(*l, env, eo::Setting{}, std::nullopt, file, std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    // With nothing printed the message stops at the status, with no colon left hanging.
    EXPECT_EQ(r.error().message, "zed exited with status 1");
  }
  // The error log leaves nothing in the temporary folder.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("rez-editor-" + std::to_string(::getpid()) + "-"));
  // The HTTP form of an error, which the routes pass on: the message goes under "error" and the
  // code beside it.
  auto [status, text] = eo::error_response(eo::error("no_editor", "none"));
  EXPECT_EQ(status, 400u);
  EXPECT_EQ(text, R"({"error":"none","code":"no_editor"})");
}

TEST(EditorSsh, LinksAndTheirRefusals) {
  // The accepted cases fix the form of the link. Ports 22 and 0 are left out while 2222 is kept, a
  // column without a line is dropped, an IPv6 address keeps its brackets, and the path is
  // percent-encoded byte by byte, so "é" becomes %C3%A9. The segments "..." and "a..b" pass,
  // because only a whole segment of ".." is refused. A host or user that begins with '-' is
  // refused, since ssh would read it as an option.
  struct Case {
    std::string host;
    std::optional<std::string> user;
    std::optional<std::uint16_t> port;
    std::string path;
    std::optional<std::uint32_t> line, col;
    std::string want;  // the link, or the refusal
  } cases[] = {
      {"box", std::nullopt, std::nullopt, "/srv/app", std::nullopt, std::nullopt, "ssh://box/srv/app"},
      {"[fd7a::1]", "me", 22, "/a b/é", 10, 2, "ssh://me@[fd7a::1]/a%20b/%C3%A9:10:2"},
      {"my_box.ts.net", std::nullopt, 2222, "/~x/.../a..b", std::nullopt, 2, "ssh://my_box.ts.net:2222/~x/.../a..b"},
      {"box", std::nullopt, 0, "/x", std::nullopt, std::nullopt, "ssh://box/x"},
      {"-oProxyCommand=x", std::nullopt, std::nullopt, "/x", std::nullopt, std::nullopt,
       "'-oProxyCommand=x' is not a host name or address"},
      {"a b", std::nullopt, std::nullopt, "/x", std::nullopt, std::nullopt, "'a b' is not a host name or address"},
      {".box", std::nullopt, std::nullopt, "/x", std::nullopt, std::nullopt, "'.box' is not a host name or address"},
      {std::string(254, 'a'), std::nullopt, std::nullopt, "/x", std::nullopt, std::nullopt,
       "'" + std::string(254, 'a') + "' is not a host name or address"},
      {"box", "-l", std::nullopt, "/x", std::nullopt, std::nullopt, "'-l' is not a user name"},
      {"box", "a@b", std::nullopt, "/x", std::nullopt, std::nullopt, "'a@b' is not a user name"},
      {"box", std::nullopt, std::nullopt, "rel", std::nullopt, std::nullopt,
       "the path on the machine must be absolute, without '..' or line breaks"},
      {"box", std::nullopt, std::nullopt, "/a/../b", std::nullopt, std::nullopt,
       "the path on the machine must be absolute, without '..' or line breaks"},
      {"box", std::nullopt, std::nullopt, "/a\nb", std::nullopt, std::nullopt,
       "the path on the machine must be absolute, without '..' or line breaks"},
  };
  for (const auto& c : cases) {
    eo::SshTarget t{c.host, c.user, c.port, c.path, c.line, c.col};
    auto link = eo::ssh_link(t);
    // Both outcomes go through one comparison, as want holds either the link or the refusal.
    EXPECT_EQ(link ? *link : link.error().message, c.want) << c.host << " " << c.path;
  }
  using O = eo::SshProbe::Outcome;
  // The first case shows three rules at once: matching ignores upper and lower case, a leading
  // blank line is skipped, and the detail keeps the line in its own spelling without the line
  // break.
  struct Said {
    std::string err;
    O outcome;
    std::string detail;
  } said[] = {
      {"\nme@box: PERMISSION DENIED (publickey).\n", O::KeyRefused, "me@box: PERMISSION DENIED (publickey)."},
      {"ssh: connect to host box port 22: Connection timed out\n", O::NoAnswer,
       "ssh: connect to host box port 22: Connection timed out"},
      {"ssh: Could not resolve hostname box: Name or service not known\n", O::UnknownHost,
       "ssh: Could not resolve hostname box: Name or service not known"},
      {"Host key verification failed.\n", O::HostKey, "Host key verification failed."},
      {"", O::Failed, ""},
  };
  for (const auto& s : said) {
    auto p = eo::classify_ssh_error(s.err);
    EXPECT_EQ(p.outcome, s.outcome) << s.err;
    EXPECT_EQ(p.detail, s.detail) << s.err;
  }
}

// The real probe with a stand-in ssh that logs its arguments and answers as
// it is told; Zed a stand-in too.
TEST(EditorSsh, TheProbeAndZed) {
  TempDir t;
  const fs::path bin = t / "bin";
  fake_editor(bin / "zed");
  rez::testing::write_file(bin / "ssh",
                           "#!/bin/sh\nfor a in \"$@\"; do printf 'ssh %s\\n' \"$a\" >> \"$FAKE_EDITOR_LOG\"; done\n"
                           "case \"$FAKE_SSH\" in\n  denied) echo 'me@box: Permission denied (publickey).' >&2; exit 255;;\n"
                           "esac\nexit 0\n");
  fs::permissions(bin / "ssh", fs::perms::owner_all);
  const fs::path log = t / "log";
  ScopedEnv log_env{"FAKE_EDITOR_LOG", log.string()};
  ScopedEnv path{"PATH", bin.string() + ":/usr/bin:/bin"};
  eo::EditorSearchEnv env{bin.string(), t / "home"};
  auto l = eo::launcher();
  // Port 22 is given outright, which shows the two uses side by side: the link leaves it out,
  // while the probe still passes -p 22.
  eo::SshTarget target{"box", "me", 22, "/srv/app", 3, std::nullopt};
  auto ok = eo::open_remote(*l, env, target, true);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(rez::json::write(*ok), R"({"opened":true,"editor":"zed","remote":true,"link":"ssh://me@box/srv/app:3","command":[")" +
                                        (bin / "zed").string() + R"(","ssh://me@box/srv/app:3"]})");
  // BatchMode and zero password prompts keep the probe from waiting for someone to type, and the
  // timeout limits the wait for a silent host. "--" ends the options before the host, and the
  // remote command "true" does nothing but succeed.
  EXPECT_EQ(logged(log, "ssh "), (std::vector<std::string>{"-o", "BatchMode=yes", "-o", "ConnectTimeout=6", "-o",
                                                           "NumberOfPasswordPrompts=0", "-T", "-p", "22", "--",
                                                           "me@box", "true"}));
  // The editor gets the same link that the answer reports, and nothing else.
  EXPECT_EQ(logged(log, "arg "), (std::vector<std::string>{"ssh://me@box/srv/app:3"}));
  {
    ScopedEnv denied{"FAKE_SSH", "denied"};
    auto refused = eo::open_remote(*l, env, target, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "ssh_key_refused");
    // The message names the host in plain words, while the code above is what a program can act
    // on.
    EXPECT_TRUE(refused.error().message.starts_with("box did not accept this computer's SSH key."));
    fs::remove(log);
    EXPECT_TRUE(eo::open_remote(*l, env, target, false));  // no probe without the check
    EXPECT_TRUE(logged(log, "ssh ").empty());
  }
  // Only the search path passed in changes; PATH still contains the folder with zed. The failure
  // shows that the editor is looked up through env and not through the process's own PATH.
  env.path = (t / "none").string();
  auto no_zed = eo::open_remote(*l, env, target, true);
  ASSERT_FALSE(no_zed);
  EXPECT_EQ(no_zed.error().code, "zed_missing");
}

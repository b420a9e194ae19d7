// The command table and its dispatcher: names, argument checks, the commands
// that answer today; machine_token_for_webview through rezdev as a child
// process with its own environment and secrets file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "lib/ipc/commands.hpp"

namespace {

using namespace rez::ipc;
namespace json = rez::json;

std::string error_of(std::string_view name, std::string_view args_json) {
  Request r;
  if (!args_json.empty()) r.args = *json::parse(args_json);
  auto out = dispatch(name, r);
  return out ? "ok " + json::write(*out) : out.error();
}

TEST(IpcTable, KnowsTheThirtyFourNamesExactly) {
  ASSERT_EQ(commands().size(), 34u);
  for (const auto& c : commands()) {
    EXPECT_EQ(find(c.name), &c);
    EXPECT_EQ(error_of(c.name, "").rfind("unknown command", 0), std::string::npos) << c.name;
  }
  for (const char* name : {"CAPABILITIES", "capabilities ", " capabilities", "directory_hosts", "", "pty_spawn2",
                           "machine_token_for_webview_and_more_than_thirty_two"})
    EXPECT_EQ(error_of(name, "{}"), std::string("unknown command ") + name);
}

TEST(IpcTable, ChecksArgumentsInTableOrderBeforeAnythingRuns) {
  struct Case {
    const char* name;
    const char* args;
    const char* want;
  } cases[] = {
      {"pty_resize", R"({"id":"a","cols":70000,"rows":1})", "pty_resize: argument cols must be an integer from 0 to 65535"},
      {"pty_resize", R"({"cols":1,"rows":1})", "pty_resize: missing argument id"},
      {"pty_resize", R"({"id":"a","cols":-1,"rows":1})", "pty_resize: argument cols must be an integer from 0 to 65535"},
      {"pty_resize", R"({"id":"a","cols":1.0,"rows":1})", "pty_resize: argument cols must be an integer from 0 to 65535"},
      {"pty_resize", R"({"id":"a","cols":null,"rows":1})", "pty_resize: argument cols must be an integer from 0 to 65535"},
      {"pty_resize", R"({"id":7,"cols":"x"})", "pty_resize: argument id must be a string"},
      {"pty_resize", R"({"id":"a","cols":65535,"rows":0})", "pty_resize is not built yet"},
      {"pty_resize", "", "pty_resize: missing argument id"},
      {"pty_resize", "[1,2]", "pty_resize: missing argument id"},
      {"pty_spawn", R"({"id":"a","profile":"shell","cols":null})", "pty_spawn: missing argument onEvent"},
      {"pty_spawn", R"({"id":"a","profile":"shell","onEvent":3})", "pty_spawn: argument onEvent must be a channel"},
      {"pty_spawn", R"({"id":"a","profile":"shell","adopt":1,"onEvent":{"channel":3}})",
       "pty_spawn: argument adopt must be a boolean"},
      {"pty_spawn", R"({"id":"a","profile":"shell","cwd":null,"adopt":true,"onEvent":{"channel":3}})",
       "pty_spawn is not built yet"},
      {"pty_attach", R"({"id":"a","onEvent":{"channel":1}})", "pty_attach is not built yet"},
      {"pty_kill", R"({"id":"a"})", "pty_kill is not built yet"},
      {"pty_ack", R"({"id":"a","bytes":-5})", "pty_ack: argument bytes must be an integer from 0 to 18446744073709551615"},
      {"pty_ack", R"({"id":"a","bytes":18446744073709551615,"visible":"yes"})", "pty_ack: argument visible must be a boolean"},
      {"pty_ack", R"({"id":"a","bytes":0})", "pty_ack is not built yet"},
      {"pty_resolve_paths", R"({"id":"a","paths":["x",1]})", "pty_resolve_paths: argument paths must be a list of strings"},
      {"browser_open", R"({"label":"b","url":"https://x","x":"1","y":0,"width":1,"height":1})",
       "browser_open: argument x must be a number"},
      {"browser_set_bounds", R"({"label":"b","x":1.5,"y":-3,"width":0,"height":1e3})", "browser_set_bounds is not built yet"},
      {"clipboard_write", "{}", "clipboard_write: missing argument text"},
      {"clipboard_write", R"({"text":"x"})", "the system clipboard is not reachable from here"},
      {"clipboard_read", "", "the system clipboard is not reachable from here"},
      {"os_build_number", "", "ok null"},
      {"capabilities", "", "capabilities is not built yet"},
      {"sign_in_start", R"({})", "sign_in_start: missing argument provider"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.name, c.args), c.want) << c.name << " " << c.args;

  Request drop;
  EXPECT_EQ(dispatch("pty_drop_file", drop).error(), "pty_drop_file: missing argument x-file-name");
  drop.headers.emplace_back("X-File-Name", "a.png");
  drop.body = "bytes";
  EXPECT_EQ(dispatch("pty_drop_file", drop).error(), "pty_drop_file is not built yet");
}

TEST(IpcRezdev, MachineTokenForTheWebview) {
  rez::testing::TempDir home;
  const auto config = home / "config";
  const std::string rezdev = (rez::testing::bin_dir() / "rezdev").string();
  auto call = [&](const std::string& env) {
    return rez::testing::run_shell("env -u MACHINE_TOKEN HOME=" + home.path().string() + " XDG_CONFIG_HOME=" +
                                   config.string() + " " + env + " " + rezdev + " ipc machine_token_for_webview");
  };
  auto none = call("");
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "null\n");
  auto env = call("MACHINE_TOKEN=T");
  EXPECT_EQ(env.out, "\"T\"\n");

  const auto dir = config / "rez-zevireru";
  rez::testing::write_file(dir / "secrets.json", R"({"MACHINE_TOKEN":"stored-token"})");
  ::chmod(dir.c_str(), 0700);
  ::chmod((dir / "secrets.json").c_str(), 0600);
  auto blank = call("MACHINE_TOKEN='  '");
  EXPECT_EQ(blank.code, 0) << blank.err;
  EXPECT_EQ(blank.out, "\"stored-token\"\n");
  EXPECT_EQ(call("MACHINE_TOKEN=T").out, "\"T\"\n");

  auto bad = rez::testing::run_shell(rezdev + " ipc pty_resize", R"({"cols":1,"rows":1})");
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "pty_resize: missing argument id\n");
  auto unknown = rez::testing::run_shell(rezdev + " ipc directory_hosts", "");
  EXPECT_EQ(unknown.err, "unknown command directory_hosts\n");
}

}  // namespace

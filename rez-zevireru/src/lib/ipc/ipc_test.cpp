// The command table and its dispatcher: names, argument checks, the commands
// that answer today; machine_token_for_webview through rezdev as a child
// process with its own environment and secrets file; http_get_base64 with
// the real curl against a loopback server; zuzaro_locate against loopback
// stubs standing in for the agent daemon (it cannot run here).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "lib/ipc/commands.hpp"
#include "lib/shell/test_support.hpp"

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
      {"pty_resize", R"({"id":"gone","cols":65535,"rows":0})", "ok null"},
      {"pty_resize", "", "pty_resize: missing argument id"},
      {"pty_resize", "[1,2]", "pty_resize: missing argument id"},
      {"pty_spawn", R"({"id":"a","profile":"shell","cols":null})", "pty_spawn: missing argument onEvent"},
      {"pty_spawn", R"({"id":"a","profile":"shell","onEvent":3})", "pty_spawn: argument onEvent must be a channel"},
      {"pty_spawn", R"({"id":"a","profile":"shell","adopt":1,"onEvent":{"channel":3}})",
       "pty_spawn: argument adopt must be a boolean"},
      {"pty_spawn", R"({"id":"a b","profile":"shell","cwd":null,"adopt":true,"onEvent":{"channel":3}})",
       "invalid pty id: a b"},
      {"pty_attach", R"({"id":"gone","onEvent":{"channel":1}})", "no such terminal: gone"},
      {"pty_kill", R"({"id":"gone"})", "ok null"},
      {"pty_ack", R"({"id":"a","bytes":-5})", "pty_ack: argument bytes must be an integer from 0 to 18446744073709551615"},
      {"pty_ack", R"({"id":"a","bytes":18446744073709551615,"visible":"yes"})", "pty_ack: argument visible must be a boolean"},
      {"pty_ack", R"({"id":"gone","bytes":0})", "ok null"},
      {"pty_resolve_paths", R"({"id":"a","paths":["x",1]})", "pty_resolve_paths: argument paths must be a list of strings"},
      {"browser_open", R"({"label":"b","url":"https://x","x":"1","y":0,"width":1,"height":1})",
       "browser_open: argument x must be a number"},
      // Checked here before the window is asked: this process has none.
      {"browser_set_bounds", R"({"label":"b","x":1.5,"y":-3,"width":0,"height":1e3})",
       "the browser subsystem is not ready \u2014 no app handle has been registered yet"},
      {"browser_open", R"({"label":"a b","url":" ftp://x ","x":0,"y":0,"width":1,"height":1})",
       "scheme 'ftp' is not allowed \u2014 only http and https can be opened in the built-in browser"},
      {"browser_open", R"({"label":"a b","url":"http://localhost:1421/x","x":0,"y":0,"width":1,"height":1})",
       "http://localhost:1421/x is the app's own origin (http://localhost:1421) \u2014 the built-in browser loads "
       "pages nobody vetted and must never be aimed at the window it is painted over"},
      {"browser_open", R"({"label":"a b","url":"https://x","x":0,"y":0,"width":1,"height":1})",
       "browser label \"a b\" contains ' ' \u2014 only letters, digits, '-', '_' and '.' are allowed"},
      {"browser_close", R"({"label":""})", "browser label \"\" must be 1\u201364 characters long"},
      {"browser_navigate", R"({"label":"b","url":"example.com"})",
       "example.com is not a URL (relative URL without a base) \u2014 try https://example.com"},
      {"clipboard_write", "{}", "clipboard_write: missing argument text"},
      {"clipboard_write", R"({"text":"x"})", "the system clipboard is not reachable from here"},
      {"clipboard_read", "", "the system clipboard is not reachable from here"},
      {"os_build_number", "", "ok null"},
      {"sign_in_start", R"({"provider":1})", "sign_in_start: argument provider must be a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.name, c.args), c.want) << c.name << " " << c.args;

  // The drop's name header is optional; its bytes must come as the body.
  Request drop;
  drop.headers.emplace_back("X-File-Name", "a.png");
  EXPECT_EQ(dispatch("pty_drop_file", drop).error(), "expected the file's bytes as the request body");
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

namespace {

using rez::shell::testing::Loopback;
using rez::shell::testing::Reply;

using Env = rez::testing::ScopedEnv;

std::string call(std::string_view name, std::string_view args_json, const State& st = {}) {
  Request r;
  if (!args_json.empty()) r.args = *json::parse(args_json);
  auto out = dispatch(name, r, st);
  return out ? "ok " + json::write(*out) : out.error();
}

}  // namespace

TEST(IpcCommands, CapabilitiesSayHowTheWindowRuns) {
  using O = std::optional<std::string>;
  struct Case {
    O require, optional, terminals;
    Mode mode;
    bool took_over;
    std::string want_auth, want_host;
  };
  for (const Case& c : {Case{O{}, O{}, O{}, Mode::desktop, false, "true", "app"},
                        Case{O{"1"}, O{"1"}, O{"daemon"}, Mode::desktop, false, "false", "app"},
                        Case{O{"true"}, O{}, O{" App "}, Mode::attached, false, "true", "app"},
                        Case{O{}, O{"0"}, O{}, Mode::attached, false, "false", "daemon"},
                        Case{O{}, O{"no"}, O{"apps"}, Mode::desktop, true, "true", "daemon"},
                        Case{O{}, O{}, O{"APP"}, Mode::desktop, true, "true", "app"},
                        Case{O{}, O{}, O{"\xc2\xa0" "app" "\xe2\x80\x83"}, Mode::attached, false, "true", "app"},
                        Case{O{}, O{}, O{"app\xff"}, Mode::attached, false, "true", "daemon"}}) {
    Env a("REZ_REQUIRE_SIGN_IN", c.require), b("REZ_AUTH_OPTIONAL", c.optional), t("REZ_TERMINALS", c.terminals),
        r("REZ_AUTORUN", std::nullopt), p("REZ_PROJECT", std::nullopt);
    EXPECT_EQ(call("capabilities", "", State{7421, c.mode, c.took_over}),
              R"(ok {"shell":true,"filesystem":true,"zevireru":"linux","autorun":null,"project":null,"apiPort":7421,"authOptional":)" +
                  c.want_auth + R"(,"terminalHost":")" + c.want_host + "\"}");
  }
  // Read at each call, passed through as they stand; the port as the set-up settled it.
  Env r("REZ_AUTORUN", " run it "), p("REZ_PROJECT", "p1"), port("REZ_API_PORT", "9123");
  EXPECT_EQ(state_from_environment().port, 9123);
  EXPECT_TRUE(call("capabilities", "{}", state_from_environment())
                  .starts_with(R"(ok {"shell":true,"filesystem":true,"zevireru":"linux","autorun":" run it ","project":"p1","apiPort":9123,)"));
  {
    Env invalid("REZ_AUTORUN", "run\xff");
    EXPECT_TRUE(call("capabilities", "{}").find(R"("autorun":null,"project":"p1")") != std::string::npos);
  }
  Env bad("REZ_API_PORT", "70000");
  EXPECT_EQ(state_from_environment().port, 7421);
}

TEST(IpcCommands, HttpGetBase64FetchesWithCurlAndSaysWhatWentWrong) {
  Loopback server([](const std::string& line, const std::string&) {
    if (line.starts_with("GET /missing ")) return Reply{"404 Not Found", "text/html", "<p>gone</p>"};
    if (line.starts_with("GET /empty ")) return Reply{"200 OK", "text/plain", ""};
    return Reply{"302 Found", "text/plain", "moved"};
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  // The status is not looked at; redirects are not followed.
  EXPECT_EQ(call("http_get_base64", R"({"url":")" + base + R"(/missing"})"), R"(ok "PHA+Z29uZTwvcD4=")");
  EXPECT_EQ(call("http_get_base64", R"({"url":")" + base + R"(/moved"})"), R"(ok "bW92ZWQ=")");
  EXPECT_EQ(call("http_get_base64", R"({"url":")" + base + R"(/empty"})"), "empty response from " + base + "/empty");
  // The scheme is compared in lower case, and the URL reaches curl as sent.
  const std::string upper = "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/missing";
  EXPECT_EQ(call("http_get_base64", R"({"url":")" + upper + "\"}"), R"(ok "PHA+Z29uZTwvcD4=")");
  for (const std::string& bad : std::vector<std::string>{" " + base + "/x", "file:///etc/passwd", "ftp://127.0.0.1/x"})
    EXPECT_EQ(call("http_get_base64", R"({"url":")" + bad + "\"}"), "only http:// and https:// can be fetched, got: " + bad);
  EXPECT_EQ(call("http_get_base64", R"({"url":1})"), "http_get_base64: argument url must be a string");

  // A port nothing listens on: curl's own words, trimmed.
  int closed_port = 0;
  { Loopback gone([](const std::string&, const std::string&) { return Reply{}; }); closed_port = gone.port(); }
  const std::string refused = call("http_get_base64", R"({"url":"http://127.0.0.1:)" + std::to_string(closed_port) + "/\"}");
  EXPECT_TRUE(refused.starts_with("curl: (7) ")) << refused;
  EXPECT_FALSE(refused.ends_with("\n"));
  Env path("PATH", "/nonexistent");
  const std::string none = call("http_get_base64", R"({"url":")" + base + "/x\"}");
  EXPECT_TRUE(none.starts_with("curl " + base + "/x: ")) << none;
}

TEST(IpcCommands, ZuzaroLocateChecksTheRecordTheProcessAndThePortBeforeHandingTheToken) {
  rez::testing::TempDir root;
  Env agents("REZ_AGENTS_ROOT", root.path().string());
  const auto dir = root.path() / ".zuzaro";
  const std::string rec = (dir / "daemon.json").string(), tok = (dir / "token").string();
  const std::string start = ". Start it with `rez-zuzaro`.";
  auto record = [&](const std::string& text) { rez::testing::write_file(dir / "daemon.json", text); };

  EXPECT_EQ(call("zuzaro_locate", ""), "rez-zuzaro is not running: there is no " + rec + start);
  record("{nope");
  EXPECT_EQ(call("zuzaro_locate", ""), rec + " is not JSON");
  record(R"({"host":"192.168.1.5","port":80})");
  EXPECT_EQ(call("zuzaro_locate", ""),
            rec + R"( names the host "192.168.1.5", which is not a loopback address: the owner's token is not sent there)");
  for (const char* port : {"0", "65536", "\"80\"", "1.5"}) {
    record(std::string(R"({"port":)") + port + "}");
    EXPECT_EQ(call("zuzaro_locate", ""), rec + " has no usable port") << port;
  }
  record(R"({"port":80,"pid":2147483646})");
  EXPECT_EQ(call("zuzaro_locate", ""), "rez-zuzaro is not running: " + rec + " names process 2147483646, which has gone" + start);

  int closed_port = 0;
  { Loopback gone([](const std::string&, const std::string&) { return Reply{}; }); closed_port = gone.port(); }
  record(R"({"port":)" + std::to_string(closed_port) + "}");
  EXPECT_EQ(call("zuzaro_locate", ""), "rez-zuzaro is not running: nothing answers on port " + std::to_string(closed_port) +
                                           ", which " + rec + " names (a file left by a daemon that stopped)" + start);
  Loopback other([](const std::string&, const std::string&) { return Reply{"200 OK", "application/json", R"({"service":"other"})"}; });
  record(R"({"port":)" + std::to_string(other.port()) + "}");
  EXPECT_EQ(call("zuzaro_locate", ""), "rez-zuzaro is not running: something else answers on port " +
                                           std::to_string(other.port()) + ", which " + rec +
                                           " names (a file left by a daemon that stopped)" + start);

  Loopback daemon([](const std::string& line, const std::string&) {
    return line.starts_with("GET /health ") ? Reply{"200 OK", "application/json", R"({"service":"rez-zuzaro"})"} : Reply{};
  });
  const std::string port = std::to_string(daemon.port());
  record(R"({"host":"localhost","port":)" + port + R"(,"pid":)" + std::to_string(::getpid()) + "}");
  EXPECT_EQ(call("zuzaro_locate", ""), "cannot read the rez-zuzaro token at " + tok);
  rez::testing::write_file(dir / "token", " \n\t");
  EXPECT_EQ(call("zuzaro_locate", ""), tok + " does not hold a token");
  rez::testing::write_file(dir / "token", "  secret-token\n");
  EXPECT_EQ(call("zuzaro_locate", ""), R"(ok {"url":"ws://localhost:)" + port + R"(/ws","token":"secret-token"})");
}

// rez_vault as a terminal runs it: the flag grammar and the input rule on
// their own; then the built program against a real keyring on a private
// bus, beside a running service on the same vault.
#include "cli.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/testing/need.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "hosted_sign_in.hpp"

namespace kf = rez::kivd_fixture;
namespace rv = rez::rez_vault;

namespace {

TEST(RezVaultCli, FlagsAreReadLeftToRight) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // "" when it parses
  };
  const std::vector<Case> refused = {
      {{"x", "--service"}, "--service needs a value"},
      {{"--tag"}, "--tag needs a value"},
      {{"--keep"}, "--keep needs a value (local or remote)"},
      {{"--project"}, "--project needs a value"},
      {{"--whatever"}, "unknown flag '--whatever'"},
      {{"--service=x"}, "unknown flag '--service=x'"},
      {{"--help", "--service"}, "unknown flag '--help'"},
  };
  for (const auto& c : refused) {
    auto r = rv::parse_flags(c.args);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
  auto a = rv::parse_flags({"x", "--service", "--reveal", "-", "", "--tag", "a", "--tag", "--b", "--service", "gh",
                            "--off", "--", "sh", "--service"});
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->names, (std::vector<std::string>{"x", "-", ""}));
  EXPECT_EQ(a->tags, (std::vector<std::string>{"a", "--b"}));
  EXPECT_EQ(a->service, "gh");  // the later one
  EXPECT_FALSE(a->reveal);      // it was --service's value
  EXPECT_TRUE(a->off);
  EXPECT_EQ(a->command, (std::vector<std::string>{"sh", "--service"}));
  EXPECT_EQ(rv::parse_flags({"--"})->command, std::vector<std::string>{});
  EXPECT_FALSE(rv::parse_flags({"x"})->command);
}

TEST(RezVaultCli, StandardInputLosesOneLineEnding) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"abc\r\n", "abc"}, {"abc\n\n", "abc\n"}, {"abc\r", "abc\r"}, {"abc", "abc"},
      {"\n", std::nullopt}, {"", std::nullopt},  {"\r\n", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(rv::value_from_input(in), want) << "[" << in << "]";
}

TEST(RezVaultCli, TheChildsStatusIsTheTools) {
  const pid_t exits = ::fork();
  if (exits == 0) ::_exit(3);
  const pid_t killed = ::fork();
  if (killed == 0) {
    ::pause();
    ::_exit(0);
  }
  ::kill(killed, SIGTERM);
  int a = 0, b = 0;
  ASSERT_EQ(::waitpid(exits, &a, 0), exits);
  ASSERT_EQ(::waitpid(killed, &b, 0), killed);
  EXPECT_EQ(rv::child_exit_code(a), 3);
  EXPECT_EQ(rv::child_exit_code(b), 128 + SIGTERM);
}

// The built program, each run a process of its own on one keyring and one
// configuration folder, beside the service on the same vault.
TEST(RezVaultProgram, CommandsOnTheServicesVault) {
  REZ_NEED_PROGRAM("gnome-keyring-daemon", "gnome-keyring");
  REZ_NEED_PROGRAM("dbus-daemon", "dbus");
  rez::testing::TempDir t;
  kf::HostedSignIn keyring(t / "kr");
  ASSERT_TRUE(keyring.ready()) << keyring.why();
  kf::Served s({{"MACHINE_TOKEN", kf::kToken}, {"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  const std::string prefix = "env -u REZ_KEYCHAIN XDG_CONFIG_HOME='" + s.home.config().string() +
                             "' DBUS_SESSION_BUS_ADDRESS='" + keyring.bus_address() + "' REZ_LOG_DIR='" +
                             (t / "tool-logs").string() + "' '" + (rez::testing::bin_dir() / "rez_vault").string() + "' ";
  auto V = [&](const std::string& args, const std::string& input = "") {
    return rez::testing::run_shell(prefix + args, input);
  };

  auto saved = V("set CLI_TOKEN --service gitlab", "s3\r\n");
  ASSERT_EQ(saved.code, 0) << saved.err;
  ASSERT_TRUE(saved.out.starts_with("saved: v-")) << saved.out;
  EXPECT_TRUE(saved.out.ends_with(" (gitlab/CLI_TOKEN)\n")) << saved.out;
  const std::string cli_id = saved.out.substr(7, 34);
  // The service sees what the tool wrote, and opens it with the same key.
  auto listed = s.call("GET", "/api/vault");
  EXPECT_NE(listed.body.find(cli_id), std::string::npos) << listed.body;
  EXPECT_EQ(s.call("POST", "/api/vault/" + cli_id + "/reveal").body, R"({"value":"s3"})");
  auto by_service = s.call("POST", "/api/vault", R"({"name":"TOKEN","service":"github","value":"from-kivd"})");
  ASSERT_EQ(by_service.status, 200u) << by_service.body;
  const std::string gh_id = kf::str(by_service.json(), "id");
  auto gl = V("set TOKEN --service gitlab --tag ci --tag prod", "gl-value\n");
  ASSERT_EQ(gl.code, 0) << gl.err;
  const std::string gl_id = gl.out.substr(7, 34);

  struct Case {
    const char* what;
    std::string args;
    int code;
    std::string out, err;
    std::string input = "";
  };
  const std::vector<Case> cases = {
      {"reveal", "get CLI_TOKEN --reveal", 0, "s3\n", ""},
      {"the entry line", "get TOKEN --service gitlab", 0, gl_id + "  gitlab/TOKEN  global [ci,prod]\n", ""},
      {"by id whatever the service", "get " + gh_id + " --service gitlab", 0, gh_id + "  github/TOKEN  global\n", ""},
      {"two services", "get TOKEN", 1, "",
       "rez-vault: multiple vault entries named 'TOKEN' — disambiguate with --service: github/TOKEN (" + gh_id +
           "), gitlab/TOKEN (" + gl_id + ")\n"},
      {"none of that name", "get NOPE --service x", 1, "", "rez-vault: no vault entry named 'NOPE' for service 'x'\n"},
      {"an unknown flag", "list --whatever", 1, "", "rez-vault: unknown flag '--whatever'\n"},
      {"no command", "", 1, "", "rez-vault: usage: rez-vault <list|get|set|rm|run|sync|share|resolve|status> ...\n"},
      {"a word in capitals", "LIST", 1, "",
       "rez-vault: unknown command 'LIST' — try list, get, set, rm, run, sync, share, resolve, status\n"},
      {"set without a service", "set X", 1, "", "rez-vault: set needs --service\n"},
      {"a slash", "set a/b --service s", 1, "", "rez-vault: a vault service or name cannot contain '/'\n", "v\n"},
      {"a lone line feed", "set X --service s", 1, "",
       "rez-vault: no value on stdin — pipe or type the value, then EOF (Ctrl-D)\n", "\n"},
      {"a keep of neither side", "resolve nothing --keep Local", 1, "",
       "rez-vault: --keep must be 'local' or 'remote', not 'Local'\n"},
      {"masked output and the child's status", "run CLI_TOKEN -- sh -c 'echo \"x $CLI_TOKEN y $CLI_TOKEN\"; exit 3'", 3,
       "x [vault:redacted] y [vault:redacted]\n", ""},
      {"masked errors", "run CLI_TOKEN -- sh -c 'printf \"e %s\\r\\n\" \"$CLI_TOKEN\" >&2'", 0, "",
       "e [vault:redacted]\n"},
      {"killed by a signal", "run CLI_TOKEN -- sh -c 'kill -TERM $$'", 128 + SIGTERM, "", ""},
      {"nothing after --", "run CLI_TOKEN --", 1, "",
       "rez-vault: usage: rez-vault run <name...> -- <command...> (a command after -- is required)\n"},
      {"no name before --", "run -- true", 1, "", "rez-vault: run needs at least one vault entry name before --\n"},
      {"a program that is not there", "run CLI_TOKEN -- no-such-program-x", 1, "",
       "rez-vault: spawning 'no-such-program-x': No such file or directory\n"},
      {"the state line", "share CLI_TOKEN", 0, cli_id + "  gitlab/CLI_TOKEN  sync=Shared\n", ""},
      {"local again", "share CLI_TOKEN --off", 0, cli_id + "  gitlab/CLI_TOKEN  sync=Local\n", ""},
  };
  for (const auto& c : cases) {
    auto r = V(c.args, c.input);
    EXPECT_EQ(r.code, c.code) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
  }
  // The child sees exactly the named entries, nothing of the service's.
  auto env = V("run CLI_TOKEN -- sh -c 'env | grep -c -e ^TOKEN= -e ^MACHINE_TOKEN= || true'");
  EXPECT_EQ(env.out, "0\n") << env.err;

  // The tool and the service writing at once lose nothing: twenty POSTs of
  // distinct names while the tool adds ten more, one process after another.
  std::atomic<int> failed_posts{0};
  std::vector<std::thread> posts;
  for (int i = 0; i < 20; ++i)
    posts.emplace_back([&, i] {
      auto a = kf::call(s.port, "POST", "/api/vault",
                        R"({"name":"P)" + std::to_string(i) + R"(","service":"par","value":"v"})", "ui");
      if (!a || a->status != 200u) ++failed_posts;
    });
  int failed_sets = 0;
  for (int i = 0; i < 10; ++i)
    if (V("set C" + std::to_string(i) + " --service par", "v\n").code != 0) ++failed_sets;
  for (auto& th : posts) th.join();
  EXPECT_EQ(failed_posts.load(), 0);
  EXPECT_EQ(failed_sets, 0);
  auto par = V("list --service par");
  EXPECT_EQ(std::count(par.out.begin(), par.out.end(), '\n'), 30) << par.out;
  const std::string all = s.call("GET", "/api/vault").body;
  for (int i = 0; i < 20; ++i) EXPECT_NE(all.find(R"("name":"P)" + std::to_string(i) + '"'), std::string::npos) << i;
  for (int i = 0; i < 10; ++i) EXPECT_NE(all.find(R"("name":"C)" + std::to_string(i) + '"'), std::string::npos) << i;
  EXPECT_NE(all.find(cli_id), std::string::npos);
  EXPECT_TRUE(rez::json::parse(rez::testing::read_file(s.home.config() / "rez-zevireru/vault.json")).has_value());

  auto removed = V("rm CLI_TOKEN");
  EXPECT_EQ(removed.out, "removed: " + cli_id + " (gitlab/CLI_TOKEN)\n") << removed.err;
  EXPECT_EQ(s.call("GET", "/api/vault/" + cli_id).status, 404u);
  EXPECT_EQ(V("list --project nobody").out, "(no vault entries)\n");
}

}  // namespace

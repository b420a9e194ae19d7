/*
 * Drives the service's decisions against a fake host that records each command and answers from
 * plain fields, with every path of the settings inside a temporary folder. A test sets up files
 * and host fields, calls an action, status, logs or refresh, then checks the sentence, the files
 * written and the commands recorded. The host keeps its state between calls: a spawned daemon
 * answers health until it is stopped, while the unit's states change only when the test changes
 * them. Many tests build on their own earlier steps, so their order matters. The word and version
 * rules and the reading of a status document as a supervisor status are checked without a host.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>

#include "orchestration/zuzaro_service/zuzaro_service.hpp"
#include "orchestration/zuzaro_service/supervised.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace zs = rez::zuzaro_service;
namespace fs = std::filesystem;
namespace json = rez::json;

namespace {

// A host that records what it is asked and answers from its fields.
class FakeHost : public zs::ZuzaroHost {
 public:
  // Decides the exit code of `show-environment`, and through it whether the code under test takes
  // the systemd or the process path.
  bool systemd = false;
  // The default version sits exactly on the minimum, 22.19, so tests that use it also show that
  // the minimum itself is accepted.
  std::optional<zs::NodeInstall> node = zs::NodeInstall{"/home/u/n/bin/node", "22.19.0"};
  // What a probe of any port gets. Spawning sets it and stopping clears it; a test can also set it
  // alone, to stand for a daemon or a stranger that the service did not start.
  std::optional<json::Value> health;
  // The pid, the uptime and the result of `stop_child` all hang on this flag, so they cannot
  // disagree.
  bool child = false;
  std::uint64_t uptime = 0;
  // Two lines as `systemctl show` gives them: first whether the unit is enabled, then its active
  // state. Nothing in the host updates them, so a test sets them after an action that would have
  // changed them.
  std::string unit_states = "disabled\ninactive\n";
  // The `is-active` and `show` branches return before this is looked at, so the unit's state can
  // still be read while an action fails.
  int fail_code = 0;  // for every systemctl call but show-environment
  // Answers `is-active` only. It is separate from `unit_states`, so a test that needs both to
  // agree must set both.
  bool active = false;
  std::vector<std::string> calls;
  int spawned = 0;
  std::optional<zs::RunOutcome> journal;  // none: journalctl cannot start

  // The special verbs are handled first and return; whatever is left falls through to `fail_code`.
  // The verb is `args[1]`, after `--user`, hence the size checks before it is read.
  rez::Result<zs::RunOutcome> run(const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds) override {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    // Recorded before any answer is chosen, so a command that fails or cannot start is in the list
    // too.
    calls.push_back(line);
    zs::RunOutcome o;
    if (program == "systemctl" && args.size() > 1 && args[1] == "show-environment") {
      o.code = systemd ? 0 : 1;
      return o;
    }
    if (program == "journalctl") {
      if (!journal) return rez::fail("journalctl: No such file or directory");
      return *journal;
    }
    if (program == "systemctl" && args.size() > 1 && args[1] == "is-active") {
      // 3 is what `systemctl is-active` exits with for a unit that is not active.
      o.code = active ? 0 : 3;
      return o;
    }
    if (program == "systemctl" && args.size() > 1 && args[1] == "show") {
      o.code = 0;
      o.out = unit_states;
      return o;
    }
    o.code = fail_code;
    // Two lines on purpose: the reason shown to a person must be the last one, and a single line
    // could not tell last from first.
    if (fail_code) o.err = "Failed to do it.\nUnit rez-zuzaro.service not found.\n";
    return o;
  }
  std::optional<json::Value> probe_health(std::uint16_t) override { return health; }
  std::optional<zs::NodeInstall> find_node() override { return node; }
  // The daemon answers as soon as it is spawned. With a start wait of zero this is what lets a
  // start report that it answers.
  rez::Status spawn_daemon(const fs::path&, const fs::path&, const std::vector<std::pair<std::string, std::string>>&,
                           const fs::path&) override {
    ++spawned;
    child = true;
    health = json::parse(R"({"service":"rez-zuzaro","ok":true,"version":"0.9.0"})").value();
    return {};
  }
  std::optional<pid_t> child_pid() override { return child ? std::optional<pid_t>(42) : std::nullopt; }
  std::optional<std::uint64_t> child_uptime() override { return child ? std::optional(uptime) : std::nullopt; }
  // Reports whether there was a child before clearing it. The health answer goes in either case.
  bool stop_child() override {
    const bool was = child;
    child = false;
    health.reset();
    return was;
  }
  // No waiting for an answer: a daemon that is not answering at once is reported as not answering
  // yet, and the tests stay fast.
  std::chrono::milliseconds start_wait() const override { return std::chrono::milliseconds(0); }
  // Counts instead of sleeping, so a 12 s wait takes no time and its number of looks can be
  // checked.
  void sleep(std::chrono::milliseconds) override { ++sleeps; }
  // Only records the port and token and gives the set answer. It removes neither the lock file nor
  // the child, so what happens after the request is left to the code under test.
  bool post_shutdown(std::uint16_t port, const std::string& token) override {
    shutdowns.push_back(std::to_string(port) + " " + token);
    return accept_shutdown;
  }
  int sleeps = 0;
  bool accept_shutdown = true;
  std::vector<std::string> shutdowns;
};

// GoogleTest builds a new fixture for each test, so the folder, the host's state and the settings
// start afresh every time.
class ZuzaroService : public ::testing::Test {
 protected:
  rez::testing::TempDir dir;
  FakeHost host;
  zs::ZuzaroSettings s;
  // The system unit folders are moved into the temporary folder too; otherwise a unit installed on
  // the machine running the tests could change the status.
  void SetUp() override {
    s.home = dir / "home";
    s.agents_root = s.home / "Agents";
    s.tools_dir = s.home / ".local/share/rez-platform/tools";
    s.zavava_dir = dir / "root/.rez/zavava";
    s.zuzaro_port = 7499;
    s.api_port = 7421;
    s.system_unit_dirs = {dir / "etc/systemd/user", dir / "usr/lib/systemd/user"};
  }
  // Passing false leaves out the unit's program, which gives the incomplete installation. Files
  // already written stay: nothing here takes tools away again.
  void install_tools(bool program = true) {
    rez::testing::write_file(zs::daemon_script(s), "// daemon\n");
    if (program) rez::testing::write_file(zs::unit_program(s), "#!/bin/sh\n");
  }
  json::Value st() { return zs::status(s, host); }
};

// A daemon the service started is asked first with its token, then its
// child is ended; a short token is never sent.
TEST_F(ZuzaroService, StopAsksWithTheTokenThenEndsTheChild) {
  const fs::path folder = s.agents_root / ".zuzaro";
  const std::string token(32, 't');
  // `asked` counts the shutdown requests and `stopped` is the expected result, true if either the
  // request was accepted or a child was ended. The second case has no child and still counts as
  // stopped; the last has its request refused and no child, so it does not. The waiting case makes
  // 120 sleeps in 12 s, one every 100 ms.
  struct Case {
    std::string token_file;
    bool lock, child, accept;
    std::size_t asked;
    int sleeps;
    bool stopped;
  } cases[] = {
      {"  " + token + "\n", false, true, true, 1, 0, true},
      {token, true, false, true, 1, 120, true},  // the lock stays: 12 s of looks, then on
      {std::string(31, 't'), false, true, true, 0, 0, true},
      {std::string(31, 't'), false, false, true, 0, 0, false},
      {token, false, false, false, 1, 0, false},
  };
  for (const auto& c : cases) {
    // The cases share one folder and one host, so files, flags and counters are all set again
    // here; a lock left from the second case would make a later one wait.
    rez::testing::write_file(folder / "token", c.token_file);
    std::error_code ec;
    fs::remove(folder / "lock", ec);
    if (c.lock) rez::testing::write_file(folder / "lock", "1");
    host.child = c.child;
    host.accept_shutdown = c.accept;
    host.sleeps = 0;
    host.shutdowns.clear();
    EXPECT_EQ(zs::stop_daemon(s, host), c.stopped) << c.token_file;
    ASSERT_EQ(host.shutdowns.size(), c.asked) << c.token_file;
    // Compared with the bare token: the first case has spaces and a newline around it in the file,
    // and they must not be sent.
    if (c.asked) EXPECT_EQ(host.shutdowns[0], "7499 " + token);
    EXPECT_EQ(host.sleeps, c.sleeps);
    EXPECT_FALSE(host.child) << "the child is ended in every case";
  }
}

// Gives a string member without its quotes and anything else as JSON text, so one comparison
// serves both; an absent key reads as a JSON null instead of crashing the test.
std::string str_of(const json::Value& v, std::string_view k) {
  const json::Value* x = v.as_object().find(k);
  return x && x->get_string() ? *x->get_string() : json::write(x ? *x : json::Value());
}

TEST(ZuzaroWords, UnitNamesEscapesVersionsAndActions) {
  // The suffix is added only when it is missing, and "service" alone is a name and not a suffix.
  // 100 characters is the longest name accepted; the null expectation means that only acceptance
  // is checked.
  const std::pair<std::optional<std::string>, const char*> units[] = {
      {std::nullopt, "rez-zuzaro.service"}, {"  ", "rez-zuzaro.service"}, {"agents", "agents.service"},
      {"agents.service", "agents.service"}, {"service", "service.service"}, {std::string(100, 'a'), nullptr},
  };
  for (const auto& [in, want] : units) {
    auto r = zs::unit_name(in);
    ASSERT_TRUE(r);
    if (want) EXPECT_EQ(*r, want);
  }
  // In turn: nothing before the suffix, a leading dash that a command would read as an option, a
  // space, and a letter outside ASCII.
  for (const char* bad : {".service", "-x", "a b", "é"}) {
    auto r = zs::unit_name(std::string(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message,
              "REZ_ZUZARO_UNIT \"" + std::string(bad) + "\" is not a unit name (letters, digits, - _ . only)");
  }
  EXPECT_FALSE(zs::unit_name(std::string(101, 'a')));
  // Quote and backslash get a backslash, while the percent sign is doubled because systemd reads a
  // single one as the start of a specifier.
  EXPECT_EQ(*zs::escape_unit_value(R"(a"b%c\d)"), R"(a\"b%%c\\d)");
  EXPECT_EQ(zs::escape_unit_value("a\tb").error().message, "a value for the unit has a control character in it");
  // These two bytes are U+0085 in UTF-8, a control character above the ASCII range, so a check of
  // single bytes below 0x20 would not be enough.
  EXPECT_FALSE(zs::escape_unit_value("a\xc2\x85"));
  // Spaces around, a missing "v" and a suffix after the patch number are accepted. The parts
  // compare as numbers from the left: 100 is above 22, though as text it would sort below.
  for (const char* ok : {"v22.19.0", "22.19.0", "v22.19.0-nightly", " v23.0.1 ", "v100.0.0"})
    EXPECT_TRUE(zs::is_recent_enough(ok)) << ok;
  // 22.18.9 falls short on the minor number whatever its patch, and 21.99.0 on the major. Two
  // parts are not a version, and a number too large for 64 bits is refused instead of wrapping
  // round to something else.
  for (const char* old : {"v22.18.9", "v21.99.0", "v22.19", "", "v99999999999999999999999.0.0"})
    EXPECT_FALSE(zs::is_recent_enough(old)) << old;
  EXPECT_EQ(zs::parse_action("install-tools"), zs::Action::InstallTools);
  // Words must match exactly: no change of case, no trimming, and a hyphen is not an underscore.
  for (const char* w : {"Start", " stop", "install_tools", ""}) EXPECT_FALSE(zs::parse_action(w)) << w;
}

TEST_F(ZuzaroService, NodeInstallationsInAFolder) {
  rez::testing::write_file(dir / "nvm/v22.19.0/bin/node", "");
  rez::testing::write_file(dir / "nvm/v24.1.0/installation/bin/node", "");
  // A folder called `node` in the usual place must not pass for the program, so the search has to
  // go on to `installation/bin/node`.
  fs::create_directories(dir / "nvm/v24.1.0/bin/node");
  fs::create_directories(dir / "nvm/lts/bin");
  auto found = zs::installations_in(dir / "nvm");
  // Folders are listed in no fixed order, so the result is keyed by version before it is compared.
  std::map<std::string, std::string> by_version;
  for (const auto& i : found) by_version[i.version] = i.path.lexically_relative(dir.path()).string();
  EXPECT_EQ(by_version, (std::map<std::string, std::string>{{"22.19.0", "nvm/v22.19.0/bin/node"},
                                                            {"24.1.0", "nvm/v24.1.0/installation/bin/node"}}));
  // A folder that does not exist means no installations, not an error, so a version manager that
  // is absent needs no check first.
  EXPECT_TRUE(zs::installations_in(dir / "none").empty());
}

TEST_F(ZuzaroService, StatusNextStepsAndProblems) {
  // Nothing installed, no systemd: only the process-mode sentence.
  auto v = st();
  EXPECT_EQ(str_of(v, "mode"), "process");
  EXPECT_EQ(str_of(v, "next"), "installTools");
  EXPECT_EQ(json::write(*v.as_object().find("problems")),
            R"(["This computer has no systemd user session: Rez starts the daemon when you press Start, and it runs while Rez does."])");
  // The script alone: incomplete tools.
  install_tools(false);
  v = st();
  EXPECT_EQ(str_of(v, "next"), "installTools");
  EXPECT_NE(json::write(*v.as_object().find("problems"))
                .find("The agent tools are incomplete: ~/.local/bin/rez-zuzaro is missing. Install the tools again."),
            std::string::npos);
  install_tools();
  // The tools are complete now, so the next step moves on to the node, which at 20.11.1 is below
  // the minimum.
  host.node = zs::NodeInstall{"/opt/node/bin/node", "20.11.1"};
  v = st();
  EXPECT_EQ(str_of(v, "next"), "fixNode");
  EXPECT_NE(json::write(v).find("The newest node found (/opt/node/bin/node) is 20.11.1"), std::string::npos);
  host.node = zs::NodeInstall{"/opt/node/bin/node", "22.19.0"};
  // Something answers the port but does not name itself rez-zuzaro. It does not count as the
  // daemon, so the next step stays "start" and the first problem names the port.
  host.health = json::parse(R"({"service":"other"})").value();
  v = st();
  EXPECT_EQ(str_of(v, "next"), "start");
  EXPECT_EQ(*v.as_object().find("problems")->as_array()[0].get_string(),
            "Something else answers on 127.0.0.1:7499: it is not rez-zuzaro. Free the port or set REZ_ZUZARO_PORT.");
  // The stranger's answer has to go before the uptime cases, which are about a child that is
  // running and does not answer.
  host.health.reset();
  host.child = true;
  // A silent child is given time at first: at 5 s it is still starting, at 20 s the advice turns
  // to a restart.
  host.uptime = 5;
  EXPECT_EQ(str_of(st(), "next"), "starting");
  host.uptime = 20;
  EXPECT_EQ(str_of(st(), "next"), "restart");
  host.systemd = true;
  // Without a child and with a session but no unit, installing comes next, and the process-mode
  // sentence no longer belongs among the problems.
  host.child = false;
  EXPECT_EQ(str_of(st(), "next"), "install");
  EXPECT_EQ(st().as_object().find("problems")->as_array().size(), 0u);
  // Placed in the second of the two system folders, with the user's folder empty, so the search
  // must go through all of them. It has no managed header and is therefore reported as not Rez's
  // own.
  rez::testing::write_file(s.system_unit_dirs[1] / s.unit, "[Unit]\n");
  v = st();
  EXPECT_EQ(json::write(*v.as_object().find("unitFile")),
            R"({"present":true,"path":")" + (s.system_unit_dirs[1] / s.unit).string() +
                R"(","scope":"system","managedByRez":false})");
}

TEST_F(ZuzaroService, UnitTextAndAPersonsUnit) {
  install_tools();
  host.systemd = true;
  s.agents_root_text = R"(/a\b"c%d)";
  auto done = zs::run_action(s, host, zs::Action::Install, false);
  ASSERT_TRUE(done) << done.error().message;
  const fs::path unit = zs::user_unit_path(s);
  EXPECT_EQ(done->message, "Wrote " + unit.string() + ".");
  const auto lines = rez::testing::read_lines(unit);
  ASSERT_GT(lines.size(), 18u);
  EXPECT_TRUE(lines[2].starts_with("# Managed by Rez Zevireru (the Agent section's Start button)"));
  // The folder of the chosen node comes first, so that it wins over another node in the fixed
  // folders behind it.
  EXPECT_EQ(lines[12], "Environment=\"PATH=/home/u/n/bin:%h/.local/bin:%h/.cargo/bin:%h/.bun/bin:%h/.local/share/"
                       "pnpm:/usr/local/bin:/usr/bin\"");
  EXPECT_EQ(lines[13], R"(Environment="REZ_AGENTS_ROOT=/a\\b\"c%%d")");
  EXPECT_EQ(lines[14], "Environment=\"REZ_API=http://127.0.0.1:7421/api\"");
  EXPECT_EQ(lines[15], "Environment=\"REZ_ZUZARO_PORT=7499\"");
  // Written because the settings name a port; here it is 7499, apart from the API's 7421 one line
  // above.
  EXPECT_EQ(lines[16], "Environment=\"DOZ_IRODAZ_DIR=" + s.zavava_dir.string() + "\"");
  EXPECT_EQ(lines.back(), "WantedBy=default.target");
  EXPECT_NE(std::find(host.calls.begin(), host.calls.end(), "systemctl --user daemon-reload"), host.calls.end());
  // A unit the person wrote is left alone unless replacing it was asked.
  rez::testing::write_file(unit, "[Unit]\nDescription=mine\n");
  auto refused = zs::run_action(s, host, zs::Action::Install, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 409);
  EXPECT_EQ(refused.error().message,
            "rez-zuzaro.service already exists at " + unit.string() +
                " and Rez did not write it, so it is left alone. Press Start to use it, or ask to replace it.");
  EXPECT_EQ(rez::testing::read_file(unit), "[Unit]\nDescription=mine\n");
  // The same request with `overwrite` set replaces the person's unit. The header is back
  // afterwards, so the install below needs no overwrite.
  ASSERT_TRUE(zs::run_action(s, host, zs::Action::Install, true));
  EXPECT_NE(rez::testing::read_file(unit).find("# Managed by Rez Zevireru"), std::string::npos);
  // Node in a fixed folder is not named first.
  host.node = zs::NodeInstall{"/usr/bin/node", "24.0.0"};
  ASSERT_TRUE(zs::run_action(s, host, zs::Action::Install, false));
  EXPECT_TRUE(rez::testing::read_lines(unit)[12].starts_with("Environment=\"PATH=%h/.local/bin:"));
}

TEST_F(ZuzaroService, ActionsRefuseWithTheirSentences) {
  struct Case {
    zs::Action a;
    bool tools, systemd;
    int status;
    const char* sentence;
  };
  // Cases without tools must stay at the top: the loop adds tools but cannot remove them, so a
  // later case would find them installed. A step the machine cannot do as it stands is a 400; one
  // that clashes with the daemon's or the unit's present state is a 409.
  const Case cases[] = {
      {zs::Action::Start, false, false, 400,
       "The agent tools are not installed, so there is nothing to start. Install them first."},
      {zs::Action::Install, false, true, 400,
       "The agent tools are not installed, so there is nothing to install a service for. Install them first."},
      {zs::Action::Install, true, false, 400,
       "This computer has no systemd user session, so there is no unit to install: Start runs the daemon as a child "
       "of REZ."},
      {zs::Action::Stop, true, false, 409,
       "REZ did not start this daemon, so it cannot stop it. Stop it where you started it."},
      {zs::Action::Stop, true, true, 409,
       "There is no service to stop. If you started rez-zuzaro yourself, stop it where you started it."},
      {zs::Action::Enable, true, false, 400,
       "This computer has no systemd user session, so the daemon cannot start by itself: it only runs while REZ "
       "does."},
      {zs::Action::Disable, true, true, 409, "There is no service yet. Press Start (or Install) first."},
  };
  for (const auto& c : cases) {
    if (c.tools) install_tools();
    host.systemd = c.systemd;
    auto r = zs::run_action(s, host, c.a, false);
    ASSERT_FALSE(r) << c.sentence;
    EXPECT_EQ(r.error().status, c.status) << c.sentence;
    EXPECT_EQ(r.error().message, c.sentence);
  }
  // The last case left the tools in place and the session on, so a start now gets as far as
  // looking for a node.
  host.node.reset();
  auto r = zs::run_action(s, host, zs::Action::Start, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("No node was found.")) << r.error().message;
  // Installing the tools is not done by the service: the action answers with the command to run in
  // a terminal.
  auto tools = zs::run_action(s, host, zs::Action::InstallTools, false);
  EXPECT_TRUE(tools.error().message.starts_with("The agent tools come with the setup script. In a terminal run: "));
}

TEST_F(ZuzaroService, ProcessStartStopAndSystemdStop) {
  install_tools();
  // Spawning makes the fake answer at once, so the started sentence and the next step "none" both
  // come from this one call.
  auto started = zs::run_action(s, host, zs::Action::Start, false);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->message, "Started; it answers on 127.0.0.1:7499.");
  EXPECT_EQ(str_of(started->state, "next"), "none");
  auto again = zs::run_action(s, host, zs::Action::Start, false);
  EXPECT_EQ(again.error().message, "The daemon is already running.");
  EXPECT_EQ(zs::run_action(s, host, zs::Action::Stop, false)->message, "Stopped.");
  // The stop before it ended the child, so there is nothing left that the service may stop.
  EXPECT_FALSE(zs::run_action(s, host, zs::Action::Stop, false));

  host.systemd = true;
  // Needed for the stop below: without a unit file in place, stopping in systemd mode is refused.
  // The states are then set by hand, as if the unit had been enabled and started.
  ASSERT_TRUE(zs::run_action(s, host, zs::Action::Install, false));
  host.unit_states = "enabled\nactive\n";
  // The second sentence depends on the unit being enabled: stopping does not disable it, so it
  // comes back at the next sign-in.
  EXPECT_EQ(zs::run_action(s, host, zs::Action::Stop, false)->message,
            "Stopped. It starts again when you sign in; turn that off if you do not want it.");
  // The error is put together from the verb and the last line of what systemctl wrote, so "Failed
  // to do it." does not appear.
  host.fail_code = 1;
  auto failed = zs::run_action(s, host, zs::Action::Enable, false);
  EXPECT_EQ(failed.error().status, 500);
  EXPECT_EQ(failed.error().message, "systemctl enable: Unit rez-zuzaro.service not found.");
}

TEST_F(ZuzaroService, SystemdStartWritesTheUnitOnceAndEnablesIt) {
  install_tools();
  host.systemd = true;
  // No health is set, so the start goes through while nothing answers. That is still a success
  // with a hint in its message: systemd took the unit and the daemon may only be slow.
  auto first = zs::run_action(s, host, zs::Action::Start, false);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->message, "Wrote " + zs::user_unit_path(s).string() +
                                ". Started, but it does not answer yet. Show the logs if it stays that way.");
  // Clears an earlier failure of the unit, which could otherwise make systemd refuse to start it
  // because of its start limit.
  EXPECT_NE(std::find(host.calls.begin(), host.calls.end(), "systemctl --user reset-failed rez-zuzaro.service"),
            host.calls.end());
  // One command both starts the unit and has it start at later sign-ins, so a start in systemd
  // mode also enables the unit.
  EXPECT_NE(std::find(host.calls.begin(), host.calls.end(), "systemctl --user enable --now rez-zuzaro.service"),
            host.calls.end());
  // The unit is there: nothing written, the started sentence alone.
  host.health = rez::json::parse(R"({"service":"rez-zuzaro","ok":true})").value();
  auto again = zs::run_action(s, host, zs::Action::Start, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->message, "Started; it answers on 127.0.0.1:7499.");
  // The failed state is what turns a missing answer into an error; with "active" in its place the
  // daemon would only be reported as not answering yet.
  host.unit_states = "enabled\nfailed\n";
  host.health.reset();
  auto failed = zs::run_action(s, host, zs::Action::Restart, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "Restarted, but the service failed right away. Show the logs to see why (a Node that is too old, or the "
            "port 7499 taken).");
}

TEST_F(ZuzaroService, TheDaemonsEnvironmentIsItsWhole) {
  const auto env = zs::daemon_env(s, fs::path("/opt/node/bin"));
  std::vector<std::string> names;
  for (const auto& [k, v] : env) names.push_back(k);
  // Checks the first seven names in order and leaves open whether others follow.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 7),
            (std::vector<std::string>{"HOME", "PATH", "REZ_AGENTS_ROOT", "REZ_API", "REZ_API_TOKEN", "REZ_ZUZARO_PORT",
                                      "DOZ_IRODAZ_DIR"}));
  // The home is written out here, where the unit has `%h`: this environment goes straight to a
  // process, and nothing would expand the specifier.
  EXPECT_TRUE(env[1].second.starts_with("/opt/node/bin:" + (s.home / ".local/bin").string() + ":"));
  // Runs over the entire list, so the machine's token is not handed to the daemon under its own
  // name even among the entries after the seventh.
  for (const auto& [k, v] : env) EXPECT_NE(k, "MACHINE_TOKEN");
}

TEST_F(ZuzaroService, LogsFromTheJournalElseTheFile) {
  // With neither a journal nor a log file the answer is still a document: no lines, and the reason
  // journalctl could not start as its note.
  auto none = zs::logs(s, host, 0);
  EXPECT_EQ(rez::json::write(none), R"({"source":"journal","lines":[],"note":"journalctl: No such file or directory"})");
  EXPECT_NE(host.calls.back().find("-n 1 --no-pager -o short-iso"), std::string::npos);
  (void)zs::logs(s, host, 1000);
  // The number asked for is kept between 1 and 500: 0 became 1 above, and 1000 is cut to 500 here.
  EXPECT_NE(host.calls.back().find("-n 500 "), std::string::npos);
  // journalctl succeeds, but its only line says that there is nothing. It must not be shown as a
  // log line, so the file is read instead.
  host.journal = zs::RunOutcome{0, "-- No entries --\n", ""};
  rez::testing::write_file(zs::started_log_path(s), "a\nb\nc\n");
  EXPECT_EQ(rez::json::write(zs::logs(s, host, 20)), R"({"source":"file","lines":["a","b","c"],"note":null})");
  // The log file is still there, so this shows that a journal with entries wins over it.
  host.journal = zs::RunOutcome{0, "2026-01-01T00:00:00+0000 up\n", ""};
  EXPECT_EQ(rez::json::write(zs::logs(s, host, 20)),
            R"({"source":"journal","lines":["2026-01-01T00:00:00+0000 up"],"note":null})");
}

TEST_F(ZuzaroService, RefreshOfTheGraphFolderLine) {
  using K = zs::RefreshOutcome::Kind;
  const fs::path unit = zs::user_unit_path(s);
  // No unit has been written yet. That is the normal case in process mode, so it is neither a note
  // nor an error.
  EXPECT_EQ(zs::refresh_zavava_dir(s, host).kind, K::NothingToDo);
  rez::testing::write_file(unit, "[Unit]\n[Service]\n");
  auto person = zs::refresh_zavava_dir(s, host);
  EXPECT_EQ(person.kind, K::Note);
  EXPECT_EQ(person.text, unit.string() + " is not a unit Rez wrote (no \"# Managed by Rez Zevireru\" line), so it is left alone");
  const std::string w = "Environment=\"DOZ_IRODAZ_DIR=" + s.zavava_dir.string() + "\"";
  // Two old lines, the second indented. The new line takes the place of the first, the other is
  // dropped, and the lines around them keep their order.
  rez::testing::write_file(unit, "# Managed by Rez Zevireru\n[Service]\nEnvironment=\"DOZ_IRODAZ_DIR=/old\"\n"
                                 "  Environment=\"DOZ_IRODAZ_DIR=/older\"\nEnvironment=\"REZ_API=x\"\nType=simple\n");
  host.calls.clear();
  auto r = zs::refresh_zavava_dir(s, host);
  EXPECT_EQ(r.kind, K::Refreshed);
  // `active` is false, so the unit is reloaded but not started: a refresh must not bring up a
  // daemon that the person has stopped.
  EXPECT_FALSE(r.restarted);
  EXPECT_EQ(rez::testing::read_file(unit),
            "# Managed by Rez Zevireru\n[Service]\n" + w + "\nEnvironment=\"REZ_API=x\"\nType=simple\n");
  // Reload and restart are done, so nothing is owed; a marker left behind would make the next
  // refresh do them again.
  EXPECT_FALSE(fs::exists(zs::refresh_marker_path(s)));
  // Right already, nothing owed: up to date, nothing written or restarted.
  host.calls.clear();
  EXPECT_EQ(zs::refresh_zavava_dir(s, host).kind, K::UpToDate);
  EXPECT_EQ(std::count_if(host.calls.begin(), host.calls.end(),
                          [](const std::string& c) { return c.find("restart") != std::string::npos; }),
            0);
  // A marker left by an interrupted refresh makes it reload again.
  rez::testing::write_file(zs::refresh_marker_path(s), "x");
  // The unit's line is already right, so only the marker tells that systemd may still hold the old
  // text. The refresh does the owed steps and, with the unit active, restarts it.
  host.active = true;
  auto owed = zs::refresh_zavava_dir(s, host);
  EXPECT_EQ(owed.kind, K::Refreshed);
  EXPECT_TRUE(owed.restarted);
  EXPECT_FALSE(fs::exists(zs::refresh_marker_path(s)));
  // Managed by its header but without a place for the line. The refresh reports this and leaves
  // the text as it was instead of adding a section.
  rez::testing::write_file(unit, "# Managed by Rez Zevireru\n[Unit]\n");
  auto none = zs::refresh_zavava_dir(s, host);
  EXPECT_EQ(none.kind, K::Note);
  EXPECT_EQ(none.text, unit.string() + " has no [Service] section to put DOZ_IRODAZ_DIR in; left alone");
  EXPECT_EQ(rez::testing::read_file(unit), "# Managed by Rez Zevireru\n[Unit]\n");
}

}  // namespace

namespace {

TEST(ZuzaroSupervised, TheStatusDocumentReadAsAStatus) {
  using rez::supervisor::Keeper;
  // The third document both answers and has failed: the failure wins, so `up` is false. The last
  // is not an object at all and reads like an empty one: not installed, and kept by this service,
  // as in process mode.
  struct Case {
    const char* doc;
    const char* message;
    bool up;
    Keeper keeper;
  } cases[] = {
      {R"({"tools":{"installed":true},"answering":true,"active":"active","port":7422,"mode":"process"})",
       "Answering on 127.0.0.1:7422.", true, Keeper::ThisService},
      {R"({"tools":{"installed":true},"answering":false,"mode":"systemd"})", "Not running.", false, Keeper::Systemd},
      {R"({"tools":{"installed":true},"answering":true,"active":"failed","mode":"systemd"})", "It failed.", false,
       Keeper::Systemd},
      {R"({"tools":{"installed":false},"answering":false,"mode":"process"})", "Not installed.", false,
       Keeper::ThisService},
      {R"("nothing")", "Not installed.", false, Keeper::ThisService},
  };
  for (const auto& c : cases) {
    const auto s = rez::zuzaro_service::supervised_status(*rez::json::parse(c.doc));
    EXPECT_EQ(s.message, c.message) << c.doc;
    EXPECT_EQ(s.up, c.up) << c.doc;
    // Both flags hold for every document, even the unreadable one, so they do not depend on what
    // it says.
    EXPECT_TRUE(s.own && s.this_folder) << c.doc;
    EXPECT_EQ(s.keeper, c.keeper) << c.doc;
  }
}

}  // namespace

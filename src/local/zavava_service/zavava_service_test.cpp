// The managed code-graph service: folder comparison, its places, the unit
// text, the install and its staleness, the status record and the actions
// (against a host that records what it was asked), and the keep-up on the
// real machine with the build's doz_irodaz as the installer's copy.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "local/zavava_service/zavava_service.hpp"

namespace zs = rez::zavava_service;
namespace fs = std::filesystem;
using rez::json::Value;

namespace {

// The process's variables as the test sets them.
class Vars {
 public:
  // Public so that a test can change it midway: the lookup reads this map at each question, and a
  // new value counts from the next one.
  std::map<std::string, std::string> vars;
  Vars() {
    // The lambda holds this object's address, so a Vars must stay where it was built. lookup_ is
    // declared after vars and is therefore destroyed first, before the map the lambda reads.
    lookup_.emplace([this](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    });
  }

 private:
  std::optional<rez::env::ScopedLookup> lookup_;
};

// A text that does not parse fails the test, but the test goes on with a null value instead of
// stopping.
Value parse_zavava_service(const std::string& text) {
  auto v = rez::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// A missing key reads as null, so lookups can be chained. It also means that a check for null
// cannot tell a null member from a missing one. The result refers into v, so v has to live as long
// as it is used.
const Value& at(const Value& v, const char* key) {
  static const Value none;
  const auto* m = v.find(key);
  return m ? *m : none;
}

// A host that answers from what the test gives it and logs each call.
class RecordingHost : public zs::ZavavaHost {
 public:
  // The calls in the order they came, each as one line: the systemctl command as typed, or a word
  // such as "spawn" or "terminate" followed by its values. Tests clear it when an earlier call
  // would disturb a later expectation.
  std::vector<std::string> calls;
  std::optional<Value> answer;               // every health question's answer
  bool systemd = false;                      // show-environment succeeds
  std::string show = "disabled\ninactive\n";  // systemctl show's output
  std::optional<std::string> spawn_error;
  // What is_alive answers for any pid. False makes a process look gone as soon as it is asked
  // about.
  bool stays_alive = false;
  bool down_after_stop = false;  // the service stops answering once told to stop
  pid_t spawned = 4242;
  std::map<std::string, int> failing;  // systemctl verb -> exit status

  // The verb is args[1], because args[0] is --user. The two queries get their prepared answers;
  // any other verb succeeds unless failing names it.
  rez::Result<zs::RunOutcome> run(const std::string& program, const std::vector<std::string>& args) override {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    calls.push_back(line);
    zs::RunOutcome o;
    // A refusal is an exit status of 1, not an error result: systemctl ran, but there is no
    // session.
    if (args.size() > 1 && args[1] == "show-environment") {
      o.code = systemd ? 0 : 1;
      return o;
    }
    if (args.size() > 1 && args[1] == "show") {
      o.code = 0;
      o.out = show;
      return o;
    }
    // Looked up only after count() has found it, so asking does not add an entry to the map.
    o.code = args.size() > 1 && failing.count(args[1]) ? failing[args[1]] : 0;
    if (o.code != 0) o.err = "Unit doz-irodaz.service not found.\n";
    return o;
  }
  // The same answer for any port, so a test sees from the logged line which port was asked.
  std::optional<Value> health(std::uint16_t port) override {
    calls.push_back("health " + std::to_string(port));
    return answer;
  }
  // Logged before the error is returned, so an attempt that fails is visible too. Only the log's
  // file name goes into the line, which keeps the expectations free of the folder.
  rez::Result<pid_t> spawn_detached(const fs::path& program, const std::vector<std::string>& args,
                                    const std::vector<std::pair<std::string, std::string>>& env,
                                    const fs::path& log) override {
    std::string line = "spawn " + program.string();
    for (const auto& a : args) line += " " + a;
    calls.push_back(line + " > " + log.filename().string());
    last_env = env;
    if (spawn_error) return rez::fail(*spawn_error);
    return spawned;
  }
  rez::Status terminate(pid_t pid) override {
    calls.push_back("terminate " + std::to_string(pid));
    // Dropping the answer makes the next health question come back empty, as after a real end.
    // Without the flag the service seems to answer even after it was stopped.
    if (down_after_stop) answer.reset();
    return {};
  }
  rez::Status request_shutdown(std::uint16_t port, const std::string& token) override {
    calls.push_back("shutdown " + std::to_string(port) + " " + token);
    if (down_after_stop) answer.reset();
    return {};
  }
  bool is_alive(pid_t) override { return stays_alive; }
  // No time to wait: a start is followed by one health question, and without an answer the message
  // says that the daemon does not answer yet.
  std::chrono::milliseconds start_wait() const override { return std::chrono::milliseconds(0); }
  void sleep(std::chrono::milliseconds) override {}
  std::vector<std::pair<std::string, std::string>> last_env;
  // Compares the beginning of each line, so "spawn " matches a start with any arguments. The
  // search covers the calls since the last clear.
  bool asked(std::string_view prefix) const {
    for (const auto& c : calls)
      if (c.starts_with(prefix)) return true;
    return false;
  }
};

// Places in a temporary home, for a projects folder inside it.
struct Places {
  // Declared before p, so the folder outlives the paths that point into it.
  rez::testing::TempDir dir;
  zs::ZavavaPaths p;
  // Fills in what zavava_paths would take from the environment. The system unit folders are
  // replaced too, so a unit on the real machine cannot change a result. Of these places only the
  // projects folder is created; there is no carried copy and no port override until a test sets
  // one.
  Places() {
    p.root = dir.path() / "projects";
    p.home = dir.path() / "home";
    p.user_unit_dir = p.home / ".config/systemd/user";
    p.system_unit_dirs = {dir.path() / "etc-user", dir.path() / "lib-user"};
    p.installed = p.home / ".local/bin/doz-irodaz";
    p.install_record = p.home / ".local/share/rez-zevireru/zavava-installed.json";
    fs::create_directories(p.root);
  }
  // Makes the file executable as well, as an installed program is.
  void write_program(const fs::path& at, const std::string& bytes) const {
    fs::create_directories(at.parent_path());
    rez::testing::write_file(at, bytes);
    fs::permissions(at, fs::perms::owner_all);
  }
};

// Builds a /health answer. Without a root the member is left out, and a pid of 0 means no pid
// member, so the answer cannot disagree with a pid file.
Value health_of(const std::string& service, bool ok, const std::optional<std::string>& root, long pid = 0) {
  rez::json::Object o;
  o.push_back("service", service);
  o.push_back("ok", ok);
  if (root) o.push_back("root", *root);
  if (pid) o.push_back("pid", pid);
  return Value(std::move(o));
}

}  // namespace

TEST(ZavavaServiceSameRoot, SeparatorsThenTheFoldersThemselves) {
  rez::testing::TempDir t;
  fs::create_directories(t.path() / "r/sub");
  // Gives one folder two names, which only the comparison of resolved paths can match.
  fs::create_symlink(t.path() / "r", t.path() / "link");
  const std::string r = (t.path() / "r").string();
  // Each step of same_root has a case that passes there. The texts with /missing show the limits:
  // identical text is equal though nothing exists, but a trailing slash needs the file system to
  // be seen through, and a folder that does not exist cannot be resolved. The last case turns the
  // final r of the path into R, which is another name.
  struct Case {
    std::string a, b;
    bool windows, same;
  } cases[] = {
      {r, r, false, true},
      {"C:\\Projects\\x", "C:/Projects/x", true, true},
      {"C:\\Projects\\x", "C:/Projects/x", false, true},  // every "/" turned into "\"
      {r + "/", r, false, true},                           // the same existing folder
      {r + "/sub/..", r, false, true},
      {(t.path() / "link").string(), r, false, true},     // a link resolves to its folder
      {r, (t.path() / "r/sub").string(), false, false},
      {r + "/missing/..", r + "/missing/..", false, true}, // the same text
      {r + "/missing", r + "/missing/", false, false},     // neither resolves
      {r, r.substr(0, r.size() - 1) + "R", false, false},  // case counts
  };
  for (const auto& c : cases) EXPECT_EQ(zs::same_root(c.a, c.b, c.windows), c.same) << c.a << " | " << c.b;
}

TEST(ZavavaServicePaths, HomeDataHomeTheInstallersCopyAndThePort) {
  rez::testing::TempDir t;
  Vars v;
  // Only HOME is set, so the config and data places have to come from their defaults below it.
  v.vars["HOME"] = (t.path() / "h").string();
  auto p = zs::zavava_paths(t.path() / "r");
  EXPECT_EQ(p.installed, t.path() / "h/.local/bin/doz-irodaz");
  EXPECT_EQ(p.install_record, t.path() / "h/.local/share/rez-zevireru/zavava-installed.json");
  EXPECT_EQ(p.user_unit_dir, t.path() / "h/.config/systemd/user");
  EXPECT_EQ(p.unit_name, "doz-irodaz.service");
  EXPECT_FALSE(p.bundled) << "the test program has no doz-irodaz beside it";
  // Neither a variable nor a port file exists yet, so this is the default.
  EXPECT_EQ(p.port(), 7481);

  v.vars["XDG_CONFIG_HOME"] = (t.path() / "cfg").string();
  v.vars["XDG_DATA_HOME"] = (t.path() / "data").string();
  rez::testing::write_file(t.path() / "data/rez-zevireru/tools/bin/doz-irodaz", "x");
  // The paths are taken from the variables when they are built, so they are built again after each
  // change.
  p = zs::zavava_paths(t.path() / "r");
  EXPECT_EQ(p.user_unit_dir, t.path() / "cfg/systemd/user");
  EXPECT_EQ(p.install_record, t.path() / "data/rez-zevireru/zavava-installed.json");
  EXPECT_EQ(p.bundled, t.path() / "data/rez-zevireru/tools/bin/doz-irodaz");
  rez::testing::write_file(t.path() / "mine", "y");
  v.vars["DOZ_IRODAZ_BUNDLED"] = (t.path() / "mine").string();
  // The data home still holds a copy, so this shows that the variable goes before it.
  EXPECT_EQ(zs::zavava_paths(t.path() / "r").bundled, t.path() / "mine");
  // The installed file itself is no installer's copy.
  rez::testing::write_file(t.path() / "h/.local/bin/doz-irodaz", "z");
  v.vars["DOZ_IRODAZ_BUNDLED"] = (t.path() / "h/.local/bin/doz-irodaz").string();
  // The data home's copy is still there, yet the result is none: the choice falls on the named
  // file first and is then dropped, without trying the next place.
  EXPECT_FALSE(zs::zavava_paths(t.path() / "r").bundled);

  // Spaces around the number and a leading plus are accepted; a space inside it, a sign below
  // zero, 0 and 65536 are not. An unusable file gives 7481. An unusable variable counts as unset,
  // so "0" or "x" leaves the file's 7301 in force.
  struct Case {
    const char* file;  // the port file's text, or none
    const char* var;   // DOZ_IRODAZ_PORT, or none
    std::uint16_t port;
  } cases[] = {
      {"7301\n", nullptr, 7301}, {"+7301", nullptr, 7301}, {"-1", nullptr, 7481},   {"0", nullptr, 7481},
      {"65536", nullptr, 7481},  {"73 01", nullptr, 7481}, {"", nullptr, 7481},     {nullptr, nullptr, 7481},
      {"7301", "7500", 7500},    {"7301", " +7500 ", 7500}, {"7301", "0", 7301},    {"7301", "x", 7301},
  };
  for (const auto& c : cases) {
    // Removed first, so that the case without a file does not read the one before it.
    fs::remove(t.path() / "r/.rez/zavava/port");
    if (c.file) rez::testing::write_file(t.path() / "r/.rez/zavava/port", c.file);
    if (c.var) v.vars["DOZ_IRODAZ_PORT"] = c.var;
    else v.vars.erase("DOZ_IRODAZ_PORT");
    EXPECT_EQ(zs::zavava_paths(t.path() / "r").port(), c.port) << (c.file ? c.file : "-") << " " << (c.var ? c.var : "-");
  }
}

TEST(ZavavaServiceStart, TheStartedServiceGetsItsOwnFewVariables) {
  Vars v;
  // MACHINE_TOKEN and REZ_DEV are there to be left out: the expected list below has neither.
  v.vars = {{"HOME", "/home/u"},     {"PATH", "/usr/bin"},        {"LANG", "C.UTF-8"},      {"MACHINE_TOKEN", "secret"},
            {"REZ_DEV", "1"},        {"XDG_RUNTIME_DIR", "/run/user/1"}, {"DOZ_IRODAZ_PORT", "7500"}};
  using Env = std::vector<std::pair<std::string, std::string>>;
  auto p = zs::zavava_paths("/p");
  // The order is part of the comparison. Variables that are not set, such as USER here, are left
  // out and not passed on empty.
  EXPECT_EQ(zs::start_environment(p), (Env{{"HOME", "/home/u"},
                                           {"REZ_PROJECTS_DIR", "/p"},
                                           {"DOZ_IRODAZ_PORT", "7500"},
                                           {"PATH", "/usr/bin"},
                                           {"LANG", "C.UTF-8"},
                                           {"XDG_RUNTIME_DIR", "/run/user/1"}}));
  v.vars["DOZ_IRODAZ_PORT"] = "0";  // a port of 0 is no port
  // The six entries above without DOZ_IRODAZ_PORT.
  EXPECT_EQ(zs::start_environment(zs::zavava_paths("/p")).size(), 5u);
  EXPECT_EQ(p.log_file(), fs::path("/p/.rez/zavava/started-by-rez.log"));
  // p was built before the variable changed to "0" and keeps its override, so the message still
  // says 7500.
  EXPECT_EQ(zs::started_message(p, true, "Started"), "Started; it answers on 127.0.0.1:7500.");
  EXPECT_EQ(zs::started_message(p, false, "Restarted"),
            "Restarted, but it does not answer yet. Show the logs if it stays that way.");
}

// First with a host whose sleep does nothing, to see which answers count, then with one that
// really sleeps, to count the questions.
TEST(ZavavaServiceStart, TheWaitAsksUntilThisFoldersServiceAnswersOrTheLimitPasses) {
  Places pl;
  RecordingHost host;
  host.answer = health_of("doz-irodaz", true, "/elsewhere");
  EXPECT_FALSE(zs::wait_until_answers(pl.p, host, std::chrono::milliseconds(0)));
  // Even a limit of 0 asks once, so a service that is already up is not missed. The answer is
  // healthy but names another folder, which is not enough.
  EXPECT_EQ(host.calls.size(), 1u);
  host.answer = health_of("doz-irodaz", true, pl.p.root.string());
  EXPECT_TRUE(zs::wait_until_answers(pl.p, host, std::chrono::seconds(5)));

  // The questions come 300 ms apart: one that answers on the third is asked
  // three times; one that never answers is asked at most at 0, 300 and
  // 600 ms within half a second.
  struct Counting : RecordingHost {
    // Hides the asked() method of RecordingHost, which is not needed here.
    int asked = 0;
    int answers_on = 0;  // 0: never
    std::optional<Value> ours;
    std::optional<Value> health(std::uint16_t) override {
      ++asked;
      // Before the chosen question there is no answer at all, as when nothing listens yet.
      return answers_on && asked >= answers_on ? ours : std::nullopt;
    }
    // Really sleeps, so that the 300 ms steps use up the limit.
    void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  };
  Counting third;
  third.answers_on = 3;
  third.ours = health_of("doz-irodaz", true, pl.p.root.string());
  EXPECT_TRUE(zs::wait_until_answers(pl.p, third, std::chrono::seconds(5)));
  EXPECT_EQ(third.asked, 3);
  Counting never;
  EXPECT_FALSE(zs::wait_until_answers(pl.p, never, std::chrono::milliseconds(500)));
  // Only one question is certain: on a slow machine the limit may have passed before the second.
  EXPECT_GE(never.asked, 1);
  EXPECT_LE(never.asked, 3);  // at most at 0, 300 and 600 ms
}

TEST(ZavavaServiceHealth, AnswersPidsAndTheirChecks) {
  Places pl;
  const std::string root = pl.p.root.string();
  // healthy means that it is the daemon and ok is true; ours also needs the right folder. An
  // answer without a root, or with one that is no text, counts as ours, because it names no other
  // folder. "ok":"true" is a text and not the value true, so it is refused.
  struct Case {
    Value answer;
    bool healthy, ours;
  } cases[] = {
      {health_of("doz-irodaz", true, std::nullopt), true, true},
      {health_of("doz-irodaz", true, root), true, true},
      {health_of("doz-irodaz", true, root + "/"), true, true},
      {health_of("doz-irodaz", true, "/elsewhere"), true, false},
      {health_of("doz-irodaz", false, root), false, false},
      {health_of("other", true, root), false, false},
      {parse_zavava_service(R"({"service":"doz-irodaz","ok":"true"})"), false, false},
      {parse_zavava_service(R"({"service":"doz-irodaz","ok":true,"root":7})"), true, true},
      {parse_zavava_service("[]"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zs::is_zavava_health(c.answer), c.healthy) << rez::json::write(c.answer);
    EXPECT_EQ(zs::serves_this_root(pl.p, c.answer), c.ours) << rez::json::write(c.answer);
  }

  // A case with an empty error expects success, where pid may still be none: no pid file is not an
  // error. When the file and /health name different processes (123 and 124), neither may be used.
  struct PidCase {
    std::optional<std::string> file;
    std::optional<Value> health;
    std::optional<pid_t> pid;
    std::string error;
  } pids[] = {
      {std::nullopt, std::nullopt, std::nullopt, ""},
      {" +123\n", std::nullopt, 123, ""},
      {"123", health_of("doz-irodaz", true, root, 123), 123, ""},
      {"123", health_of("doz-irodaz", true, root, 124), std::nullopt,
       "the pid file says 123 and /health says 124: not signalling either"},
      {"1", std::nullopt, std::nullopt, "1 is not a process id to signal"},
      {"2147483648", std::nullopt, std::nullopt, "2147483648 is not a process id to signal"},
      {"12a", std::nullopt, std::nullopt, (pl.p.pid_file()).string() + " does not hold a process id"},
      {"", std::nullopt, std::nullopt, (pl.p.pid_file()).string() + " does not hold a process id"},
  };
  for (const auto& c : pids) {
    // The case without a file needs it gone, not empty: an empty file is an error.
    fs::remove(pl.p.pid_file());
    if (c.file) rez::testing::write_file(pl.p.pid_file(), *c.file);
    auto got = zs::pid_of(pl.p, c.health);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.pid);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
  EXPECT_TRUE(zs::check_pid(2));
  // The largest value a 32-bit signed pid_t holds; the table above has the refusals on both sides,
  // 1 and 2147483648.
  EXPECT_TRUE(zs::check_pid(2147483647));
  EXPECT_FALSE(zs::check_pid(0));
}

TEST(ZavavaServiceUnit, TheRenderedUnitAndTheFolderItNames) {
  Places pl;
  // Holds each character that unit_value escapes, and a space, which needs no escape inside the
  // quotes.
  pl.p.root = "/srv/my projects/50%\"q\\x";
  pl.p.port_override = 7500;
  auto text = zs::render_unit(pl.p);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_TRUE(text->starts_with("# The REZ graph daemon (doz-irodaz) as a systemd *user* service (50.61-T03, decision "
                                "50.60-D01).\n"));
  EXPECT_TRUE(text->ends_with("[Install]\nWantedBy=default.target\n"));
  // The marker directly after the description, and the condition written from %h because the
  // program lies in the home folder.
  EXPECT_NE(text->find("Description=REZ graph daemon (doz-irodaz): every project's relationship graph\n"
                       "# Managed by REZ Zevireru (the app starts it). Edit it freely: REZ only rewrites a unit that "
                       "still has this line.\nConditionPathExists=%h/.local/bin/doz-irodaz\n"),
            std::string::npos)
      << *text;
  // The percent sign is doubled, the quote and the backslash each get a backslash, and the port
  // line follows the folder directly.
  EXPECT_NE(text->find("ExecStart=%h/.local/bin/doz-irodaz\nEnvironment=\"REZ_PROJECTS_DIR=/srv/my "
                       "projects/50%%\\\"q\\\\x\"\nEnvironment=\"DOZ_IRODAZ_PORT=7500\"\nRestart=on-failure\n"),
            std::string::npos)
      << *text;
  // The header is twelve comment lines before [Unit].
  EXPECT_EQ(text->find("[Unit]"), [&] {
    std::size_t at = 0;
    // Each round moves to the start of the next line, so after twelve rounds the position is that
    // of line thirteen.
    for (int i = 0; i < 12; ++i) at = text->find('\n', at) + 1;
    return at;
  }());

  // The folder read back from a managed unit, and the cases never claimed.
  const fs::path unit = pl.dir.path() / "doz-irodaz.service";
  rez::testing::write_file(unit, *text);
  EXPECT_FALSE(zs::unit_projects_folder(unit, pl.p)) << "it names this folder";
  zs::ZavavaPaths other = pl.p;
  other.root = "/srv/other";
  // The same text as the root set at the top: what render_unit escaped comes back unchanged.
  EXPECT_EQ(zs::unit_projects_folder(unit, other), "/srv/my projects/50%\"q\\x");
  rez::testing::write_file(unit, "[Service]\nEnvironment=\"REZ_PROJECTS_DIR=/srv/x\"\n");
  EXPECT_FALSE(zs::unit_projects_folder(unit, other)) << "a unit without the marker is the person's";
  // With the carriage return removed, the line ends in x, so the value is not closed and nothing
  // is claimed. The short marker is enough; the full sentence is not needed.
  rez::testing::write_file(unit, "# Managed by REZ Zevireru\r\nEnvironment=\"REZ_PROJECTS_DIR=/srv/x\r\n");
  EXPECT_FALSE(zs::unit_projects_folder(unit, other)) << "no closing quote";
  rez::testing::write_file(unit, "# Managed by REZ Zevireru\r\nEnvironment=\"REZ_PROJECTS_DIR=/srv/x\"\r\n");
  // The same text with its closing quote, still with Windows line ends, is read.
  EXPECT_EQ(zs::unit_projects_folder(unit, other), "/srv/x");

  // Paths outside the home are written whole; a space wraps ExecStart.
  pl.p.installed = "/opt/rez tools/doz$irodaz%";
  pl.p.port_override.reset();
  text = zs::render_unit(pl.p);
  ASSERT_TRUE(text);
  // The condition keeps the single $ and stands without quotes; the command in the next check has
  // the $ doubled and quotes around it.
  EXPECT_NE(text->find("ConditionPathExists=/opt/rez tools/doz$irodaz%%\n"), std::string::npos);
  EXPECT_NE(text->find("ExecStart=\"/opt/rez tools/doz$$irodaz%%\"\n"), std::string::npos);
  EXPECT_EQ(text->find("Environment=\"DOZ_IRODAZ_PORT"), std::string::npos);
  // A program path may not hold a double quote, while the root above may. The last two cases are
  // the DEL character and C2 85, a control character of two bytes.
  for (auto [installed, root, error] : std::initializer_list<std::tuple<const char*, const char*, const char*>>{
           {"/opt/doz\"irodaz", "/r", "a path for the unit has a control character or a double quote in it"},
           {"/opt/doz\nirodaz", "/r", "a path for the unit has a control character or a double quote in it"},
           {"/opt/doz", "/r\x7f", "a value for the unit has a control character in it"},
           {"/opt/doz", "/r\xc2\x85", "a value for the unit has a control character in it"}}) {
    pl.p.installed = installed;
    pl.p.root = root;
    auto bad = zs::render_unit(pl.p);
    ASSERT_FALSE(bad) << installed;
    EXPECT_EQ(bad.error().message, error);
  }
}

TEST(ZavavaServiceInstall, OnlyANewerCopyReplacesTheOneThisModuleInstalled) {
  // Begins without a carried copy, so installing has nothing to copy.
  Places pl;
  // No installer's copy: the sentence, and nothing written.
  auto none = zs::install_binary(pl.p);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "doz-irodaz is not installed at " + pl.p.installed.string() +
                                      " and this copy of REZ carries none: install the REZ tools (Settings › Agents "
                                      "› Install tools, or `install.sh --tools-only`), which put it there.");
  // Windows names the installer instead.
  pl.p.windows = true;
  auto none_windows = zs::install_binary(pl.p);
  ASSERT_FALSE(none_windows);
  EXPECT_EQ(none_windows.error().message, "doz-irodaz is not installed at " + pl.p.installed.string() +
                                              " and this copy of REZ carries none: reinstall REZ Zevireru, whose "
                                              "installer carries doz-irodaz.exe.");
  pl.p.windows = false;
  // Not even the folder for the program was created by the two refused installs.
  EXPECT_FALSE(fs::exists(pl.p.installed.parent_path()));
  EXPECT_FALSE(zs::installed_is_stale(pl.p));

  pl.p.bundled = pl.dir.path() / "carried/doz-irodaz";
  pl.write_program(*pl.p.bundled, "#!/bin/sh\necho v1\n");
  auto done = zs::install_binary(pl.p);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(*done, "Installed doz-irodaz at " + pl.p.installed.string() + " from " + pl.p.bundled->string() + ".");
  EXPECT_EQ(rez::testing::read_file(pl.p.installed), "#!/bin/sh\necho v1\n");
  EXPECT_EQ(fs::status(pl.p.installed).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // Taken from the carried copy, because that is what the record describes: a later comparison
  // asks whether the carried copy has changed since.
  const auto stamp = zs::file_stamp(*pl.p.bundled);
  ASSERT_TRUE(stamp);
  // The whole text is compared, so the order of the keys counts.
  EXPECT_EQ(rez::testing::read_file(pl.p.install_record),
            R"({"from":")" + pl.p.bundled->string() + R"(","to":")" + pl.p.installed.string() + R"(","len":)" +
                std::to_string(stamp->len) + R"(,"modified":)" + std::to_string(stamp->modified) + "}");
  for (const auto& e : fs::directory_iterator(pl.p.installed.parent_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("rez-new-")) << "no temporary file is left";
  EXPECT_FALSE(zs::installed_is_stale(pl.p)) << "the same second is not newer";

  // Moves the time relative to what it is now, so each case needs the recorded time put back
  // first.
  auto set_copy_time = [&](std::int64_t delta) {
    fs::last_write_time(*pl.p.bundled, fs::last_write_time(*pl.p.bundled) + std::chrono::seconds(delta));
  };
  const std::string good_record = rez::testing::read_file(pl.p.install_record);
  // Each arrange breaks one thing, starting from a good install. In each case the carried copy is
  // also made a second newer, so a false result comes from the broken part and not from equal
  // times.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool stale;
  } cases[] = {
      {"one second newer", [&] { set_copy_time(1); }, true},
      {"no record", [&] { set_copy_time(1), fs::remove(pl.p.install_record); }, false},
      {"a record that is not JSON", [&] { set_copy_time(1), rez::testing::write_file(pl.p.install_record, "{nope"); }, false},
      {"a record for another place",
       [&] {
         set_copy_time(1);
         auto v = parse_zavava_service(good_record);
         rez::json::Object o;
         // The same record except for its target, so only the place can be the reason to leave the
         // program alone.
         o.push_back("from", at(v, "from"));
         o.push_back("to", "/elsewhere/doz-irodaz");
         o.push_back("len", at(v, "len"));
         o.push_back("modified", at(v, "modified"));
         rez::testing::write_file(pl.p.install_record, rez::json::write(Value(std::move(o))));
       },
       false},
      {"a program replaced by hand", [&] { set_copy_time(1), rez::testing::write_file(pl.p.installed, "mine, longer than before"); },
       false},
      {"an installed link",
       [&] {
         set_copy_time(1);
         fs::remove(pl.p.installed);
         fs::create_symlink(*pl.p.bundled, pl.p.installed);
       },
       false},
  };
  for (const auto& c : cases) {
    rez::testing::write_file(pl.p.install_record, good_record);
    // Removed and not just overwritten: writing through a link would change the carried copy it
    // points to.
    fs::remove(pl.p.installed);
    rez::testing::write_file(pl.p.installed, "#!/bin/sh\necho v1\n");
    // The record holds the copy's time: move the copy back to it first.
    const auto v = parse_zavava_service(good_record);
    const auto recorded = at(v, "modified").as_uint();
    // The record keeps whole seconds. Setting the copy's time from it removes the fraction, so
    // adding 1 gives a time exactly one second newer.
    fs::last_write_time(*pl.p.bundled, fs::file_time_type::clock::from_sys(
                                           std::chrono::sys_seconds(std::chrono::seconds(recorded))));
    c.arrange();
    EXPECT_EQ(zs::installed_is_stale(pl.p), c.stale) << c.what;
  }
}

TEST(ZavavaServiceStatus, TheRecordForEachAnswerOnThePort) {
  Places pl;
  const std::string root = pl.p.root.string();
  // There is no override in these paths, so the port in the expected texts comes from this file.
  rez::testing::write_file(pl.p.zavava_dir() / "port", "7490\n");
  // other is the expected otherRoot, null unless another folder's daemon answers. problems lists
  // only what the answer causes; the sentence about the missing session is added for each case
  // below.
  struct Case {
    const char* what;
    std::optional<Value> answer;
    bool present;
    bool answering;
    Value other;
    std::string next;
    std::vector<std::string> problems;
  } cases[] = {
      {"nothing answers, nothing installed", std::nullopt, false, false, Value(), "installBinary", {}},
      {"nothing answers, installed", std::nullopt, true, false, Value(), "start", {}},
      {"this folder's", health_of("doz-irodaz", true, root, 0), true, true, Value(), "none", {}},
      {"another folder's", health_of("doz-irodaz", true, "/elsewhere"), true, false, Value("/elsewhere"), "start",
       {"Another projects folder's graph daemon answers on 127.0.0.1:7490 (/elsewhere); this app's projects are in " +
        root + ". Start runs one for this folder on a free port."}},
      {"something else", health_of("other", true, root), true, false, Value(), "start",
       {"Something else answers on 127.0.0.1:7490: it is not doz-irodaz. Free the port or set DOZ_IRODAZ_PORT."}},
      {"not ok", health_of("doz-irodaz", false, root), true, false, Value(), "start",
       {"Something else answers on 127.0.0.1:7490: it is not doz-irodaz. Free the port or set DOZ_IRODAZ_PORT."}},
  };
  const std::string no_systemd =
      "There is no systemd user session, so the daemon runs as a detached process: REZ starts it again if it crashes "
      "while REZ runs.";
  for (const auto& c : cases) {
    // The cases share one set of folders, so the program is removed before each and written again
    // only where it should be present.
    fs::remove(pl.p.installed);
    if (c.present) pl.write_program(pl.p.installed, "x");
    RecordingHost host;
    host.answer = c.answer;
    const Value s = zs::status(pl.p, host);
    EXPECT_EQ(at(s, "answering").as_bool(), c.answering) << c.what;
    EXPECT_EQ(at(s, "otherRoot"), c.other) << c.what;
    EXPECT_EQ(at(s, "next").as_string(), c.next) << c.what;
    EXPECT_EQ(at(s, "port").as_uint(), 7490u) << c.what;
    // An answer that is not this folder's is not shown as health; the record has null instead.
    EXPECT_EQ(at(s, "health"), c.answering ? *c.answer : Value()) << c.what;
    EXPECT_TRUE(at(s, "pid").is_null()) << c.what << ": no pid file";
    std::vector<std::string> problems;
    for (const auto& e : at(s, "problems").as_array()) problems.push_back(e.as_string());
    auto want = c.problems;
    // Comes last in the list, and the comparison checks that place too.
    want.push_back(no_systemd);
    EXPECT_EQ(problems, want) << c.what;
  }

  // Keys in order, with a pid file and a managed unit that is out of date.
  rez::testing::write_file(pl.p.pid_file(), "4321\n");
  fs::create_directories(pl.p.user_unit_dir);
  // Has the marker, so it is managed, but its text is not what render_unit gives now, so it is
  // stale.
  rez::testing::write_file(pl.p.user_unit_dir / "doz-irodaz.service", "# Managed by REZ Zevireru\nold\n");
  RecordingHost host;
  host.systemd = true;
  host.show = "enabled\nactive\n";
  // Names the same pid as the pid file, so the record can report it.
  host.answer = health_of("doz-irodaz", true, root, 4321);
  const Value s = zs::status(pl.p, host);
  std::vector<std::string> keys;
  for (const auto& [k, _] : s.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"unit", "mode", "root", "binary", "systemd", "unitFile", "enabled",
                                            "active", "answering", "otherRoot", "port", "pid", "health", "next",
                                            "problems", "commands"}));
  EXPECT_EQ(at(s, "mode").as_string(), "systemd");
  EXPECT_EQ(at(s, "pid").as_int(), 4321);
  EXPECT_TRUE(at(s, "enabled").as_bool());
  EXPECT_EQ(at(s, "active").as_string(), "active");
  EXPECT_EQ(rez::json::write(at(s, "unitFile")), R"({"present":true,"path":")" +
                                                      (pl.p.user_unit_dir / "doz-irodaz.service").string() +
                                                      R"(","managedByRez":true,"stale":true})");
  // No copy is carried in these paths, so there is nothing to install from: bundled is null and
  // canInstall is false.
  EXPECT_EQ(rez::json::write(at(s, "binary")),
            R"({"present":true,"path":")" + pl.p.installed.string() + R"(","bundled":null,"canInstall":false})");
  EXPECT_EQ(rez::json::write(at(s, "commands")),
            R"({"logs":"journalctl --user -fu doz-irodaz","run":"doz-irodaz --root )" + root + R"("})");
  // With a session present, even the sentence about the detached process is gone. A stale unit
  // alone is not listed as a problem.
  EXPECT_TRUE(at(s, "problems").as_array().empty());
  // The unit as it is rendered now is not stale; a person's unit never is.
  rez::testing::write_file(pl.p.user_unit_dir / "doz-irodaz.service", *zs::render_unit(pl.p));
  // The temporary record lives until the end of this statement, so the reference that at() returns
  // can be used here.
  EXPECT_FALSE(at(at(zs::status(pl.p, host), "unitFile"), "stale").as_bool());
  rez::testing::write_file(pl.p.user_unit_dir / "doz-irodaz.service", "[Service]\n");
  // Copied into a value of its own, because the record it comes from is gone after this line.
  const Value mine = at(zs::status(pl.p, host), "unitFile");
  EXPECT_FALSE(at(mine, "managedByRez").as_bool());
  EXPECT_FALSE(at(mine, "stale").as_bool());
  // The pid file and /health disagree: a problem, and no pid.
  host.answer = health_of("doz-irodaz", true, root, 99);
  // The file still says 4321, the answer says 99.
  const Value disagree = zs::status(pl.p, host);
  EXPECT_TRUE(at(disagree, "pid").is_null());
  ASSERT_EQ(at(disagree, "problems").as_array().size(), 1u);
  EXPECT_EQ(at(disagree, "problems").as_array()[0].as_string(),
            "The daemon's pid file cannot be used to stop it: the pid file says 4321 and /health says 99: not "
            "signalling either");
}

// One story on one set of folders: nothing to install, installed and started, refused a second
// install, stopped, stuck, refused for its pid file, restarted, failed to start. Each part depends
// on the files and answers the one before it left behind.
TEST(ZavavaServiceActions, DetachedProcessWithoutSystemd) {
  Places pl;
  const std::string root = pl.p.root.string();
  RecordingHost host;
  // Not installed, no copy carried: every starting action says so.
  for (auto a : {zs::Action::Install, zs::Action::Start, zs::Action::Restart}) {
    auto r = zs::act(pl.p, host, a, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, zs::not_installed_error(pl.p));
  }
  // All three were refused before anything was started.
  EXPECT_FALSE(host.asked("spawn"));

  // Carried: installed first, then started; the message joins both.
  pl.p.bundled = pl.dir.path() / "carried/doz-irodaz";
  pl.write_program(*pl.p.bundled, "#!/bin/sh\n");
  auto started = zs::act(pl.p, host, zs::Action::Start, false);
  ASSERT_TRUE(started) << started.error().message;
  // The host has no answer and allows no waiting time, so the message ends with the advice to look
  // at the log.
  EXPECT_EQ(started->message, "Installed doz-irodaz at " + pl.p.installed.string() + " from " +
                                  pl.p.bundled->string() +
                                  ". Started as a detached process, so it keeps running when REZ closes. It does "
                                  "not answer yet; look at the log if it stays that way.");
  EXPECT_TRUE(host.asked("spawn " + pl.p.installed.string() + " --root " + root + " > started-by-rez.log"));
  // The log goes into this folder, so it has to exist for the start.
  EXPECT_TRUE(fs::is_directory(pl.p.zavava_dir()));

  auto again = zs::act(pl.p, host, zs::Action::InstallBinary, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "A doz-irodaz is already installed at " + pl.p.installed.string() +
                                       ": it is left as it is (pass overwrite to replace it with the copy REZ "
                                       "carries).");
  // With overwrite the same request replaces the program that was just protected.
  EXPECT_TRUE(zs::act(pl.p, host, zs::Action::InstallBinary, true));
  auto unit = zs::act(pl.p, host, zs::Action::Install, false);
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->message,
            "There is no systemd user session, so there is no unit to install: Start runs the daemon as a detached "
            "process.");

  // Stop: nothing of ours answers; then ours, ended by its pid.
  auto nothing = zs::act(pl.p, host, zs::Action::Stop, false);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->message, "There is no graph daemon of REZ's to stop.");
  // The answer has no pid, so the pid file alone names the process.
  host.answer = health_of("doz-irodaz", true, root);
  rez::testing::write_file(pl.p.pid_file(), "5151");
  EXPECT_EQ(zs::act(pl.p, host, zs::Action::Start, false)->message, "The graph daemon is already running.");
  // The host keeps answering after this stop; "Stopped." follows from the process being gone.
  // There is no token file, so the process is ended directly.
  auto stopped = zs::act(pl.p, host, zs::Action::Stop, false);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->message, "Stopped.");
  EXPECT_TRUE(host.asked("terminate 5151"));
  // A process that outlives its end.
  host.stays_alive = true;
  auto stuck = zs::act(pl.p, host, zs::Action::Stop, false);
  ASSERT_FALSE(stuck);
  // Neither asking nor forcing ended it, so the action fails and does not claim a stop.
  EXPECT_EQ(stuck.error().message,
            "The graph daemon (process 5151) is still running after it was told to stop and then ended.");
  host.stays_alive = false;
  // A pid that cannot be trusted is never signalled.
  host.calls.clear();
  rez::testing::write_file(pl.p.pid_file(), "x");
  for (auto a : {zs::Action::Stop, zs::Action::Restart}) {
    auto r = zs::act(pl.p, host, a, false);
    ASSERT_FALSE(r);
    // Both actions fail for the same reason, and a restart does not go on to start a second daemon
    // beside the one it could not stop.
    EXPECT_EQ(r.error().message, pl.p.pid_file().string() + " does not hold a process id");
  }
  EXPECT_FALSE(host.asked("terminate"));
  // Restart: ended by its pid, then started again.
  rez::testing::write_file(pl.p.pid_file(), "5151");
  auto restarted = zs::act(pl.p, host, zs::Action::Restart, false);
  ASSERT_TRUE(restarted) << restarted.error().message;
  // The answer set further up is still there, so the start after the stop finds the daemon
  // answering at once.
  EXPECT_EQ(restarted->message, "Restarted; it answers on 127.0.0.1:7481.");
  // The log was cleared before the bad pid file was tried, so these calls belong to the restart.
  EXPECT_TRUE(host.asked("terminate 5151"));
  EXPECT_TRUE(host.asked("spawn "));
  // A failed start is the start's sentence.
  host.answer.reset();
  host.spawn_error = "cannot start x: no";
  // Program and folder are fine here; only the start itself fails, and its error comes through
  // unchanged.
  auto failed = zs::act(pl.p, host, zs::Action::Start, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "cannot start x: no");
}

// First the units that Install must not touch, then the same request with overwrite, and then the
// other actions on the unit it wrote.
TEST(ZavavaServiceActions, TheSystemdUnitWrittenAndDriven) {
  Places pl;
  const std::string root = pl.p.root.string();
  // Already installed, so Install deals with the unit only and its message does not mention the
  // program.
  pl.write_program(pl.p.installed, "x");
  RecordingHost host;
  host.systemd = true;
  const fs::path unit = pl.p.user_unit_dir / "doz-irodaz.service";

  // A person's unit, and a managed unit of another folder, are left alone.
  fs::create_directories(pl.p.user_unit_dir);
  // Without the marker it is the person's unit.
  rez::testing::write_file(unit, "[Service]\nExecStart=/mine\n");
  auto person = zs::act(pl.p, host, zs::Action::Install, false);
  ASSERT_FALSE(person);
  EXPECT_EQ(person.error().message, "The unit " + unit.string() +
                                        " is not one REZ wrote: it is left as it is (pass overwrite to replace it "
                                        "with REZ's).");
  zs::ZavavaPaths other = pl.p;
  other.root = "/srv/other";
  // Has the marker but names /srv/other, so it is managed, for another folder.
  rez::testing::write_file(unit, *zs::render_unit(other));
  auto conflict = zs::act(pl.p, host, zs::Action::Install, false);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message,
            "The graph daemon's unit serves another projects folder (/srv/other); this app uses " + root +
                ". It is left as it is: stop that instance's daemon, or pass overwrite to point the unit here.");
  // Still byte for byte the other folder's unit.
  EXPECT_EQ(rez::testing::read_file(unit), *zs::render_unit(other));
  EXPECT_FALSE(host.asked("systemctl --user daemon-reload"));

  host.calls.clear();
  auto installed = zs::act(pl.p, host, zs::Action::Install, true);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(rez::testing::read_file(unit), *zs::render_unit(pl.p));
  EXPECT_EQ(installed->message,
            "Wrote " + unit.string() + " and started it, but it does not answer yet. Show the logs if it stays that way.");
  std::vector<std::string> systemctl;
  // " show" with its space also covers show-environment, so the questions about the state are left
  // out and the calls that change something remain.
  for (const auto& c : host.calls)
    if (c.starts_with("systemctl") && c.find(" show") == std::string::npos) systemctl.push_back(c);
  // The order matters: systemd has to read the new file before it can enable it, and a unit that
  // ran into its start limit has to be reset before it can be started again.
  EXPECT_EQ(systemctl, (std::vector<std::string>{"systemctl --user daemon-reload",
                                                 "systemctl --user reset-failed doz-irodaz.service",
                                                 "systemctl --user enable --now doz-irodaz.service"}));
  EXPECT_EQ(at(installed->state, "mode").as_string(), "systemd");

  // With the unit in place, start, restart and stop go through systemctl.
  host.calls.clear();
  // Needed for the restart message; it is taken away again before the start, which would otherwise
  // say that the daemon is already running.
  host.answer = health_of("doz-irodaz", true, root);
  EXPECT_EQ(zs::act(pl.p, host, zs::Action::Restart, false)->message, "Restarted; it answers on 127.0.0.1:7481.");
  EXPECT_EQ(zs::act(pl.p, host, zs::Action::Stop, false)->message, "Stopped.");
  host.answer.reset();
  EXPECT_EQ(zs::act(pl.p, host, zs::Action::Start, false)->message,
            "Started, but it does not answer yet. Show the logs if it stays that way.");
  EXPECT_TRUE(host.asked("systemctl --user restart doz-irodaz.service"));
  EXPECT_TRUE(host.asked("systemctl --user stop doz-irodaz.service"));
  EXPECT_TRUE(host.asked("systemctl --user start doz-irodaz.service"));
  // With a unit in place the daemon belongs to systemd: nothing is started or ended directly, even
  // when a pid could be had.
  EXPECT_FALSE(host.asked("spawn"));
  EXPECT_FALSE(host.asked("terminate"));
  // Only the verb "start" fails, with status 5; the questions about the session and the unit still
  // succeed.
  host.failing["start"] = 5;
  auto refused = zs::act(pl.p, host, zs::Action::Start, false);
  ASSERT_FALSE(refused);
  // What systemctl wrote is passed on without its final newline.
  EXPECT_EQ(refused.error().message, "systemctl start doz-irodaz.service: Unit doz-irodaz.service not found.");
}

TEST(ZavavaServiceEnsure, RunningLeftAloneFailedStartedAndANewerCopyRestarts) {
  Places pl;
  const std::string root = pl.p.root.string();
  RecordingHost host;
  // Nothing is installed in these paths, which does not matter while the daemon answers.
  host.answer = health_of("doz-irodaz", true, root);
  auto running = zs::ensure(pl.p, host);
  ASSERT_TRUE(running) << running.error().message;
  EXPECT_EQ(running->message, "The graph daemon is running.");
  EXPECT_FALSE(host.asked("spawn"));

  // Nothing answers and nothing can be installed.
  host.answer.reset();
  auto missing = zs::ensure(pl.p, host);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, zs::not_installed_error(pl.p));

  // A unit systemd reports failed is started again though it answers.
  pl.write_program(pl.p.installed, "x");
  fs::create_directories(pl.p.user_unit_dir);
  // The current text, so the unit is managed and not stale, and only its state calls for an
  // action.
  rez::testing::write_file(pl.p.user_unit_dir / "doz-irodaz.service", *zs::render_unit(pl.p));
  host.systemd = true;
  // The second line is the unit's active state.
  host.show = "enabled\nfailed\n";
  host.answer = health_of("doz-irodaz", true, root);
  host.calls.clear();
  auto failed = zs::ensure(pl.p, host);
  ASSERT_TRUE(failed);
  // Not the sentence ensure gives by itself, "The graph daemon is running.": this one comes from
  // the start action, so the failed state was noticed and passed on.
  EXPECT_EQ(failed->message, "The graph daemon is already running.");
  EXPECT_FALSE(host.asked("systemctl --user start")) << "the start action sees it answer";
}

TEST(ZavavaServiceEnsure, OnWindowsTheRunningProcessIsStoppedForItsUpgrade) {
  Places pl;
  const std::string root = pl.p.root.string();
  // The flag alone selects the Windows behaviour; the files stay on this system.
  pl.p.windows = true;
  pl.p.bundled = pl.dir.path() / "carried/doz-irodaz";
  pl.write_program(*pl.p.bundled, "v2, longer");
  // Installed from the carried copy, which is newer now.
  ASSERT_TRUE(zs::install_binary(pl.p));
  // Three seconds later than the time in the record, which is enough to be newer in whole seconds.
  fs::last_write_time(*pl.p.bundled, fs::last_write_time(*pl.p.bundled) + std::chrono::seconds(3));
  ASSERT_TRUE(zs::installed_is_stale(pl.p));
  // Copies moved aside by an earlier upgrade go; other files stay.
  rez::testing::write_file(pl.p.installed.parent_path() / "doz-irodaz.old-1700000000000", "old");
  // Has .old- in its name but not the program's, so the clean-up must leave it.
  rez::testing::write_file(pl.p.installed.parent_path() / "notes.old-1", "mine");
  rez::testing::write_file(pl.p.pid_file(), "4040\n");
  // The spaces and the newline must not reach the request: the call below has the bare t0k.
  rez::testing::write_file(pl.p.token_file(), " t0k \n");

  RecordingHost host;
  // The pid agrees with the file, so this process may be stopped.
  host.answer = health_of("doz-irodaz", true, root, 4040);
  // The shutdown request takes the answer away, and is_alive is false by default, so there is no
  // reason to use force.
  host.down_after_stop = true;
  auto up = zs::ensure(pl.p, host);
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_TRUE(host.asked("shutdown 7481 t0k")) << "the polite stop comes first";
  EXPECT_FALSE(host.asked("terminate")) << "the process ended when asked";
  EXPECT_TRUE(host.asked("spawn "));
  // "Started" and not "Restarted": the process was stopped before the copy was replaced, so a
  // start followed.
  EXPECT_EQ(up->message, "Installed doz-irodaz at " + pl.p.installed.string() + " from " + pl.p.bundled->string() +
                             ". Started as a detached process, so it keeps running when REZ closes. It does not "
                             "answer yet; look at the log if it stays that way.");
  EXPECT_FALSE(fs::exists(pl.p.installed.parent_path() / "doz-irodaz.old-1700000000000"));
  EXPECT_TRUE(fs::exists(pl.p.installed.parent_path() / "notes.old-1"));
  // The install wrote a new record with the newer time, so the next ensure does not upgrade again.
  EXPECT_FALSE(zs::installed_is_stale(pl.p));

  // Without a token the stop goes straight to the forced end; a pid file
  // that disagrees with /health is never signalled, and the upgrade still
  // replaces the program (the running one keeps its file on this system).
  ASSERT_TRUE(zs::install_binary(pl.p));
  fs::remove(pl.p.token_file());
  host.calls.clear();
  host.answer = health_of("doz-irodaz", true, root, 4040);
  EXPECT_TRUE(zs::stop_process(pl.p, host, 4040));
  // The whole log is compared: a shutdown request without a token would show up here.
  EXPECT_EQ(host.calls, std::vector<std::string>{"terminate 4040"});
  fs::last_write_time(*pl.p.bundled, fs::last_write_time(*pl.p.bundled) + std::chrono::seconds(3));
  host.calls.clear();
  // The pid file still says 4040, so the two disagree.
  host.answer = health_of("doz-irodaz", true, root, 5050);
  host.down_after_stop = false;
  (void)zs::ensure(pl.p, host);
  EXPECT_FALSE(host.asked("terminate"));
  EXPECT_FALSE(host.asked("shutdown"));
  // The copy was installed although the process could not be stopped.
  EXPECT_FALSE(zs::installed_is_stale(pl.p));
}

// The keep-up on this machine: the build's doz_irodaz is the installer's
// copy; every service started here is ended by its pid.
class RealEnsure : public ::testing::Test {
 protected:
  // Gives each test its own home and projects folder, so nothing is installed into the real home.
  Places pl;
  void SetUp() override {
    pl.p.bundled = pl.dir.path() / "carried/doz-irodaz";
    fs::create_directories(pl.p.bundled->parent_path());
    // A copy of its own, because the tests change its time to make it look newer.
    fs::copy_file(rez::testing::bin_dir() / "doz_irodaz", *pl.p.bundled);
    // A port of its own, so parallel runs do not meet on 7481.
    pl.p.port_override = free_port();
  }
  // Runs after a failed assertion too. Each process gets about 5 s to end by itself before it is
  // killed; one that has already gone costs no waiting.
  void TearDown() override {
    for (pid_t pid : started) {
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 250 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::kill(pid, SIGKILL);
    }
  }
  // A port nothing listens on now.
  static std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind() lets the system choose a free one; getsockname() then
    // tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    ::close(fd);
    // Still 0 when bind or getsockname failed.
    return port;
  }
  // Also remembers the id for TearDown, so a test calls it after each start. It passes no health
  // answer, so the pid file is not compared with one.
  std::optional<pid_t> pid_now() {
    auto p = zs::pid_of(pl.p, std::nullopt);
    if (!p || !*p) return std::nullopt;
    started.push_back(**p);
    return **p;
  }
  std::vector<pid_t> started;
};

// The whole life of the service on the real host: installed and started, left alone, upgraded
// while running, stopped, and stopped again.
TEST_F(RealEnsure, InstallsStartsUpgradesAndStopsTheRealService) {
  auto& host = zs::machine_host();
  auto first = zs::ensure(pl.p, host);
  ASSERT_TRUE(first) << first.error().message;
  // Taken before the message is checked, so that the process is ended even when the text differs.
  const auto pid = pid_now();
  ASSERT_TRUE(pid);
  // Ends after the sentence about the detached process: the daemon answered within the waiting
  // time.
  EXPECT_EQ(first->message, "Installed doz-irodaz at " + pl.p.installed.string() + " from " +
                                pl.p.bundled->string() +
                                ". Started as a detached process, so it keeps running when REZ closes.");
  EXPECT_TRUE(at(first->state, "answering").as_bool()) << rez::json::write(first->state);
  EXPECT_EQ(at(first->state, "pid").as_int(), *pid);
  EXPECT_EQ(at(first->state, "port").as_uint(), *pl.p.port_override);
  EXPECT_TRUE(fs::exists(pl.p.log_file()));

  auto second = zs::ensure(pl.p, host);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->message, "The graph daemon is running.");
  // Unchanged, so the second call started nothing.
  EXPECT_EQ(pid_now(), pid);

  // A newer copy: installed over the running one, which is restarted.
  fs::last_write_time(*pl.p.bundled, fs::last_write_time(*pl.p.bundled) + std::chrono::seconds(5));
  ASSERT_TRUE(zs::installed_is_stale(pl.p));
  auto upgraded = zs::ensure(pl.p, host);
  ASSERT_TRUE(upgraded) << upgraded.error().message;
  const auto new_pid = pid_now();
  ASSERT_TRUE(new_pid);
  // A different process, so the new copy was really started and not just put in place.
  EXPECT_NE(*new_pid, *pid);
  // Here the message says "Restarted", unlike the Windows upgrade above: the program is replaced
  // while the old process runs, and only then is that process exchanged.
  EXPECT_EQ(upgraded->message, "Installed doz-irodaz at " + pl.p.installed.string() + " from " +
                                   pl.p.bundled->string() + ". Restarted; it answers on 127.0.0.1:" +
                                   std::to_string(*pl.p.port_override) + ".");
  // The old process is gone, so there are not two daemons for one folder.
  EXPECT_FALSE(host.is_alive(*pid));
  EXPECT_FALSE(zs::installed_is_stale(pl.p));

  auto stopped = zs::act(pl.p, host, zs::Action::Stop, false);
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(stopped->message, "Stopped.");
  EXPECT_FALSE(host.is_alive(*new_pid));
  EXPECT_FALSE(at(stopped->state, "answering").as_bool());
  // A second stop finds nothing and succeeds with an explanation instead of failing.
  EXPECT_EQ(zs::act(pl.p, host, zs::Action::Stop, false)->message, "There is no graph daemon of REZ's to stop.");
}

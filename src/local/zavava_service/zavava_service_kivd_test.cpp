// The graph daemon kept by the real program: the build's doz_irodaz is the
// copy kivd carries (DOZ_IRODAZ_BUNDLED), installed into the test's home and
// started for its projects folder. systemctl is a fake first on PATH that
// logs its arguments as JSON lines and, when told there is a user session,
// runs the installed program for the unit's start and ends it for its stop,
// as the user manager would. Every daemon started here is ended by its pid.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

// The verb is the second argument, after --user. Each call is logged before it is acted on. A
// session exists only while the FAKE_SYSTEMD file does, so a test can switch it on midway. start,
// restart and enable share one branch that runs the daemon through setsid and waits up to 20 times
// 0.1 s for its pid file; restart first ends the process the old pid file names. FAKE_ROOT falls
// back to REZ_PROJECTS_DIR when it is unset.
constexpr const char* kFakeSystemctl = R"SH(#!/bin/sh
printf '{"argv":["systemctl"' >> "$FAKE_LOG"; for a in "$@"; do printf ',"%s"' "$a" >> "$FAKE_LOG"; done; echo ']}' >> "$FAKE_LOG"
FAKE_ROOT="${FAKE_ROOT:-$REZ_PROJECTS_DIR}"
case "$2" in
  show-environment) [ -f "$FAKE_SYSTEMD" ] && exit 0; echo "Failed to connect to bus" >&2; exit 1;;
  show) printf 'enabled\nactive\n';;
  start|restart|enable)
    if [ "$2" = restart ] && [ -f "$FAKE_ROOT/.rez/zavava/pid" ]; then kill "$(cat "$FAKE_ROOT/.rez/zavava/pid")"; sleep 1; fi
    setsid "$HOME/.local/bin/doz-irodaz" --root "$FAKE_ROOT" >> "$FAKE_ROOT/unit.log" 2>&1 < /dev/null &
    # Out of this group before the caller ends it.
    for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do [ -f "$FAKE_ROOT/.rez/zavava/pid" ] && break; sleep 0.1; done
    ;;
  stop) [ -f "$FAKE_ROOT/.rez/zavava/pid" ] && kill "$(cat "$FAKE_ROOT/.rez/zavava/pid")";;
esac
exit 0
)SH";

// Daemons seen in the pid file, each ended when the test ends.
struct Started {
  fs::path root;
  // May hold the same pid twice, since each note() adds one; the second round in the destructor
  // then finds the process gone and does not wait.
  std::vector<pid_t> pids;
  // Reads the pid file as it is now and remembers the id for the destructor. A test has to call it
  // after each start it causes, or that daemon is not ended here. None when the file cannot be
  // read or holds no usable id.
  std::optional<pid_t> note() {
    std::string t;
    try {
      t = rez::testing::read_file(root / ".rez/zavava/pid");
    } catch (...) {
      return std::nullopt;
    }
    const long pid = std::strtol(t.c_str(), nullptr, 10);
    // strtol gives 0 for text without a number. kill() takes 0 and negative ids as process groups
    // and 1 is the init process, so none of these may reach the destructor.
    if (pid < 2) return std::nullopt;
    pids.push_back(static_cast<pid_t>(pid));
    return static_cast<pid_t>(pid);
  }
  ~Started() {
    for (pid_t pid : pids) {
      ::kill(pid, SIGTERM);
      // Signal 0 only asks whether the process exists. The daemon gets 250 times 20 ms, about 5 s,
      // to end by itself before SIGKILL.
      for (int i = 0; i < 250 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::kill(pid, SIGKILL);
    }
  }
};

// Asks once more after the loop, so a process that ends just as the limit passes still counts as
// gone.
bool gone_within(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (rez::testing::process_alive(pid) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !rez::testing::process_alive(pid);
}

// The surroundings one kivd run needs: the fake systemctl, the carried copy of the daemon and a
// port. env() creates the files and returns the variables that point kivd at them, so it has to
// run before kivd starts; log(), carried() and port then serve the expectations.
struct Rig_zavava_service {
  rez::testing::TempDir fakes;
  // Chosen once per rig, so the daemon's variable and the expected messages name the same port.
  std::uint16_t port = kf::free_port();
  fs::path log() const { return fakes / "argv.jsonl"; }
  fs::path carried() const { return fakes / "carried/doz-irodaz"; }
  // To be called once per rig: fs::copy_file without options throws when the carried copy is
  // already there.
  std::map<std::string, std::string> env(const fs::path& root) {
    rez::testing::write_file(fakes / "bin/systemctl", kFakeSystemctl);
    // The shell script has to be executable to be found and run through PATH.
    fs::permissions(fakes / "bin/systemctl", fs::perms::owner_all);
    fs::create_directories(carried().parent_path());
    fs::copy_file(rez::testing::bin_dir() / "doz_irodaz", carried());
    const char* path = std::getenv("PATH");
    // The fake's folder goes before the real PATH, so a plain "systemctl" finds the fake while the
    // script itself still finds setsid, cat and sleep.
    return {{"MACHINE_TOKEN", kf::kToken},
            {"PATH", (fakes / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
            {"DOZ_IRODAZ_BUNDLED", carried().string()},
            {"DOZ_IRODAZ_PORT", std::to_string(port)},
            {"FAKE_LOG", log().string()},
            {"FAKE_SYSTEMD", (fakes / "systemd-on").string()},
            {"FAKE_ROOT", root.string()}};
  }
  // Empty when nothing has been logged yet, so a test can search the result without checking for
  // the file first.
  std::string calls() const {
    try {
      return rez::testing::read_file(log());
    } catch (...) {
      return "";
    }
  }
};

// Keeps the object's own order, so the comparisons below fail on a reordered record as well as on
// a missing key.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

// A value that is not a bool counts as not answering.
bool answering(const json::Value& v) {
  const auto& a = kf::member(v, "answering");
  return a.is_bool() && a.as_bool();
}

}  // namespace

// Runs kivd twice as a one-shot command on the same home. The first run has to install and start
// the daemon, the second has to find it running and leave it alone, which the unchanged pid shows.
TEST(ZavavaServiceOnKivd, EnsureZavavaInstallsTheCarriedCopyAndLeavesItRunning) {
  kf::Home home;
  Rig_zavava_service rig;
  // Declared after home and rig, so it is destroyed before them: the daemon is ended before the
  // folders it uses are given up.
  Started started{home.root()};
  auto env = rig.env(home.root());
  const fs::path installed = home.dir / "home/.local/bin/doz-irodaz";
  kf::Child z(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--ensure-zavava"}, env);
  ASSERT_EQ(z.wait(std::chrono::seconds(30)), 0) << z.err();
  // Noted before the other expectations, so the daemon is ended even when one of them fails.
  const auto pid = started.note();
  ASSERT_TRUE(pid);
  // The exact text also shows that the daemon answered in time: otherwise the message would go on
  // to say that it does not answer yet.
  EXPECT_EQ(z.out(), "doz-irodaz: Installed doz-irodaz at " + installed.string() + " from " + rig.carried().string() +
                         ". Started as a detached process, so it keeps running when REZ closes.\n");
  // Compares the sizes only, not the bytes.
  EXPECT_EQ(rez::testing::read_file(installed).size(), fs::file_size(rig.carried()));
  const auto record = json::parse(rez::testing::read_file(home.dir / "home/.local/share/rez-zevireru/zavava-installed.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ(keys_of(*record), (std::vector<std::string>{"from", "to", "len", "modified"}));
  EXPECT_EQ(kf::str(*record, "to"), installed.string());
  // The daemon outlives the one-shot kivd, on the port it was given.
  EXPECT_TRUE(rez::testing::process_alive(*pid));
  // Position 0 means that the file begins with the port; what follows the number, such as a
  // newline, does not matter.
  EXPECT_EQ(rez::testing::read_file(home.root() / ".rez/zavava/port").find(std::to_string(rig.port)), 0u);
  // No systemd session: systemctl was asked, and nothing more.
  EXPECT_NE(rig.calls().find(R"(["systemctl","--user","show-environment"])"), std::string::npos) << rig.calls();
  EXPECT_EQ(rig.calls().find("enable"), std::string::npos);

  kf::Child again(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--ensure-zavava"}, env);
  ASSERT_EQ(again.wait(std::chrono::seconds(30)), 0) << again.err();
  EXPECT_EQ(again.out(), "doz-irodaz: The graph daemon is running.\n");
  // The same pid: the second run started no new process.
  EXPECT_EQ(started.note(), pid);
}

// One kivd is taken through both ways of running the daemon: first as a detached process, with
// requests it must refuse, then, once the systemd-on file exists, as a unit. The stop between them
// matters, because the second half needs a daemon that the unit started.
TEST(ZavavaServiceOnKivd, TheRoutesStatusActionsAndTheSystemdUnit) {
  Rig_zavava_service rig;
  rez::testing::TempDir unused;
  // The fake finds the projects folder in REZ_PROJECTS_DIR, which kivd sets
  // from --root for its children.
  auto env = rig.env(unused.path());
  // The projects folder belongs to k.home, which does not exist until kf::Served is built, so no
  // fixed value could be given here.
  env.erase("FAKE_ROOT");
  kf::Served k(env);
  ASSERT_TRUE(k.healthy);
  Started started{k.home.root()};
  const fs::path installed = k.home.dir / "home/.local/bin/doz-irodaz";

  // At start the carried copy was installed and started for the folder.
  auto st = kf::Answer{};
  json::Value v;
  // kivd answers requests before its keep-up has the daemon running, so the status is asked up to
  // 200 times, 100 ms apart: about 20 s.
  for (int i = 0; i < 200; ++i) {
    st = kf::call_as(k.port, kf::kToken, "GET", "/api/zavava/service");
    ASSERT_EQ(st.status, 200u) << st.body;
    v = st.json();
    if (answering(v)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(answering(v)) << st.body;
  const auto first = started.note();
  ASSERT_TRUE(first);
  // The same keys in the same order as in zavava_service_test.cpp; a new key has to be added in
  // both places.
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"unit", "mode", "root", "binary", "systemd", "unitFile", "enabled",
                                                  "active", "answering", "otherRoot", "port", "pid", "health", "next",
                                                  "problems", "commands"}));
  // The systemd-on file is not there yet, so the fake refuses show-environment and the daemon runs
  // detached.
  EXPECT_EQ(kf::str(v, "mode"), "process");
  EXPECT_EQ(kf::str(v, "next"), "none");
  EXPECT_EQ(kf::num(v, "pid"), *first);
  EXPECT_EQ(kf::num(v, "port"), rig.port);
  EXPECT_EQ(json::write(kf::member(v, "binary")), R"({"present":true,"path":")" + installed.string() +
                                                      R"(","bundled":")" + rig.carried().string() +
                                                      R"(","canInstall":true})");

  // Action names are matched with their case, so "Start" is unknown. A body with the wrong type is
  // refused with 400. A body of only a newline counts as no body, so that request reaches the
  // action and fails with 409 because the program is already installed.
  struct Case {
    const char* action;
    const char* body;
    unsigned status;
    std::string error;
  } refusals[] = {
      {"Start", "", 404, "no such action \"Start\": install-binary, install, start, restart or stop"},
      {"install-binary", R"({"overwrite":"yes"})", 400, "the body is {\"overwrite\": true} or nothing: "},
      {"install-binary", "\n", 409,
       "A doz-irodaz is already installed at " + installed.string() +
           ": it is left as it is (pass overwrite to replace it with the copy REZ carries)."},
  };
  for (const auto& c : refusals) {
    auto a = kf::call_as(k.port, kf::kToken, "POST", std::string("/api/zavava/service/") + c.action, c.body);
    EXPECT_EQ(a.status, c.status) << c.action << " " << a.body;
    // Only the beginning is compared, because the 400 message goes on with the details after its
    // colon.
    EXPECT_TRUE(kf::str(a.json(), "error").starts_with(c.error)) << a.body;
  }
  // An empty object is accepted like no body. Without a session there is no unit to write, and
  // that is reported as a success with an explanation, not as an error.
  auto no_unit = kf::call_as(k.port, kf::kToken, "POST", "/api/zavava/service/install", "{}");
  ASSERT_EQ(no_unit.status, 200u) << no_unit.body;
  EXPECT_EQ(kf::str(no_unit.json(), "message"),
            "There is no systemd user session, so there is no unit to install: Start runs the daemon as a detached "
            "process.");

  // Stop ends the daemon by its pid; the keep-up leaves it down.
  auto stop = kf::call_as(k.port, kf::kToken, "POST", "/api/zavava/service/stop");
  ASSERT_EQ(stop.status, 200u) << stop.body;
  EXPECT_EQ(kf::str(stop.json(), "message"), "Stopped.");
  // The state in the reply is taken after the stop, so it already shows the daemon down.
  EXPECT_FALSE(answering(kf::member(stop.json(), "state")));
  EXPECT_TRUE(gone_within(*first, std::chrono::seconds(10)));

  // With a user session the unit is written and systemd runs the daemon.
  rez::testing::write_file(rig.fakes / "systemd-on", "");
  // The session appeared while kivd was running, so this also shows that the session is asked for
  // anew and not remembered from the start.
  auto unit = kf::call_as(k.port, kf::kToken, "POST", "/api/zavava/service/install", R"({"overwrite":false})");
  ASSERT_EQ(unit.status, 200u) << unit.body;
  const fs::path unit_file = k.home.config() / "systemd/user/doz-irodaz.service";
  EXPECT_EQ(kf::str(unit.json(), "message"),
            "Wrote " + unit_file.string() + " and started it; it answers on 127.0.0.1:" + std::to_string(rig.port) + ".");
  const std::string text = rez::testing::read_file(unit_file);
  // One search over three joined lines checks that they follow each other directly, and that the
  // installed path is written from %h.
  EXPECT_NE(text.find("ExecStart=%h/.local/bin/doz-irodaz\nEnvironment=\"REZ_PROJECTS_DIR=" + k.home.root().string() +
                      "\"\nEnvironment=\"DOZ_IRODAZ_PORT=" + std::to_string(rig.port) + "\"\n"),
            std::string::npos)
      << text;
  for (const char* call : {R"(["systemctl","--user","daemon-reload"])",
                           R"(["systemctl","--user","reset-failed","doz-irodaz.service"])",
                           R"(["systemctl","--user","enable","--now","doz-irodaz.service"])"})
    EXPECT_NE(rig.calls().find(call), std::string::npos) << call << "\n" << rig.calls();
  // Another process than first, so it has to be noted separately to be ended with the test.
  const auto by_unit = started.note();
  ASSERT_TRUE(by_unit);
  const json::Value state = kf::member(unit.json(), "state");
  EXPECT_EQ(kf::str(state, "mode"), "systemd");
  EXPECT_EQ(json::write(kf::member(state, "unitFile")),
            R"({"present":true,"path":")" + unit_file.string() + R"(","managedByRez":true,"stale":false})");
  EXPECT_TRUE(kf::member(state, "enabled").as_bool());

  // Under the unit, stop is systemd's.
  auto unit_stop = kf::call_as(k.port, kf::kToken, "POST", "/api/zavava/service/stop");
  ASSERT_EQ(unit_stop.status, 200u) << unit_stop.body;
  EXPECT_EQ(kf::str(unit_stop.json(), "message"), "Stopped.");
  // The log shows that the stop went through systemctl; the fake then ends the process that the
  // pid file names.
  EXPECT_NE(rig.calls().find(R"(["systemctl","--user","stop","doz-irodaz.service"])"), std::string::npos);
  EXPECT_TRUE(gone_within(*by_unit, std::chrono::seconds(10)));
}

// The daemon kivd starts gets neither the machine token nor the terminal
// credential, holds no descriptor of kivd's own lock, and keeps running
// when kivd is ended with SIGTERM; a new kivd on the same data folder then
// starts beside it.
TEST(ZavavaServiceOnKivd, TheStartedDaemonHoldsNoSecretNorTheLockAndOutlivesKivd) {
  kf::Home home;
  Rig_zavava_service rig;
  Started started{home.root()};
  auto env = rig.env(home.root());
  // Port 0 leaves the choice of kivd's own port to the system; it is read back below through
  // port_of.
  const std::vector<std::string> args = {"--data-dir", home.data().string(), "--root", home.root().string(),
                                         "--port", "0"};
  // Outside the block, because the pid is needed after the first kivd is gone.
  std::optional<pid_t> pid;
  {
    kf::Child k(home, args, env);
    auto info = kf::wait_info(home.data());
    ASSERT_TRUE(info) << k.err();
    const auto port = kf::port_of(*info);
    ASSERT_TRUE(kf::wait_healthy(port, false)) << k.err();
    // Whether the keep-up was faster or this request starts the daemon, the answer is 200 and a
    // pid file exists afterwards.
    auto a = kf::call(port, "POST", "/api/zavava/service/start");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200u) << a->body;
    pid = started.note();
    ASSERT_TRUE(pid);

    const std::string environ = rez::testing::read_file("/proc/" + std::to_string(*pid) + "/environ");
    std::vector<std::string> names;
    // The entries in /proc/<pid>/environ are separated by NUL bytes. Only the part before "=" is
    // kept, so A=b=c gives A. A last entry without a NUL is taken whole and ends the loop.
    for (std::size_t at = 0; at < environ.size();) {
      const std::size_t end = environ.find('\0', at);
      const std::string kv = environ.substr(at, end == std::string::npos ? std::string::npos : end - at);
      names.push_back(kv.substr(0, kv.find('=')));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    // With no names at all, the two checks below would pass without having looked at anything.
    ASSERT_FALSE(names.empty());
    for (const char* secret : {"MACHINE_TOKEN", "REZ_API_TOKEN"})
      EXPECT_EQ(std::find(names.begin(), names.end(), secret), names.end()) << secret;
    std::error_code ec;
    // With an error code, a descriptor that closes during the walk gives an empty target, which
    // differs from kivd.lock, instead of an exception.
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(*pid) + "/fd", ec)) {
      const auto target = fs::read_symlink(fd.path(), ec);
      EXPECT_NE(target.filename(), "kivd.lock") << target;
    }

    ASSERT_EQ(::kill(k.pid(), SIGTERM), 0);
    // Any result but -1 is accepted; the exit status itself is not what is tested.
    EXPECT_NE(k.wait(std::chrono::seconds(20)), -1) << k.err();
  }
  EXPECT_TRUE(rez::testing::process_alive(*pid));

  std::error_code ec;
  // The error code makes a file that is already missing no failure.
  fs::remove(home.data() / "kivd.json", ec);
  kf::Child next(home, args, env);
  auto info = kf::wait_info(home.data());
  ASSERT_TRUE(info) << next.err();
  EXPECT_TRUE(kf::wait_healthy(kf::port_of(*info), false)) << next.err();
  // Asked again, because a second kivd on the same folders must neither end nor replace the
  // running daemon.
  EXPECT_TRUE(rez::testing::process_alive(*pid));
  ASSERT_EQ(::kill(next.pid(), SIGINT), 0);
  EXPECT_NE(next.wait(std::chrono::seconds(20)), -1) << next.err();
}

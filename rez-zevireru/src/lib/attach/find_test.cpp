// Finding, starting and standing in for kivd against the real program.
// systemctl and systemd-run cannot run here (no user manager in CI): fakes
// first on PATH log their arguments and start the real kivd as the unit
// would.
#include "lib/attach/find.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/testing/http_stub.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "proc/alive/alive.hpp"

namespace {

namespace fs = std::filesystem;
namespace desktop = rez::desktop;
namespace kf = rez::kivd_fixture;
using namespace std::chrono_literals;

using Env = rez::testing::ScopedEnv;

void write(const fs::path& p, const std::string& text) {
  // The parent folders are made first because an ofstream creates only the file itself; a file
  // already there is emptied and written anew.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Reads to the end of the stream instead of asking for a size first, since files under /proc
// report a size of 0. A file that cannot be opened gives an empty string, which lets the failure
// messages below print a log that may not exist.
std::string read_find(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Field n (from 1) of /proc/pid/stat after the command.
long stat_field(pid_t pid, int n) {
  const std::string s = read_find("/proc/" + std::to_string(pid) + "/stat");
  // The command sits in parentheses and may itself hold spaces or ')', so the cut is made at the
  // last ')'. Skipping that and the space after it leaves field 3, the state, in front.
  std::string rest = s.substr(s.rfind(')') + 2);
  // Each turn drops one field: for n = 4 a single turn turns "S 1 812 812 ..." into "1 812 812
  // ...", and the parent's pid is then read up to the next space.
  for (int i = 3; i < n; ++i) rest = rest.substr(rest.find(' ') + 1);
  return std::stol(rest.substr(0, rest.find(' ')));
}

// Compares the targets of the process's descriptor links with the path as text, so `file` has to
// be absolute and spelled as the kernel shows it. A process whose folder cannot be listed counts
// as holding nothing.
bool holds_file(pid_t pid, const fs::path& file) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code ec2;
    // A descriptor closed between the listing and this read gives an empty path, which does not
    // match.
    if (fs::read_symlink(e.path(), ec2) == file) return true;
  }
  return false;
}

// Ends a kivd that is not the test's child, and waits for it to go.
void end(std::uint32_t pid) {
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  // waitpid works only for children, so the process is polled instead: up to 300 times 50 ms,
  // about 15 seconds, for an orderly end before SIGKILL.
  for (int i = 0; i < 300 && rez::process::is_alive(pid); ++i) std::this_thread::sleep_for(50ms);
  if (rez::process::is_alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// Ends the started kivd however the test leaves.
struct Ends {
  // 0 means there is nothing to end. The check in the destructor matters, since kill with pid 0
  // would signal the test's own process group.
  std::uint32_t pid = 0;
  ~Ends() {
    if (pid) end(pid);
  }
};

// Table test of the two environment rules, with nullopt standing for an unset variable. The attach
// rows show that blanks and tabs are trimmed but case counts: "Never" still allows attaching.
TEST(FindService, TheRulesFromTheEnvironment) {
  struct AttachCase {
    std::optional<std::string> value;
    bool allowed;
  } attach[] = {{std::nullopt, true}, {"never", false}, {"  never\t", false}, {"Never", true}, {"no", true}};
  for (const auto& c : attach) {
    Env e("REZ_ATTACH", c.value);
    EXPECT_EQ(desktop::attach_allowed(), c.allowed) << c.value.value_or("(unset)");
  }
  rez::testing::TempDir root;
  // A recognised word in the variable beats the workspace file, so "off" wins over true there. "2"
  // is neither a yes nor a no, so the file decides. In the file only a JSON true enables: the
  // string "yes", text that does not parse and a missing file all give false.
  struct HostCase {
    std::optional<std::string> value;
    std::string workspace;  // empty: none
    bool enabled;
  } host[] = {
      {"TRUE", "", true},
      {" on ", "", true},
      {"off", R"({"terminal":{"restore":{"daemonHost":true}}})", false},
      {"2", R"({"terminal":{"restore":{"daemonHost":true}}})", true},
      {std::nullopt, R"({"terminal":{"restore":{"daemonHost":true}}})", true},
      {std::nullopt, R"({"terminal":{"restore":{"daemonHost":"yes"}}})", false},
      {std::nullopt, "not json", false},
      {std::nullopt, "", false},
  };
  for (const auto& c : host) {
    Env e("REZ_DAEMON_HOST", c.value);
    // Removed before each row, or a row without a workspace would still read the file left by the
    // row before it.
    fs::remove(root.path() / "workspace.json");
    if (!c.workspace.empty()) write(root.path() / "workspace.json", c.workspace);
    EXPECT_EQ(desktop::daemon_host_enabled(root.path()), c.enabled) << c.value.value_or("(unset)") << " " << c.workspace;
  }
}

TEST(FindService, TheLockFilesOfTheDataFolder) {
  rez::testing::TempDir d;
  // Neither folder exists yet, so taking the lock also has to make the parents.
  const fs::path data = d.path() / "new" / "data";
  auto first = desktop::take_window_lock(data);
  ASSERT_TRUE(first.has_value());
  // Refused although both attempts come from one process: the lock belongs to the opened file, not
  // to the process, so one test can play two windows.
  EXPECT_FALSE(desktop::take_window_lock(data).has_value());  // the second window
  first->close();
  EXPECT_TRUE(desktop::take_window_lock(data).has_value());

  EXPECT_TRUE(desktop::service_lock_free(data));
  // Opened without O_CREAT: the probe just above has already made the file. The descriptor stays
  // open until the claim below has been refused, because closing it drops the lock.
  const int held = ::open((data / "kivd.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(desktop::service_lock_free(data));
  // A lock held without a kivd.json that answers: polled until the limit.
  EXPECT_FALSE(desktop::find_service(data, 300ms).has_value());

  // While kivd.lock is held nothing is claimed; else kivd.json names this process.
  rez::testing::TempDir root;
  auto claimed = desktop::claim_info(data, 4242, root.path());
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  // A held lock is not an error: the result has a value, and the optional inside it is empty.
  EXPECT_FALSE(claimed->has_value());
  EXPECT_FALSE(fs::exists(data / "kivd.json"));
  ::close(held);
  // The limit of ten seconds is not waited out, since a free lock ends the search before any
  // polling.
  EXPECT_FALSE(desktop::find_service(data, 10s).has_value());  // free: none at once
  claimed = desktop::claim_info(data, 4242, root.path());
  ASSERT_TRUE(claimed && claimed->has_value());
  EXPECT_EQ((*claimed)->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(rez::daemon::read_info_file(data)->port, 4242);
  // Only this process's kivd.json is removed.
  write(data / "kivd.json", R"({"pid":1,"port":7,"root":"/r","version":"v","startedAt":0})");
  // The file names pid 1, not this process, so it has to survive the call.
  desktop::remove_own_info(data);
  EXPECT_TRUE(fs::exists(data / "kivd.json"));
  // Claims over the foreign file just written: the free lock decides, not what kivd.json says.
  // After this the file names this process and can be removed.
  ASSERT_TRUE(desktop::claim_info(data, 4242, root.path()));
  desktop::remove_own_info(data);
  EXPECT_FALSE(fs::exists(data / "kivd.json"));
}

// Runs the search against a real kivd first, then against a stub that meets every condition but
// the mode: the lock is held, kivd.json leads to its port and the service name is right.
TEST(FindService, AttachesOnlyToAHeadlessKivd) {
  kf::Served k;
  ASSERT_TRUE(k.healthy);
  auto found = desktop::find_service(k.home.data(), 5s);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->pid, static_cast<std::uint32_t>(k.k.pid()));
  EXPECT_EQ(found->port, k.port);

  // A process holding the lock whose health says "desktop" is never attached.
  rez::testing::TempDir d;
  rez::testing::HttpStub window([](const rez::testing::HttpStub::Seen&) {
    return rez::testing::HttpStub::Reply{200, "application/json", R"({"service":"rez-platform","mode":"desktop"})"};
  });
  // The test holds the lock itself, because with a free lock the search would give up before it
  // asked the stub anything.
  const int held = ::open((d.path() / "kivd.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  write(d.path() / "kivd.json", R"({"pid":1,"port":)" + std::to_string(window.port()) +
                                    R"(,"root":"/r","version":"v","startedAt":0})");
  EXPECT_FALSE(desktop::find_service(d.path(), 400ms).has_value());
  // Polling every 150 ms within 400 ms leaves room for about three requests, near 0, 150 and 300
  // ms. Asking for two allows for a slow machine.
  EXPECT_GE(window.seen().size(), 2u);  // asked again until the limit
  ::close(held);
}

// Starts the real kivd the detached way and then inspects it through /proc: its parent, group and
// session, its open files and its environment.
TEST(StartService, ADetachedKivdIsOnItsOwnAndHoldsNoWindowFile) {
  kf::Home home;
  const auto port = kf::free_port();
  Env data_env("REZ_DATA_DIR", home.data().string());
  Env port_env("REZ_API_PORT", std::to_string(port));
  Env start("REZ_KIVD_START", "detached");
  Env runtime("XDG_RUNTIME_DIR", home.dir.path().string());  // set, and skipped by "detached"
  // Put into the window's environment on purpose, so that its absence from kivd's environment at
  // the end proves something.
  Env token("MACHINE_TOKEN", kf::kToken);
  {
    // A path that is set but names no file is final: the search does not go on to a kivd
    // elsewhere. The block restores the variable before the real path is set below.
    Env bin("REZ_KIVD_BIN", "/nope");
    auto none = desktop::start_service(home.data(), home.root(), 5s);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "there is no kivd to start (it ships beside the app; set REZ_KIVD_BIN to say where it is)");
  }
  Env bin("REZ_KIVD_BIN", (rez::testing::bin_dir() / "kivd").string());
  // The lock file opened below needs its folder to exist, as O_CREAT makes no folders.
  fs::create_directories(home.data());
  fs::create_directories(home.root());
  // A descriptor of the window that is not even close-on-exec.
  const int window_file = ::open((home.data() / "desktop.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(window_file, 0);
  auto started = desktop::start_service(home.data(), home.root(), 40s);
  ::close(window_file);
  ASSERT_TRUE(started.has_value()) << started.error() << "\n" << read_find(home.data() / "kivd.log");
  // Declared before any further check, so that an ASSERT which leaves the test early still ends
  // the started kivd.
  Ends ends{started->info.pid};
  const auto k = static_cast<pid_t>(started->info.pid);
  EXPECT_EQ(desktop::kind_name(started->kind), "Detached");
  EXPECT_EQ(started->info.port, port);
  // Fields 4, 5 and 6 are the parent, the process group and the session. If kivd shared the group
  // or session, a signal meant for the window's terminal could reach it too.
  EXPECT_NE(stat_field(k, 4), ::getpid());   // parent
  EXPECT_NE(stat_field(k, 5), ::getpgrp());  // group
  EXPECT_NE(stat_field(k, 6), ::getsid(0));  // session
  EXPECT_FALSE(holds_file(k, home.data() / "desktop.lock"));
  struct stat st {};
  ASSERT_EQ(::stat((home.data() / "kivd.log").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions alone to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The started kivd read the token from the secrets file, not from the window.
  EXPECT_EQ(read_find("/proc/" + std::to_string(k) + "/environ").find("MACHINE_TOKEN="), std::string::npos);
}

// Fake systemctl and systemd-run: each logs its caller's pid and its
// arguments, one line per call, and answers as a user manager would; "start"
// and systemd-run start the real kivd detached from the fake.
struct FakeSystemd {
  // Must stay declared before `log`, whose initialiser uses its path, since members are
  // initialised in the order of declaration. The folder goes with this object, so the object has
  // to outlive each call to the fakes.
  rez::testing::TempDir bin;
  fs::path log = bin.path() / "calls.log";
  FakeSystemd(bool unit_exists, const fs::path& data, const fs::path& root, std::uint16_t port) {
    const std::string kivd = (rez::testing::bin_dir() / "kivd").string();
    // The verb is "$2" because "--user" comes first. "cat" answers whether the unit exists;
    // "start" puts kivd in the background in a session of its own and exits 0 at once, as
    // --no-block would. Other verbs exit 1.
    write(bin.path() / "systemctl",
          "#!/bin/sh\necho \"$PPID systemctl $*\" >> '" + log.string() + "'\n"
          "case \"$2\" in\n"
          "  cat) " + std::string(unit_exists ? "exit 0" : "exit 1") + " ;;\n"
          "  show-environment) exit 0 ;;\n"
          "  start) setsid '" + kivd + "' --root '" + root.string() + "' --port " + std::to_string(port) +
              " --data-dir '" + data.string() + "' </dev/null >>'" + (data / "unit.log").string() +
              "' 2>&1 & exit 0 ;;\n"
          "esac\nexit 1\n");
    // Drops the arguments up to and including "--" and runs the rest as the command. The --setenv
    // values are therefore only logged; kivd gets the environment handed down through the fake.
    write(bin.path() / "systemd-run",
          "#!/bin/sh\necho \"$PPID systemd-run $*\" >> '" + log.string() + "'\n"
          "while [ \"$1\" != \"--\" ]; do shift; done; shift\n"
          "setsid \"$@\" </dev/null >>'" + (data / "unit.log").string() + "' 2>&1 &\nexit 0\n");
    // An ofstream makes files without the execute bit, and the fakes could not be run without it.
    fs::permissions(bin.path() / "systemctl", fs::perms::owner_all);
    fs::permissions(bin.path() / "systemd-run", fs::perms::owner_all);
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(log);
    // Only the window's own calls: the started kivd asks the user manager
    // too (its terminals' memory scopes, the graph daemon's unit).
    const std::string mine = std::to_string(::getpid()) + " ";
    // With this process as pid 4242, "4242 systemctl --user cat kivd.service" is kept without its
    // first five characters. The space in the prefix keeps pid 424 from matching lines of pid
    // 4242.
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(mine)) out.push_back(line.substr(mine.size()));
    return out;
  }
};

// Checks each systemd way by its outcome and by the exact commands the window ran. Each row gets
// its own folders, port and fakes, so no row sees another's calls or service.
TEST(StartService, TheSystemdWaysAsTheModeAllows) {
  struct Case {
    const char* mode;
    bool unit_exists;
    const char* kind;   // empty: the start fails
    const char* error;  // when it fails
  } cases[] = {
      {"unit", true, "Unit", ""},
      {"transient", false, "Transient", ""},
      {"unit", false, "", "no way to start kivd was allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.unit_exists ? " with the unit" : " without the unit"));
    kf::Home home;
    fs::create_directories(home.data());
    fs::create_directories(home.root());
    const auto port = kf::free_port();
    FakeSystemd fake(c.unit_exists, home.data(), home.root(), port);
    // Copied into a string before PATH is replaced, since the pointer from getenv may not outlive
    // the change. The old value stays behind the fakes because their scripts still need setsid.
    const std::string old_path = std::getenv("PATH");
    Env path("PATH", fake.bin.path().string() + ":" + old_path);
    Env data_env("REZ_DATA_DIR", home.data().string());
    Env projects("REZ_PROJECTS_DIR", home.root().string());
    Env port_env("REZ_API_PORT", std::to_string(port));
    Env start("REZ_KIVD_START", c.mode);
    Env runtime("XDG_RUNTIME_DIR", home.dir.path().string());
    Env bin("REZ_KIVD_BIN", (rez::testing::bin_dir() / "kivd").string());
    auto started = desktop::start_service(home.data(), home.root(), 40s);
    const auto calls = fake.calls();
    if (!*c.kind) {
      ASSERT_FALSE(started.has_value());
      EXPECT_EQ(started.error(), c.error);
      // One call and no more: in mode "unit" a missing unit ends the attempt, without falling back
      // to a transient unit or a detached process.
      EXPECT_EQ(calls, std::vector<std::string>{"systemctl --user cat kivd.service"});
      continue;
    }
    ASSERT_TRUE(started.has_value()) << started.error() << "\n" << read_find(home.data() / "unit.log");
    // Destroyed at the end of the row and before the fakes and the home folder, which were
    // declared earlier, so kivd has ended when its files are removed.
    Ends ends{started->info.pid};
    EXPECT_EQ(desktop::kind_name(started->kind), c.kind);
    if (std::string(c.kind) == "Unit") {
      EXPECT_EQ(calls, (std::vector<std::string>{"systemctl --user cat kivd.service",
                                                 "systemctl --user start --no-block kivd.service"}));
    } else {
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[0], "systemctl --user show-environment");
      // Only what varies is left open: the six hex digits of the unit name and the values of PATH,
      // HOME and the projects folder. The order of the options is part of the check, and \S+ needs
      // paths without spaces.
      EXPECT_TRUE(rez::testing::matches(
          calls[1],
          "systemd-run --user --quiet --collect --unit=kivd-for-window-[0-9a-f]{6} "
          "--description=Rez Zevireru control plane \\(kivd\\), started for the window -p OOMPolicy=continue "
          "--slice=session.slice -p ManagedOOMPreference=avoid -p KillMode=mixed -p TimeoutStopSec=30 "
          "--setenv=PATH=\\S+ --setenv=HOME=\\S+ --setenv=REZ_PROJECTS_DIR=\\S+ --setenv=REZ_API_PORT=" +
              std::to_string(port) + " -- \\S+/kivd --root " + home.root().string() + " --port " +
              std::to_string(port) + " --data-dir " + home.data().string()))
          << calls[1];
    }
  }
}

}  // namespace

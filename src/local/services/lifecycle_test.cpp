// The lifecycle over the catalogue: command lifecycles with real children,
// compose projects through the fake docker, entries without a lifecycle,
// the arms this build has no code for, open and probe.
#include "local/services/lifecycle.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/json/value.hpp"
#include "base/env/env.hpp"
#include "base/testing/testing.hpp"
#include "service/logs/logs.hpp"
#include "storedb/containers/containers.hpp"
#include "storedb/provision/fake_docker.hpp"

namespace rez::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary home and catalogue file for one test.
struct Setting {
  // The destructor's body runs before this member is destroyed, so HOME has left the folder by
  // then.
  testing::TempDir dir;
  std::string old_home;
  Setting() {
    old_home = rez::env::raw("HOME").value_or("");
    fs::create_directories(dir / "home");
    rez::env::set_process("HOME", (dir / "home").c_str());
    rez::env::set_process("REZ_SERVICES_CATALOG", (dir / "catalog.json").c_str());
    // Done at both ends, so an answer about Docker remembered from one test is not carried into
    // the next.
    containers::forget_docker_available();
  }
  ~Setting() {
    rez::env::set_process("HOME", old_home.c_str());
    rez::env::unset_process("REZ_SERVICES_CATALOG");
    containers::forget_docker_available();
  }
  // Takes the entries already joined by commas and adds only the array's brackets; a second call
  // replaces the whole file.
  void catalogue(const std::string& entries) const { testing::write_file(dir / "catalog.json", "[" + entries + "]"); }
};

// `extra` is spliced in right after the icon, so it is either empty or starts with a comma:
// `,"port":4000` gives `..."icon":"i","port":4000}`.
std::string catalogue_entry(const std::string& id, const std::string& extra) {
  return R"({"id":")" + id + R"(","name":"Mine","description":"D","icon":"i")" + extra + "}";
}

// A loopback listener that accepts and drops, for the TCP check.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  // Nothing here calls accept: the kernel completes the handshake for connections in the backlog,
  // and that is all a TCP connect check sees.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays 0, so bind gets a free port picked by the kernel and tests cannot collide on
    // a fixed number; getsockname reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // The address answers only while this object lives, so a test declares it before the calls that
  // connect to it.
  ~Listener() { ::close(fd); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

TEST(ServiceLifecycle, ACommandLifecycleRunsItsArgvInItsFolder) {
  Setting s;
  testing::FakeDocker docker;  // the entry needs the engine: `info` answers
  fs::create_directories(s.dir / "home/work");
  // The commands write to the relative name `ran.log`, so the file turns up here only if `~/work`
  // was expanded and used as the child's folder.
  const std::string log = (s.dir / "home/work/ran.log").string();
  s.catalogue(catalogue_entry("mine", R"(,"port":4000,"lifecycle":{"kind":"command","cwd":"~/work",)"
                            R"("start":["sh","-c","pwd >> ran.log; echo started"],)"
                            R"("install":["sh","-c","echo installed >> ran.log"],)"
                            R"("logs":["sh","-c","echo 'a log line'"]})") +
              "," + catalogue_entry("bare", R"(,"lifecycle":{"kind":"command","start":["false"],"stop":["sh","-c","echo it broke; exit 4"]})"));
  auto started = start("mine");
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->id, "mine");
  EXPECT_TRUE(started->managed && started->installed && started->docker_available);
  EXPECT_FALSE(started->running || started->reachable);  // no browseUri
  EXPECT_EQ(started->port, 4000);
  ASSERT_TRUE(install("mine"));
  // The child's `pwd` prints the folder with symbolic links resolved, hence canonical. The exact
  // text also shows that start ran once, then install once, and that `echo started` went to the
  // output and not to the file.
  EXPECT_EQ(testing::read_file(log), fs::canonical(s.dir / "home/work").string() + "\ninstalled\n");
  EXPECT_EQ(logs("mine", 200).value_or("?"), "a log line\n");

  // The calls run in order while the array is being built; the loop only compares. `false` prints
  // nothing, so its failure is worded from the command's name, while a child that printed
  // something before exiting with 4 has that output as its message, line feed included.
  struct Case {
    Result<ServiceStatus> got;
    std::string why;
  } cases[] = {
      {stop("mine"), "'mine' declares no stop command"},
      {install("bare"), "'bare' declares no install command"},
      {start("bare"), "false failed"},
      {stop("bare"), "it broke\n"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.why;
    EXPECT_EQ(c.got.error().message, c.why);
  }
  // Kept out of the table because logs answers a Result of a string, not of a status.
  EXPECT_EQ(logs("bare", 10).error().message, "'bare' declares no logs command");
  EXPECT_EQ(run_argv({}, std::nullopt, 1s).error().message, "empty command");
  // The child would sleep 5 s against a limit of 1 s; the sentence names the command as `sh -c`
  // and leaves the script out.
  EXPECT_EQ(run_argv({"sh", "-c", "sleep 5"}, std::nullopt, 1s).error().message, "sh -c gave up after 1s");
}

TEST(ServiceLifecycle, AComposeLifecycleGoesThroughTheEngine) {
  Setting s;
  testing::FakeDocker docker;
  testing::write_file(s.dir / "home/stack/compose.yaml", "services: {}\n");
  // `stack` has a file that exists and a project name; `gone` points at a file that does not exist
  // and names no project.
  s.catalogue(catalogue_entry("stack", R"(,"lifecycle":{"kind":"compose","file":"~/stack/compose.yaml","project":"st"})") + "," +
              catalogue_entry("gone", R"(,"lifecycle":{"kind":"compose","file":"/nowhere/compose.yaml"})"));
  const std::string file = (s.dir / "home/stack/compose.yaml").string();
  auto before = service_status("stack");
  ASSERT_TRUE(before);
  // Nothing has run yet: the compose file's presence alone makes the service installed.
  EXPECT_TRUE(before->installed);
  EXPECT_FALSE(before->running);
  // Forgets the calls made by the status above, so the loop below judges only what install ran.
  docker.clear_log();
  auto installed_only = install("stack");  // images come with `up`
  ASSERT_TRUE(installed_only);
  // The leading space makes this match `up` as an argument of its own.
  for (const auto& line : docker.calls()) EXPECT_EQ(line.find(" up"), std::string::npos) << line;
  auto up = start("stack");
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_TRUE(up->running);
  // The project goes in as `-p st`, and the file as the absolute path that `~/` expands to.
  EXPECT_TRUE(docker.called("compose -p st -f " + file + " up -d"));
  EXPECT_EQ(logs("stack", 2).value_or("?"), "st | line 1\nst | line 2\n");
  // Compared as an optional, so an answer of none would fail here just as a no would.
  EXPECT_EQ(installed("stack"), true);
  EXPECT_EQ(installed("gone"), false);
  EXPECT_EQ(service_status("gone")->installed, false);
  // The engine's own output is appended to the step that failed, `compose down: `; once the
  // failure is lifted below, the same stop succeeds.
  docker.make_fail("compose_fails");
  auto refused = stop("stack");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "compose down: the engine refused\n");
  docker.stop_failing("compose_fails");
  auto down = stop("stack");
  ASSERT_TRUE(down);
  EXPECT_FALSE(down->running);
}

TEST(ServiceLifecycle, EveryActionCountsTwiceAndTellsTheHook) {
  Setting s;
  s.catalogue(catalogue_entry("plain", ""));
  int told = 0;
  // The hook refers to the local `told`, so it has to be cleared before the test returns, or a
  // later test's action would call into a dead frame.
  set_on_change([&] { ++told; });
  // The counter belongs to the whole process and other tests move it too, so only the difference
  // is compared.
  const auto before = change_counter();
  EXPECT_EQ(start("plain").error().message, not_managed_error("plain"));
  EXPECT_FALSE(stop("nope"));
  EXPECT_TRUE(service_status("plain"));  // reading counts nothing
  // Two actions, each counted at its beginning and its end, make 4. Both failed, one on an entry
  // without a lifecycle and one on an unknown id, so a refused action counts in full.
  EXPECT_EQ(change_counter() - before, 4u);
  EXPECT_EQ(told, 4);
  set_on_change(nullptr);
  EXPECT_EQ(installed("plain"), std::nullopt);
}

// Readers on many threads see the counter only rise while actions run on
// others, and each action is counted twice, at its beginning and its end.
TEST(ServiceLifecycle, TheChangeCounterOnlyRisesUnderConcurrentActions) {
  Setting s;
  // `true` exits at once with success and the entry needs no engine, so the threads contend on the
  // lifecycle itself and no fake docker is required.
  s.catalogue(catalogue_entry("mine", R"(,"requiresDocker":false,"lifecycle":{"kind":"command","start":["true"],"stop":["true"],"install":["true"]})"));
  std::atomic<bool> done{false};
  std::atomic<int> went_back{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r)
    readers.emplace_back([&] {
      // Each reader compares with its own last reading; equal readings are fine, only a smaller
      // one is counted as a step back.
      std::uint64_t last = change_counter();
      while (!done.load()) {
        const std::uint64_t now = change_counter();
        if (now < last) ++went_back;
        last = now;
        (void)service_status("mine");
      }
    });
  // Taken before the first actor starts, so none of their counts is missed; the readers already
  // running add nothing.
  const auto before = change_counter();
  std::vector<std::thread> actors;
  for (int a = 0; a < 4; ++a)
    actors.emplace_back([] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(install("mine"));
        EXPECT_TRUE(start("mine"));
        EXPECT_TRUE(stop("mine"));
      }
    });
  // The actors are joined before `done` is set, which keeps the readers sampling through every
  // action. The readers are joined before the test returns because they use its locals by
  // reference.
  for (auto& th : actors) th.join();
  done = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(went_back.load(), 0);
  // 4 threads, 10 rounds, 3 actions and 2 counts for each action: 240. A lost update would leave
  // the difference below that.
  EXPECT_EQ(change_counter() - before, 4u * 10u * 3u * 2u);
}

TEST(ServiceLifecycle, ArmsWithoutCodeReportTheirEntryAndRefuseToAct) {
  Setting s;
  // The engine is unusable in this test, which separates the entry that needs it from the one that
  // does not.
  testing::FakeDocker none(false);
  // No catalogue file is written here, yet db-studio and n8n are found, so these entries do not
  // depend on one.
  auto studio = service_status("db-studio");
  ASSERT_TRUE(studio);
  EXPECT_FALSE(studio->docker_available);
  EXPECT_FALSE(studio->managed);
  // The missing engine is reported ahead of the missing arm code: the answer is the Docker
  // sentence, not "not managed here yet".
  EXPECT_EQ(install("db-studio").error().message,
            "Docker is not installed or not usable. Install/start Docker, then retry.");
  auto n8n = service_status("n8n");
  ASSERT_TRUE(n8n);
  EXPECT_TRUE(n8n->docker_available);  // it needs no engine
  EXPECT_EQ(n8n->error, "n8n is not managed here yet");
  EXPECT_EQ(start("n8n").error().message, "n8n is not managed here yet");
  EXPECT_EQ(logs("n8n", 5).error().message, "n8n is not managed here yet");
  // An arm the composition gives code to answers through it.
  set_arm("convex", Arm{.status = [](const ServiceEntry& e) -> Result<ServiceStatus> {
                          ServiceStatus st;
                          st.id = e.id;
                          st.name = "from the arm";
                          return st;
                        }});
  EXPECT_EQ(service_status("convex")->name, "from the arm");
  // Arms are kept beyond the test, so one without functions is put back for those that follow.
  set_arm("convex", Arm{});
}

TEST(ServiceLifecycle, OpenStartsWaitsAndNamesTheAddress) {
  Setting s;
  Listener up;
  // Nothing listens on this port, so a connection is refused at once instead of running into a
  // timeout.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port());
  s.catalogue(catalogue_entry("live", R"(,"requiresDocker":false,"browseUri":")" + up.url() + R"(")") + "," +
              catalogue_entry("away", R"(,"requiresDocker":false,"browseUri":")" + closed + R"(")") + "," +
              catalogue_entry("noaddr", R"(,"requiresDocker":false)") + "," +
              catalogue_entry("slow", R"(,"requiresDocker":false,"browseUri":")" + closed +
                                R"(","lifecycle":{"kind":"command","start":["true"]})"));
  auto live = open("live");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->url, up.url());
  EXPECT_TRUE(live->ready);
  // It answered already, so open had no reason to start anything.
  EXPECT_FALSE(live->started);
  const auto began = std::chrono::steady_clock::now();
  auto away = open("away");  // not managed: at once
  ASSERT_TRUE(away);
  // An address that does not answer is still a success for an entry without a lifecycle; only
  // `ready` tells the caller.
  EXPECT_FALSE(away->ready || away->started);
  // Far below the default wait of 60 s, so a pass shows that open did not poll.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  auto noaddr = open("noaddr");
  ASSERT_FALSE(noaddr);
  EXPECT_TRUE(noaddr.error().bad_request);
  EXPECT_EQ(noaddr.error().message, "'noaddr' has no browseUri — add one to the service catalog so it can be opened");
  EXPECT_TRUE(open("nope").error().bad_request);
  // The start command succeeds but nothing ever listens, so open polls every 100 ms until 1 s has
  // passed. That is a timeout and not a bad request, which is why `bad_request` is false below.
  auto slow = open("slow", 1s, 100ms);
  ASSERT_FALSE(slow);
  EXPECT_FALSE(slow.error().bad_request);
  EXPECT_EQ(slow.error().message, "'slow' did not answer at " + closed + " within 1s");
}

TEST(ServiceLifecycle, ProbeTellsManagedUnmanagedAndAbsent) {
  Setting s;
  Listener up;
  testing::FakeDocker docker;
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port());
  // One entry for each outcome: `supabase` answers but has no lifecycle, `mine` has one but is
  // down, `here` has one and answers.
  s.catalogue(catalogue_entry("supabase", R"(,"port":)" + std::to_string(up.port) + R"(,"browseUri":")" + up.url() + R"(")") +
              "," + catalogue_entry("mine", R"(,"port":7,"browseUri":")" + closed + R"(","lifecycle":{"kind":"command","start":["true"]})") +
              "," + catalogue_entry("here", R"(,"browseUri":")" + up.url() + R"(","lifecycle":{"kind":"command","start":["true"]})"));
  // An unknown id is not an error for probe; it gets the same answer as a service that is not
  // there.
  auto unknown = probe("nope", std::nullopt);
  EXPECT_EQ(unknown.state, "absent");
  EXPECT_EQ(unknown.detail, "not found — REZ will install and start it");
  EXPECT_FALSE(unknown.url);
  auto theirs = probe("supabase", std::string("k"));
  EXPECT_EQ(theirs.state, "unmanaged");
  EXPECT_TRUE(theirs.needs_admin_key);
  EXPECT_EQ(theirs.detail, "an instance is answering on :" + std::to_string(up.port) +
                               " that REZ does not manage — give REZ its URL and its publishable key (Supabase has no "
                               "admin key)");
  // Tests that the optional is empty, not that it holds false: a key was passed, yet no verdict on
  // it is given.
  EXPECT_FALSE(theirs.admin_key_ok);
  auto stopped = probe("mine", std::nullopt);
  EXPECT_EQ(stopped.state, "managed-stopped");
  EXPECT_EQ(stopped.detail, "managed by REZ, will be started");
  // The entry's port is 7 while its address has another one, so this shows that the address was
  // used and not one built from the port.
  EXPECT_EQ(stopped.url, closed);  // the status's publicUri first
  auto running = probe("here", std::nullopt);
  EXPECT_EQ(running.state, "managed-running");
  EXPECT_EQ(running.detail, "managed by REZ and running");
  EXPECT_EQ(absent_probe("x", std::nullopt, false).detail,
            "not found, and Docker is not available to install it — start Docker, then check again");
}

TEST(ServiceLifecycle, TheStatusRecordLeavesAbsentMembersOut) {
  ServiceStatus st;
  st.id = "a";
  st.name = "A";
  // Booleans are written even when false; only the empty optionals disappear.
  EXPECT_EQ(json::to_json(st),
            R"({"id":"a","name":"A","running":false,"reachable":false,"installed":false,"dockerAvailable":false,"managed":false})");
  st.error = "broke";
  // Comparing from `managed` to the end shows that the error follows it directly, with the port
  // and both addresses still left out.
  EXPECT_EQ(json::to_json(st).substr(json::to_json(st).find("\"managed\"")), R"("managed":false,"error":"broke"})");
}

}  // namespace
}  // namespace rez::services

namespace rez::services {
namespace {

TEST(ServiceLifecycle, TheMemoryOptInGoesThroughItsHookAndNeverFails) {
  std::vector<std::string> roots;
  // The hook holds `roots` by reference and is therefore cleared before the test ends.
  set_memory_opt_in([&](const std::filesystem::path& root) -> Status {
    roots.push_back(root.string());
    if (root == "/broken") return fail("workspace.json is read-only");
    return {};
  });
  record_memory_opt_in("/p");
  record_memory_opt_in("/broken");  // logged, not thrown or answered
  set_memory_opt_in(nullptr);
  record_memory_opt_in("/after");
  // `/broken` is listed because the hook ran and its failure was swallowed; `/after` is missing
  // because the hook was gone by then.
  EXPECT_EQ(roots, (std::vector<std::string>{"/p", "/broken"}));
}

}  // namespace
}  // namespace rez::services

namespace rez::services {
namespace {

// An n8n engine whose every answer the test sets.
struct FakeN8n {
  std::string base = "http://127.0.0.1:5999";
  bool healthy = false, managed = true, cli = false, owned = false;
  std::optional<std::string> start_error;
  int starts = 0, stops = 0;
  // The functions hold `this`, so the fake must stay in place and outlive any arm built from it;
  // in return, a field changed by the test shows in the next call.
  N8nEngine engine() {
    return {.base_url = [this] { return base; },
            .healthy = [this] { return healthy; },
            .managed = [this] { return managed; },
            .cli_present = [this] { return cli; },
            .owned_by_this_process = [this] { return owned; },
            .start = [this]() -> Status {
              ++starts;
              if (start_error) return fail(*start_error);
              healthy = owned = true;
              return {};
            },
            .stop = [this] {
              ++stops;
              // Only an engine started through `start` goes down; one the test merely marked
              // healthy keeps answering, as in attach mode.
              if (owned) healthy = owned = false;
            }};
  }
};

// The ring also holds lines from earlier tests, oldest first, so callers look at the last element.
std::vector<std::string> n8n_log_lines() {
  std::vector<std::string> out;
  for (const auto& e : logs::ring_snapshot())
    if (e.scope == "n8n" || e.source == "n8n") out.push_back(e.message);
  return out;
}

}  // namespace

TEST(ServiceLifecycle, TheN8nArmAnswersForTheManagedEngineAndNeverInstallsIt) {
  Setting s;
  FakeN8n n8n;
  set_arm("n8n", n8n_arm(n8n.engine()));
  // Declared after `n8n`, so it is destroyed first: the arm is gone before the fake it points
  // into, even when an ASSERT leaves the test early.
  struct Reset {
    ~Reset() { set_arm("n8n", Arm{}); }
  } reset;

  auto st = service_status("n8n");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->name, "Automations (n8n)");
  EXPECT_FALSE(st->running);
  EXPECT_FALSE(st->installed);  // managed here, and no command line
  EXPECT_TRUE(st->managed);
  EXPECT_TRUE(st->docker_available);
  EXPECT_EQ(st->port, std::uint16_t{5999});
  EXPECT_EQ(st->browse_uri, "http://127.0.0.1:5999");
  EXPECT_FALSE(st->error);
  EXPECT_EQ(install("n8n").error().message,
            "n8n is not installed, and REZ does not install global npm packages for you — run "
            "tools/automation/setup.sh, or `npm install -g n8n`, then retry");
  n8n.cli = true;
  EXPECT_TRUE(install("n8n")->installed);
  // Install only checks for the command line; it must not start the engine as a side effect.
  EXPECT_EQ(n8n.starts, 0);

  n8n.start_error = "n8n did not answer within 30 s";
  EXPECT_EQ(start("n8n").error().message, "n8n did not answer within 30 s");
  n8n.start_error.reset();
  auto up = start("n8n");
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->running && up->reachable);
  auto down = stop("n8n");
  ASSERT_TRUE(down);
  EXPECT_FALSE(down->running);

  // Attach mode: somebody else's n8n that still answers is not stopped here.
  n8n.managed = false;
  // The stop above cleared `owned`, so the fake's stop now leaves this engine answering and the
  // arm has to report it.
  n8n.healthy = true;
  EXPECT_TRUE(service_status("n8n")->installed);
  EXPECT_EQ(stop("n8n").error().message,
            "n8n at http://127.0.0.1:5999 is not this process's child (attach mode, REZ_N8N_MANAGED=0) — stop it "
            "where it runs");
  EXPECT_EQ(*logs("n8n", 5),
            "n8n's managed child writes no log file — its stdout/stderr are discarded at spawn.\nIts own execution log "
            "lives in the editor at http://127.0.0.1:5999/home/executions, and its data directory is $REZ_N8N_HOME "
            "(default ~/.local/share/rez-n8n).");
  EXPECT_EQ(installed("n8n"), std::nullopt);
}

TEST(ServiceLifecycle, TheConnectAfterAnN8nStartOnlyLogsItsOutcome) {
  const fs::path root = "/nonexistent-root";
  connect_n8n_after_start(root);  // nothing filled in: nothing happens
  // The last object case has a number under `needs`, which cannot be shown as text, so the line
  // falls back to pointing at the settings.
  struct Case {
    Result<json::Value> answer;
    std::string line;
  } cases[] = {
      {json::Value(json::Object{{"connected", true}}), "started and connected"},
      {json::Value(json::Object{{"connected", false}, {"needs", "an owner password"}}),
       "started, not connected yet (an owner password)"},
      {json::Value(json::Object{{"connected", false}, {"needs", 3}}),
       "started, not connected yet (see Settings ▸ Automations)"},
      {fail("n8n is unreachable"), "started, but could not connect: n8n is unreachable"},
  };
  for (const auto& c : cases) {
    fs::path seen;
    set_n8n_connect([&](const fs::path& r) {
      seen = r;
      return c.answer;
    });
    connect_n8n_after_start(root);
    EXPECT_EQ(seen, root);
    const auto lines = n8n_log_lines();
    // Guards the back() below, which is undefined on an empty vector.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.line);
  }
  // The last hook refers to variables of a loop pass that is over, so it must not stay set.
  set_n8n_connect(nullptr);
}

}  // namespace rez::services

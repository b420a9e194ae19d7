// Graphify under load on the real kivd: builds of three applications,
// cancels, questions, asks and page reads from 16 clients for a minute,
// while the fake graphify hangs, prints 10 MB or leaves a grandchild
// behind. Every build ends (done, or cancelled by its client), no process
// of a run outlives it, answers stay cut, the ask history and the journal
// still parse, and the page listener still answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;
using namespace std::chrono_literals;

// Each run picks how it misbehaves (a calm run when fake/calm exists); every
// process it starts carries the Graphify home in its command line, and its
// pid and its grandchild's are logged with the verb and the application.
constexpr const char* kSoakGraphify = R"(#!/usr/bin/env python3
import json, os, random, subprocess, sys, time
here = os.path.dirname(os.path.abspath(__file__))
home = os.path.abspath(os.path.join(here, '..', '..'))
fake = os.path.join(home, 'fake')
out = os.environ.get('GRAPHIFY_OUT', '.')
verb = sys.argv[1]
app = os.path.basename(os.path.dirname(os.path.abspath(out)))
calm = os.path.exists(os.path.join(fake, 'calm'))
build = verb in ('extract', 'update')
mode = 'calm' if calm else random.choice(['hang', 'flood', 'grandchild'] if build else ['flood', 'grandchild', 'slow'])
child = None
if mode in ('hang', 'grandchild'):
    child = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(3600)', home + '/grandchild'])
def started(pid):
    return open('/proc/%d/stat' % pid).read().rsplit(')', 1)[1].split()[19]
with open(os.path.join(fake, 'pids.jsonl'), 'a') as f:
    for pid in [os.getpid()] + ([child.pid] if child else []):
        f.write(json.dumps({'pid': pid, 'started': started(pid), 'verb': verb, 'app': app, 'mode': mode}) + '\n')
if mode == 'hang':
    time.sleep(3600)
if mode == 'slow':
    time.sleep(random.uniform(0.2, 2.0))
if mode == 'flood':
    line = 'x' * 99 + '\n'
    for _ in range(100):
        sys.stdout.write(line * 1000)
if build:
    g = {'nodes': [{'id': 'a', 'community': 0}, {'id': 'b', 'community': 0}],
         'links': [{'source': 'a', 'target': 'b', 'confidence': 'EXTRACTED'}]}
    json.dump(g, open(os.path.join(out, 'graph.json'), 'w'))
    open(os.path.join(out, 'GRAPH_REPORT.md'), 'w').write('# Report\n')
    open(os.path.join(out, 'graph.html'), 'w').write('<html><head></head><body>graph</body></html>')
    print('AST extraction done')
else:
    print('NODE `login` [src=a.ts]')
    print('NODE signup')
sys.exit(0)
)";

// Stands in for `claude` on the PATH. It reads its input to the end before it prints, so the
// writer does not meet a closed pipe, and gives the same single JSON result whatever was asked.
constexpr const char* kSoakClaude = R"(#!/usr/bin/env python3
import json, sys
sys.stdin.read()
print(json.dumps({'type': 'result', 'is_error': False, 'result': 'It is X.\nNodes: `login`', 'total_cost_usd': 0.001}))
)";

// A missing member or one that is not a boolean counts as false, so callers need not check the
// type first.
bool is_true(const rez::json::Value& v) {
  const bool* b = v.get_bool();
  return b && *b;
}

// Processes alive (not zombies) whose command line holds `marker`.
int alive_with(const std::string& marker) {
  int n = 0;
  // With an error code, a /proc that cannot be opened gives an empty walk instead of an exception,
  // and the count is then 0.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const auto name = e.path().filename().string();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    // The command line holds arguments, not the environment, so a process that knows the home only
    // through REZ_GRAPHIFY_HOME is not counted. The fake matches by its script path, its
    // grandchild by the extra argument it is given.
    std::string cmd = rez::testing::read_file(e.path() / "cmdline");
    if (cmd.find(marker) == std::string::npos) continue;
    const std::string stat = rez::testing::read_file(e.path() / "stat");
    // The process name stands in parentheses and may hold spaces or a ')' itself, so the search is
    // for the last one. In "123 (a b) Z 1" it is at index 8, and the state is two further on, at
    // 10.
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    ++n;
  }
  return n;
}

// A process the fake logged: its pid and start time (a pid is used again).
struct Logged {
  long pid;
  // Kept as text because it is only compared for equality with the same field read from /proc
  // later.
  std::string started;
};

// Whether that very process is still alive (not a zombie).
bool still_alive(const Logged& l) {
  if (l.pid <= 0) return false;
  const std::string stat = rez::testing::read_file(fs::path("/proc") / std::to_string(l.pid) / "stat");
  const auto close = stat.rfind(')');
  // No ')' means there was no stat line to read, so the process is taken as gone.
  if (close == std::string::npos) return false;
  std::vector<std::string> fields;
  std::string field;
  // Splitting starts after ") ", so fields[0] is the state, the third field of the stat line, and
  // fields[19] is the 22nd, the start time. The fake logs the same one, with split()[19] after the
  // last ')'.
  for (char c : stat.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  fields.push_back(field);
  // The size is tested first so that index 19 exists. A process with another start time has merely
  // been given the same pid, and a zombie has already ended, so both count as not alive.
  return fields.size() > 19 && fields[19] == l.started && fields[0] != "Z";
}

// Three phases: calm builds give every application a graph, then 3 build, 10 question, 2 ask and 1
// page clients run against misbehaving fakes, and last the processes and files left behind are
// checked.
TEST(GraphifyReliability, BuildsCancelsAndQueriesFromSixteenClientsLeaveNothingBehind) {
  rez::testing::TempDir dir;
  const fs::path gh = dir / "gh", bin = dir / "bin";
  rez::testing::write_file(gh / "venv/bin/graphify", kSoakGraphify);
  ::chmod((gh / "venv/bin/graphify").c_str(), 0755);
  rez::testing::write_file(gh / "venv/lib/python3.12/site-packages/graphifyy-0.9.100.dist-info/METADATA",
                           "License-Expression: Apache-2.0\n");
  rez::testing::write_file(bin / "claude", kSoakClaude);
  ::chmod((bin / "claude").c_str(), 0755);
  // This must exist before the first build: a calm run neither hangs nor starts a grandchild, so
  // the three builds below can be required to end as "done".
  rez::testing::write_file(gh / "fake/calm", "1");
  // The fake's folder comes first so that its `claude` is found before any other. The rest of the
  // PATH stays, because both scripts find python3 through env.
  const std::string path = bin.string() + ":" + rez::env::given("PATH").value_or("/usr/bin:/bin");
  kf::Served s{std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"},
                                                  {"REZ_GRAPHIFY_HOME", gh.string()},
                                                  {"REZ_GRAPHIFY_PORT", std::to_string(kf::free_port())},
                                                  {"PATH", path}}};
  ASSERT_TRUE(s.healthy);
  const std::vector<std::string> apps = {"web", "api", "docs"};
  const auto jobs_of = [&](const std::string& app) { return "/api/projects/" + app + "/graphify/jobs"; };
  // Polls until the last job is an object and no longer "running", for up to 30 seconds. Callers
  // check the state themselves, since what counts as a good end differs between them.
  const auto wait_end = [&](const std::string& app) {
    return s.poll(jobs_of(app), [](const rez::json::Value& v) {
      const auto& last = kf::member(v, "last");
      return last.is_object() && kf::str(last, "state") != "running";
    }, 30s);
  };
  for (const auto& app : apps) {
    ASSERT_EQ(s.call("POST", "/api/projects", "{\"id\":\"" + app + "\",\"title\":\"" + app +
                                                  "\",\"kind\":\"application\",\"repo\":true}").status, 200u);
    ASSERT_EQ(s.call("PUT", "/api/projects/" + app + "/graphify", R"({"enabled":true})").status, 200u);
    // 202 only says that the build was accepted, so its end is awaited before the next application
    // is set up.
    ASSERT_EQ(s.call("POST", "/api/projects/" + app + "/graphify/build", "{}").status, 202u);
    ASSERT_EQ(kf::str(kf::member(wait_end(app), "last"), "state"), "done") << app;
  }
  auto page = s.call("GET", "/api/projects/web/graphify/page");
  ASSERT_EQ(page.status, 200u) << page.body;
  const std::string url = kf::str(page.json(), "url");
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  const auto slash = url.find('/', prefix.size());
  const auto page_port = static_cast<std::uint16_t>(std::stoi(url.substr(prefix.size(), slash - prefix.size())));
  const std::string page_target = url.substr(slash);
  const std::string page_host = "127.0.0.1:" + std::to_string(page_port);
  // From here on each new run picks a way to misbehave. The flag may go only now, when all three
  // graphs are built and the page address is known.
  fs::remove(gh / "fake/calm");

  const std::string marker = gh.string();
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::string> faults;
  // Client threads collect their faults here under the lock, and the main thread reports them
  // after the joins. The cap of 20 keeps one repeated failure from filling the output.
  const auto fault = [&](std::string f) {
    std::lock_guard lk(mu);
    if (faults.size() < 20) faults.push_back(std::move(f));
  };
  std::atomic<int> builds{0}, cancels{0}, answered{0}, cut{0}, asks{0}, pages{0};

  // The pids the fake logged for the builds of an application.
  const auto build_pids = [&](const std::string& app) {
    // The log is read whole each time, so the result also holds earlier builds of the application,
    // with their grandchildren. A later check can thus still catch an old process.
    std::vector<Logged> out;
    for (const auto& line : rez::testing::read_lines(gh / "fake/pids.jsonl")) {
      auto v = rez::json::parse(line);
      // Other runs append to this file while it is read, so a line that does not parse is passed
      // over.
      if (!v || kf::str(*v, "app") != app) continue;
      const std::string verb = kf::str(*v, "verb");
      // Runs for questions are left out: other clients may have them alive at this moment, which
      // is no fault of the build.
      if (verb != "extract" && verb != "update") continue;
      out.push_back({kf::num(*v, "pid"), kf::str(*v, "started")});
    }
    return out;
  };

  std::vector<std::thread> clients;
  // One build client per application: build, let it run a moment, cancel,
  // and see it end with nothing of it left.
  for (std::size_t i = 0; i < apps.size(); ++i) {
    // app and seed are copied because the loop moves on while the thread runs. The seeds 1, 8 and
    // 15 give each client its own repeatable row of delays.
    clients.emplace_back([&, app = apps[i], seed = i] {
      std::mt19937 rng(static_cast<unsigned>(seed * 7 + 1));
      while (!stop) {
        auto started = s.call("POST", "/api/projects/" + app + "/graphify/build", "{}");
        // This client is the only one that builds this application and it waits for each build to
        // end, so a new one must be accepted every time.
        if (started.status != 202) {
          fault(app + ": build answered " + std::to_string(started.status) + " " + started.body);
          break;
        }
        ++builds;
        // Waits 200 to 1699 ms, so the cancel meets some builds in the middle and others after
        // they have ended.
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 1500));
        auto c = s.call("POST", "/api/projects/" + app + "/graphify/cancel");
        if (c.status != 200) fault(app + ": cancel answered " + std::to_string(c.status));
        // The cancel must answer 200 in either case; this flag tells whether it caught a build,
        // and only then is it counted.
        if (is_true(kf::member(c.json(), "cancelled"))) ++cancels;
        const auto ended = wait_end(app);
        const std::string state = kf::str(kf::member(ended, "last"), "state");
        // Both ends are right: a flooding build can finish before the cancel comes, while a
        // hanging one sleeps for an hour and has to be cancelled.
        if (state != "done" && state != "cancelled") {
          fault(app + ": a build ended " + state + ": " + rez::json::write(kf::member(ended, "last")));
          break;
        }
        // Nothing of this application's builds is left once its job ended.
        std::this_thread::sleep_for(200ms);
        // The 200 ms above give killed processes time to disappear; a pid still alive with its
        // logged start time after that is a fault.
        for (const auto& l : build_pids(app)) {
          if (still_alive(l)) fault(app + ": pid " + std::to_string(l.pid) + " outlived its " + state + " build");
        }
      }
    });
  }
  // Ten question clients over the three applications.
  for (int i = 0; i < 10; ++i) {
    clients.emplace_back([&, i] {
      // Starting at its own number spreads the clients out: client 4 begins with "api", then takes
      // "docs" and "web".
      std::size_t n = static_cast<std::size_t>(i);
      while (!stop) {
        const std::string& app = apps[n++ % apps.size()];
        auto q = s.call("POST", "/api/projects/" + app + "/graphify/query", R"({"question":"who calls login?"})");
        // Only a status of 0 or of 500 and up is a fault. Other refusals are expected while a
        // graph is being rebuilt, and are skipped below.
        if (q.status == 0 || q.status >= 500) {
          fault(app + ": query answered " + std::to_string(q.status) + " " + q.body.substr(0, 300));
          continue;
        }
        if (q.status != 200) continue;  // e.g. the graph being rebuilt
        ++answered;
        const std::string text = kf::str(q.json(), "text");
        // The limit is 25,600 bytes, while a flooding run prints 100 times 1,000 lines of 100
        // bytes, 10,000,000 in all. Such an answer must arrive cut.
        if (text.size() > 25 * 1024) fault(app + ": a query's text of " + std::to_string(text.size()) + " bytes");
        if (is_true(kf::member(q.json(), "truncated"))) ++cut;
      }
    });
  }
  // Two ask clients.
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&, i] {
      std::size_t n = static_cast<std::size_t>(i);
      while (!stop) {
        const std::string& app = apps[n++ % apps.size()];
        auto a = s.call("POST", "/api/projects/" + app + "/graphify/ask", R"({"question":"what is X?"})");
        if (a.status == 0 || a.status >= 500) fault(app + ": ask answered " + std::to_string(a.status) + " " + a.body.substr(0, 300));
        if (a.status == 200) ++asks;
        // The history is read after every ask, also a refused one, while the other ask client may
        // be adding to it: it must be a whole array each time.
        auto h = s.call("GET", "/api/projects/" + app + "/graphify/ask");
        if (h.status != 200 || !kf::member(h.json(), "history").is_array()) fault(app + ": the ask history read " + h.body.substr(0, 300));
      }
    });
  }
  // One page client on the page listener.
  clients.emplace_back([&] {
    while (!stop) {
      // The address was fetched once before the load, and it must go on answering 200 while builds
      // of the same application are started and cancelled.
      auto got = kf::get(page_port, page_target, page_host);
      if (!got || got->status != 200) fault("the page listener answered " + (got ? std::to_string(got->status) : "nothing"));
      else ++pages;
      std::this_thread::sleep_for(50ms);
    }
  });

  std::this_thread::sleep_for(60s);
  // Clients look at this only at the top of their loops, so each one finishes its round first, and
  // the joins can take as long as a last wait_end.
  stop = true;
  for (auto& t : clients) t.join();

  for (const auto& app : apps) {
    (void)s.call("POST", "/api/projects/" + app + "/graphify/cancel");
    // A build client that left its loop early may have left a build running, hence the cancel
    // before this wait. Its answer is dropped, as there may be nothing to cancel.
    const std::string state = kf::str(kf::member(wait_end(app), "last"), "state");
    EXPECT_TRUE(state == "done" || state == "cancelled") << app << ": " << state;
  }
  // Allows up to 5 seconds for the last processes to go. Unlike the check on builds, this one also
  // covers the runs started for questions and asks.
  for (int i = 0; i < 50 && alive_with(marker) > 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(alive_with(marker), 0) << "a fake or its grandchild outlived its run";
  for (const auto& f : faults) ADD_FAILURE() << f;

  // The kept records still parse.
  for (const auto& app : apps) {
    // An application may have no kept ask, so its history is checked only if the file exists. The
    // journal must have lines for all three, as each was built at least once.
    if (fs::exists(gh / app / "ask.json")) {
      auto history = rez::json::parse(rez::testing::read_file(gh / app / "ask.json"));
      EXPECT_TRUE(history && history->is_array()) << app << " ask.json";
    }
    const auto lines = rez::testing::read_lines(gh / app / "journal.jsonl");
    EXPECT_FALSE(lines.empty()) << app;
    for (const auto& line : lines) EXPECT_TRUE(rez::json::parse(line).has_value()) << app << ": " << line;
  }
  auto last_page = kf::get(page_port, page_target, page_host);
  ASSERT_TRUE(last_page.has_value());
  EXPECT_EQ(last_page->status, 200u);

  // The load was real: builds were cancelled mid-run, questions answered
  // (some cut from a 10 MB flood), asks kept, pages served.
  EXPECT_GT(builds.load(), 6);
  EXPECT_GT(cancels.load(), 0);
  EXPECT_GT(answered.load(), 10);
  // Needs at least one flooding question run that was answered; the fake picks that mode for about
  // one in three of them.
  EXPECT_GT(cut.load(), 0);
  EXPECT_GT(asks.load(), 0);
  EXPECT_GT(pages.load(), 10);
  std::printf("builds %d, cancelled %d, questions answered %d (cut %d), asks %d, pages %d\n", builds.load(),
              cancels.load(), answered.load(), cut.load(), asks.load(), pages.load());
}

}  // namespace

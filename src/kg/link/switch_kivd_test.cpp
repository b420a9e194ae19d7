// The switch to the code-graph service on the real kivd: a graph indexed
// on the file store, then the real doz_irodaz of the same projects root,
// then kivd again, which keeps the graph in the service and copies the
// file-store graph in once; and a false service that is adopted at start
// and then answers as something else, which never gets the token again.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/private_umask.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "kg/zavava/store.hpp"
#include "kg/zavava/test_service.hpp"

namespace {

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;

// kivd on port 0 of the home's projects root; stopped with Ctrl-C.
struct Kivd {
  kf::Child child;
  std::uint16_t port = 0;
  bool healthy = false;
  Kivd(const kf::Home& home, std::map<std::string, std::string> extra)
      : child(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
              with_token(std::move(extra))) {
    auto info = kf::wait_info(home.data());
    if (!info) return;
    port = kf::port_of(*info);
    healthy = kf::wait_healthy(port, false).has_value();
  }
  ~Kivd() { stop(); }
  void stop() {
    if (stopped) return;
    stopped = true;
    kf::settle();
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(), 0) << child.err().substr(0, 2000);
  }
  kf::Answer call(const std::string& method, const std::string& target, const std::string& body = "") const {
    auto a = kf::call(port, method, target, body, "ui");
    return a ? std::move(*a) : kf::Answer{};
  }
  // Whether the service log's "zavava" rows come to hold `message`.
  bool logged(const std::string& message, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      auto rows = call("GET", "/api/logs?scope=zavava&limit=200");
      if (rows.body.find(rez::json::write(rez::json::Value(message))) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }
  static std::map<std::string, std::string> with_token(std::map<std::string, std::string> extra) {
    extra.emplace("MACHINE_TOKEN", kf::kToken);
    return extra;
  }
  bool stopped = false;
};

std::int64_t status_nodes(const kf::Answer& status) {
  return kf::num(kf::member(status.json(), "stats"), "nodes");
}

TEST(SwitchKivd, ARunOnTheOldStoresLeavesTheAgentUnitUnread) {
  kf::Home home;
  // A unit the person wrote: looked at, it gives its note in the log.
  const fs::path unit = home.config() / "systemd/user/rez-zuzaro.service";
  rez::testing::write_file(unit, "[Service]\nExecStart=/usr/bin/true\n");
  const std::string note = "the agent unit: " + unit.string() +
                           " is not a unit Rez wrote (no \"# Managed by Rez Zevireru\" line), so it is left alone";
  {
    Kivd off(home, {{"DOZ_IRODAZ", "off"}});
    ASSERT_TRUE(off.healthy) << off.child.err();
    EXPECT_TRUE(off.logged("DOZ_IRODAZ is off: this run keeps the knowledge graph on its old stores."));
    EXPECT_FALSE(off.logged(note, std::chrono::seconds(2)));
  }
  std::error_code ec;
  fs::remove(home.data() / "kivd.json", ec);
  Kivd on(home, {});
  ASSERT_TRUE(on.healthy) << on.child.err();
  EXPECT_TRUE(on.logged(note));
}

TEST(SwitchKivd, AFileStoreGraphIsCopiedIntoTheServiceOnce) {
  kf::Home home;
  std::int64_t file_nodes = 0;
  {
    // The first run keeps the graph on the file store.
    Kivd first(home, {{"DOZ_IRODAZ", "off"}});
    ASSERT_TRUE(first.healthy) << first.child.err();
    // The test asks for its one reindex itself: no job at creation.
    ASSERT_EQ(first.call("PUT", "/api/kg/settings", R"({"autoIndex":false})").status, 200u);
    ASSERT_EQ(first.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
    auto job = first.call("POST", "/api/projects/p1/kg/reindex", "{}");
    ASSERT_EQ(job.status, 202u) << job.body;
    const std::string id = kf::str(job.json(), "id");
    for (int i = 0; i < 400; ++i) {
      auto st = kf::str(first.call("GET", "/api/projects/p1/kg/jobs/" + id).json(), "status");
      if (st != "queued" && st != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto status = first.call("GET", "/api/projects/p1/kg/status");
    ASSERT_EQ(status.status, 200u) << status.body;
    file_nodes = status_nodes(status);
    ASSERT_GT(file_nodes, 0);
    EXPECT_TRUE(first.logged("DOZ_IRODAZ is off: this run keeps the knowledge graph on its old stores."));
  }
  std::error_code ec;
  fs::remove(home.data() / "kivd.json", ec);

  rez::zavava::testing_service::RealService service(home.root());
  ASSERT_TRUE(service.up());
  Kivd second(home, {{"DOZ_IRODAZ_PORT", "1"}});
  ASSERT_TRUE(second.healthy) << second.child.err();
  EXPECT_TRUE(second.logged("the knowledge graph reads and writes through doz-irodaz"));
  auto status = second.call("GET", "/api/projects/p1/kg/status");
  ASSERT_EQ(status.status, 200u) << status.body;
  EXPECT_TRUE(second.logged("copied the files knowledge graph of 'p1' into the daemon"));
  EXPECT_EQ(status_nodes(status), file_nodes);
  EXPECT_EQ(kf::str(kf::member(status.json(), "meta"), "importedFrom"), "files");

  // The service itself holds the copy.
  rez::zavava::ZavavaStore store("p1", std::make_shared<rez::zavava::ZavavaClient>(home.root()));
  auto meta = store.meta();
  ASSERT_TRUE(meta) << meta.error().message;
  EXPECT_EQ(meta->imported_from, "files");
  auto stats = store.stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(static_cast<std::int64_t>(stats->nodes), file_nodes);
}

// A loopback listener standing in for the graph service: it writes the
// port and token files, answers /health as its mode file says and logs each
// request's path and headers as one JSON line.
const char* kFalseServiceKivd = R"PY(
import http.server, json, os, sys
root, home = sys.argv[1], sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *a): pass
    def answer(self):
        n = int(self.headers.get('Content-Length') or 0)
        if n: self.rfile.read(n)
        with open(os.path.join(home, 'log'), 'a') as f:
            f.write(json.dumps({'path': self.path, 'headers': {k.lower(): v for k, v in self.headers.items()}}) + '\n')
        health = json.load(open(os.path.join(home, 'health.json')))
        out = json.dumps(health if self.path == '/health' else {'ok': True}).encode()
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.send_header('X-Zid-Edada-Protocol', '1')
        self.send_header('Content-Length', str(len(out)))
        self.send_header('Connection', 'close')
        self.end_headers()
        self.wfile.write(out)
    do_GET = do_POST = answer
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
d = os.path.join(root, '.rez', 'zavava')
os.makedirs(d, exist_ok=True)
open(os.path.join(d, 'token'), 'w').write('tok-false\n')
open(os.path.join(d, 'port.tmp'), 'w').write('%d\n' % s.server_address[1])
os.rename(os.path.join(d, 'port.tmp'), os.path.join(d, 'port'))
s.serve_forever()
)PY";

TEST(SwitchKivd, AServiceThatStopsBeingTheGraphServiceNeverGetsTheTokenAgain) {
  // The stand-in writes the service folder as the service does: private.
  rez::testing::PrivateUmask private_files;
  kf::Home home;
  rez::testing::TempDir stub;
  auto health = [&](const std::string& json) {
    std::ofstream(stub / "health.tmp") << json;
    fs::rename(stub / "health.tmp", stub / "health.json");
  };
  health(R"({"service":"doz-irodaz","ok":true,"root":")" + home.root().string() + R"("})");
  { std::ofstream(stub / "svc.py") << kFalseServiceKivd; }
  fs::create_directories(home.root());
  const std::string script = (stub / "svc.py").string(), r = home.root().string(), h = stub.path().string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("python3", "python3", script.c_str(), r.c_str(), h.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  for (int i = 0; i < 400 && !fs::exists(home.root() / ".rez/zavava/port"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::string port_text = rez::testing::read_file(home.root() / ".rez/zavava/port");
  while (!port_text.empty() && port_text.back() == '\n') port_text.pop_back();

  // DOZ_IRODAZ_PORT loses to the port file.
  Kivd k(home, {{"DOZ_IRODAZ_PORT", "1"}});
  ASSERT_TRUE(k.healthy) << k.child.err();
  EXPECT_TRUE(k.logged("the knowledge graph reads and writes through doz-irodaz"));

  health(R"({"service":"other","ok":true})");
  const std::size_t before = rez::testing::read_file(stub / "log").size();
  ASSERT_EQ(k.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  // The probe of a call within the last few seconds stands for 5 s.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  auto wrote = k.call("POST", "/api/projects/p1/graph/node", R"({"id":"task:t1","kind":"task","title":"X"})");
  EXPECT_GE(wrote.status, 400u) << wrote.body;
  EXPECT_NE(wrote.body.find("something that is not doz-irodaz answers on 127.0.0.1:" + port_text +
                            ": the token is not sent to it"),
            std::string::npos)
      << wrote.body;
  const std::string after = rez::testing::read_file(stub / "log").substr(before);
  std::istringstream lines(after);
  std::size_t seen = 0;
  for (std::string line; std::getline(lines, line);) {
    ++seen;
    auto v = rez::json::parse(line);
    ASSERT_TRUE(v) << line;
    EXPECT_EQ(kf::member(*v, "headers").find("x-zid-edada-token"), nullptr) << line;
  }
  EXPECT_GE(seen, 1u);  // it was asked for its health
}

}  // namespace

// The executor host on the real kivd: the hosted identity service, builder
// and executor hub are one loopback stub (testdata/hosted_stub.py), the
// sign-in lives in a real GNOME Keyring on a private D-Bus, and the fake
// agent runs as claude.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "seats/seats/fake_agent.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/need.hpp"
#include "base/testing/testing.hpp"
#include "bin/kivd/fixture.hpp"
#include "bin/kivd/hosted_sign_in.hpp"

namespace {

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;
namespace fa = rez::fake_agent;
namespace json = rez::json;
using namespace std::chrono_literals;

std::vector<json::Value> lines_of_executor_host(const fs::path& file) {
  std::vector<json::Value> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (auto v = json::parse(line)) out.push_back(*v);
  return out;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::string git_executor_host(const fs::path& repo, const std::string& args) {
  return rez::testing::run_shell("git -C '" + repo.string() + "' " + args).out;
}

// The hosted services, the keyring holding a sign-in, the repository, and
// kivd with project p1 linked to the hosted project hp1.
struct Hosted {
  rez::testing::TempDir w;
  fs::path bin = fa::install(w.path());
  fs::path repo = w / "repo";
  fs::path jobs = w / "executor-jobs.json";
  kf::HostedSignIn hosted{w.path()};
  std::string bus_address = hosted.bus_address();
  std::optional<kf::Served> s;

  Hosted() {
    EXPECT_TRUE(hosted.ready()) << hosted.why();
    fs::create_directories(repo);
    git_executor_host(repo, "init -q -b main");
    git_executor_host(repo, "config user.email t@t && git -C '" + repo.string() + "' config user.name T");
    rez::testing::write_file(repo / "a.txt", "one\n");
    git_executor_host(repo, "add a.txt && git -C '" + repo.string() + "' commit -qm first");
  }
  ~Hosted() { s.reset(); }
  std::string base() const { return hosted.base(); }
  void builder(const std::string& text) const {
    rez::testing::write_file(w / "builder.json.tmp", text);
    fs::rename(w / "builder.json.tmp", w / "builder.json");
  }
  void start() {
    // A killed seat stays dead (the seat supervisor resumes none), so the
    // sweep sees the agent end without reporting.
    rez::testing::write_file(w / "orch-governor.json", R"({"seatRestartLimit":0})");
    s.emplace(std::map<std::string, std::string>{{"MACHINE_TOKEN", kf::kToken},
                                                 {"REZ_ORCH_GOVERNOR", (w / "orch-governor.json").string()},
                                                 {"REZ_STORE_FORMAT", "1"},
                                                 {"REZ_IDENTITY_URL", base()},
                                                 {"REZ_BUILDER_URL", base() + "/"},
                                                 {"REZ_EXECUTOR_JOBS", jobs.string()},
                                                 {"DBUS_SESSION_BUS_ADDRESS", bus_address},
                                                 {"PATH", fa::path_with(bin)},
                                                 {"REZ_RESTORE", "0"}});
    ASSERT_TRUE(s->healthy) << s->k.err();
    ASSERT_EQ(s->call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
    const fs::path doc = s->home.root() / "p1/project.json";
    auto v = json::parse(rez::testing::read_file(doc));
    ASSERT_TRUE(v && v->find("meta"));
    auto& meta = v->as_object().find("meta")->as_object();
    meta.set("repo", json::Value(repo.string()));
    meta.set("zevireruProjectId", json::Value("hp1"));
    rez::testing::write_file(doc, json::write(*v));
  }
  void to_hub(const std::string& line) const {
    std::ofstream(w / "hub.in", std::ios::app) << line << "\n";
  }
  std::vector<json::Value> frames() const {
    std::vector<json::Value> out;
    for (const auto& l : lines_of_executor_host(w / "hub.jsonl"))
      if (const json::Value* f = l.find("frame"); f && f->is_string())
        if (auto v = json::parse(f->as_string())) out.push_back(*v);
    return out;
  }
  std::vector<json::Value> frames_of(const std::string& type) const {
    std::vector<json::Value> out;
    for (auto& f : frames())
      if (kf::str(f, "type") == type) out.push_back(f);
    return out;
  }
  std::vector<json::Value> asked(const std::string& method, const std::string& path) const {
    std::vector<json::Value> out;
    for (auto& l : lines_of_executor_host(w / "builder.jsonl"))
      if (kf::str(l, "method") == method && kf::str(l, "path") == path) out.push_back(l);
    return out;
  }
};

TEST(ExecutorHostOnKivd, TicketHelloDispatchCompletionAndWorkflowRoutes) {
  REZ_NEED_PROGRAM("gnome-keyring-daemon", "gnome-keyring");
  REZ_NEED_PROGRAM("dbus-daemon", "dbus");
  Hosted t;
  // A job of an earlier run whose seat is gone.
  rez::testing::write_file(t.jobs, R"([{"workflowId":"w","nodeId":"n","projectId":"p1","agentName":"wf-w-n","claimedAt":1}])");
  t.builder(R"({"POST /api/ws-ticket":{"status":201,"body":{"x":1}}})");
  t.start();
  kf::Served& s = *t.s;

  // The builder refuses the ticket: the attempts are counted and spaced.
  EXPECT_TRUE(s.k.err_has("[executor-host] the builder refused a WebSocket ticket: HTTP 201: {\"x\":1} (attempt 1)", 20s))
      << s.k.err();
  EXPECT_TRUE(s.k.err_has("[executor-host] restart recovery: 'wf-w-n''s pane is gone \xE2\x80\x94 releasing", 1s));
  EXPECT_TRUE(s.k.err_has("(attempt 2)", 15s)) << s.k.err();
  t.builder(R"({"POST /api/ws-ticket":{"status":200,"body":{"data":{"ticket":"t1"}}}})");

  // The hub sees the ticket and the hello first, then the queued release.
  ASSERT_TRUE(eventually([&] { return t.frames().size() >= 2; }, 30s)) << s.k.err();
  auto hub_lines = lines_of_executor_host(t.w / "hub.jsonl");
  EXPECT_EQ(kf::str(hub_lines.at(0), "path"), "/api/zevireru/executors/ws?ticket=t1");
  const auto remote = json::parse(rez::testing::read_file(s.home.config() / "rez-zevireru/remote.json"));
  ASSERT_TRUE(remote);
  const std::string hello = R"({"type":"hello","hostId":")" + kf::str(*remote, "hostId") + R"(","name":")" +
                            kf::str(*remote, "hostName") + R"(","zevireru":"linux","projectIds":["hp1"]})";
  EXPECT_EQ(kf::str(hub_lines.at(1), "frame"), hello);
  auto release = t.frames().at(1);
  EXPECT_EQ(kf::str(release, "type"), "release");
  EXPECT_EQ(kf::str(release, "workflowId"), "w");
  EXPECT_EQ(kf::str(release, "nodeId"), "n");
  EXPECT_EQ(rez::testing::read_file(t.jobs).find("wf-w-n"), std::string::npos);

  // An unreadable message is said and passed over.
  t.to_hub(R"({"type":"Dispatch"})");
  EXPECT_TRUE(s.k.err_has("[executor-host] unparseable hub message", 10s));

  // A dispatch starts the node's seat with its brief, stores the job and claims it.
  t.to_hub(R"({"type":"dispatch","workflowId":"Flow_Alpha-9Z","nodeId":"Step One","projectId":"hp1",)"
           R"("node":{"prompt":"do X","attempts":2}})");
  ASSERT_TRUE(eventually([&] { return !t.frames_of("claim").empty(); }, 60s)) << s.k.err();
  const auto claim = t.frames_of("claim").at(0);
  EXPECT_EQ(kf::str(claim, "workflowId"), "Flow_Alpha-9Z");
  const std::string rid = kf::str(claim, "requestId");
  EXPECT_EQ(rid.size(), 16u);
  EXPECT_EQ(rid.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto seat = s.call("GET", "/api/agents/wf-flow-alp-step-one");
  EXPECT_EQ(seat.status, 200u) << seat.body;
  const fs::path fake_home = s.home.dir / "home";
  EXPECT_TRUE(eventually(
      [&] {
        const std::string got = fa::hex(fa::bytes(fake_home, "wf-flow-alp-step-one"));
        return got.find(fa::hex_of("do X")) != std::string::npos &&
               got.find(fa::hex_of("call the `rez_node_complete` MCP tool with workflowId=\"Flow_Alpha-9Z\", "
                                   "nodeId=\"Step One\"")) != std::string::npos;
      },
      20s));
  // The seat runs under a grant of its own, never the machine token.
  const json::Value seat_start = fa::wait_start(fake_home, "wf-flow-alp-step-one");
  const std::string seat_token = kf::str(kf::member(seat_start, "env"), "REZ_API_TOKEN");
  EXPECT_TRUE(seat_token.starts_with("rzag_")) << json::write(seat_start);
  EXPECT_NE(seat_token, kf::kToken);
  auto jobs = json::parse(rez::testing::read_file(t.jobs));
  ASSERT_TRUE(jobs && jobs->is_array() && jobs->as_array().size() == 1u) << rez::testing::read_file(t.jobs);
  const json::Value job = jobs->as_array()[0];
  EXPECT_EQ(kf::member(job, "reported"), json::Value(false));
  EXPECT_TRUE(kf::str(job, "historyRef").starts_with("mg:run/"));
  const std::string ref = kf::str(job, "historyRef");
  EXPECT_NE(rez::testing::read_file(t.repo / ".git/hooks/prepare-commit-msg").find("mossgate-history-trailer"),
            std::string::npos);

  // The node's agent reports it done: the work is committed and reported,
  // the hub told, the seat and the job gone.
  rez::testing::write_file(t.repo / "a.txt", "two\n");
  auto done = s.call("POST", "/api/workflow/node-complete",
                     R"({"workflowId":"Flow_Alpha-9Z","nodeId":"Step One","outcome":"success",)"
                     R"("summary":"Add login form\n\nmore text"})");
  ASSERT_EQ(done.status, 200u) << done.body;
  EXPECT_EQ(kf::member(done.json(), "ok"), json::Value(true));
  EXPECT_EQ(kf::member(kf::member(done.json(), "checkpoint"), "committed"), json::Value(true)) << done.body;
  EXPECT_EQ(kf::member(done.json(), "warning"), json::Value()) << done.body;
  EXPECT_EQ(git_executor_host(t.repo, "log -1 --format=%s"), "wf:Step One: Add login form\n");
  EXPECT_NE(git_executor_host(t.repo, "log -1 --format=%B").find("Mossgate-Ref: " + ref), std::string::npos);
  const std::string sha = git_executor_host(t.repo, "rev-parse HEAD").substr(0, 40);
  auto reported = t.asked("POST", "/api/zevireru/history/commits");
  ASSERT_EQ(reported.size(), 1u);
  const json::Value& report = kf::member(reported[0], "body");
  EXPECT_EQ(kf::str(report, "projectId"), "hp1");
  EXPECT_EQ(kf::str(kf::member(report, "commits").as_array().at(0), "sha"), sha);
  EXPECT_EQ(kf::str(kf::member(report, "commits").as_array().at(0), "ref"), ref);
  EXPECT_EQ(t.frames_of("complete").size(), 1u);
  EXPECT_EQ(rez::testing::read_file(t.jobs), "[]\n");
  EXPECT_EQ(s.call("GET", "/api/agents/wf-flow-alp-step-one").status, 404u);
  auto again = s.call("POST", "/api/workflow/node-complete",
                      R"({"workflowId":"Flow_Alpha-9Z","nodeId":"Step One","outcome":"success"})");
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.body, R"({"error":"no claimed job for workflow Flow_Alpha-9Z node Step One"})");

  // A dispatch for a project this machine does not hold is said and dropped.
  t.to_hub(R"({"type":"dispatch","workflowId":"Flow_Alpha-9Z","nodeId":"Step One","projectId":"nope","node":{}})");
  EXPECT_TRUE(s.k.err_has("[executor-host] dispatch for workflow Flow_Alpha-9Z node Step One: no local project matches", 10s));
  EXPECT_EQ(t.frames_of("claim").size(), 1u);
  EXPECT_EQ(rez::testing::read_file(t.jobs), "[]\n");

  // The workflow routes relay the builder's answers with the hosted ids.
  t.builder(R"({"GET /api/zevireru/projects/hp1/workflows":{"status":200,"body":{"success":true,"data":{"workflows":[]}}}})");
  auto listed = s.call("GET", "/api/workflow/projects/p1");
  EXPECT_EQ(listed.status, 200u);
  EXPECT_EQ(listed.body, R"({"workflows":[]})");
  EXPECT_EQ(t.asked("GET", "/api/zevireru/projects/hp1/workflows").size(), 1u);
  t.builder(R"({"GET /api/zevireru/projects/hp1/workflows":{"status":404,"body":{"success":false,"error":{"message":"gone"}}}})");
  listed = s.call("GET", "/api/workflow/projects/p1");
  EXPECT_EQ(listed.status, 404u);
  EXPECT_EQ(listed.body, R"({"error":"gone"})");
  t.builder(R"({"GET /api/zevireru/projects/hp1/workflows":{"drop":true}})");
  listed = s.call("GET", "/api/workflow/projects/p1");
  EXPECT_EQ(listed.status, 502u);
  EXPECT_TRUE(kf::str(listed.json(), "error").starts_with("could not reach the builder: ")) << listed.body;
  auto ticket = s.call("POST", "/api/workflow/a%20b/ws-ticket");
  EXPECT_EQ(ticket.status, 200u);
  EXPECT_EQ(t.asked("POST", "/api/ws-ticket").back().find("body")->find("resourceId")->as_string(), "a b");

  // Sign-in tokens of the identity service open the control plane.
  auto token_of = [&](const std::string& q) {
    auto r = kf::get(t.hosted.port(), "/api/auth/token" + q);
    return r ? kf::str(r->json(), "token") : std::string();
  };
  auto with_bearer = [&](const std::string& tok) {
    auto r = kf::get(s.port, "/api/projects", "127.0.0.1", {{"authorization", "Bearer " + tok}});
    return r ? r->status : 0u;
  };
  EXPECT_EQ(with_bearer(token_of("")), 200u);
  // The signed-in account owns remote access here.
  EXPECT_EQ(kf::str(*json::parse(rez::testing::read_file(s.home.config() / "rez-zevireru/remote.json")), "ownerSub"),
            "user-1");
  EXPECT_TRUE(fs::exists(s.home.config() / "rez-zevireru/jwks.json"));
  rez::testing::write_file(t.w / "claims.json",
                           R"({"exp":)" + std::to_string(std::time(nullptr) - 120) + "}");
  EXPECT_EQ(with_bearer(token_of("")), 401u);
  fs::remove(t.w / "claims.json");
  // A key the set does not hold is asked for at most once in 5 s.
  const auto fetched = lines_of_executor_host(t.w / "jwks.jsonl").size();
  EXPECT_EQ(with_bearer(token_of("?key=other")), 401u);
  EXPECT_EQ(with_bearer(token_of("?key=other")), 401u);
  EXPECT_LE(lines_of_executor_host(t.w / "jwks.jsonl").size(), fetched + 1);
}

// The frames of each connection, in order.
std::vector<std::vector<json::Value>> connections(const Hosted& t) {
  std::vector<std::vector<json::Value>> out;
  for (const auto& l : lines_of_executor_host(t.w / "hub.jsonl")) {
    if (l.find("path")) out.emplace_back();
    else if (const json::Value* f = l.find("frame"); f && f->is_string() && !out.empty())
      if (auto v = json::parse(f->as_string())) out.back().push_back(*v);
  }
  return out;
}

TEST(ExecutorHostOnKivd, AnEndedSeatAnAbortAndDroppedConnectionsLoseNothing) {
  REZ_NEED_PROGRAM("gnome-keyring-daemon", "gnome-keyring");
  REZ_NEED_PROGRAM("dbus-daemon", "dbus");
  Hosted t;
  t.builder(R"({"POST /api/ws-ticket":{"status":200,"body":{"data":{"ticket":"t1"}}}})");
  t.start();
  kf::Served& s = *t.s;
  const fs::path fake_home = s.home.dir / "home";
  ASSERT_TRUE(eventually([&] { return !t.frames_of("hello").empty(); }, 30s)) << s.k.err();
  auto dispatch = [&](const std::string& wf, const std::string& node) {
    const auto before = t.frames_of("claim").size();
    t.to_hub(R"({"type":"dispatch","workflowId":")" + wf + R"(","nodeId":")" + node +
             R"(","projectId":"hp1","node":{"prompt":"p"}})");
    return eventually([&] { return t.frames_of("claim").size() > before; }, 60s);
  };
  auto job_count = [&] {
    auto v = json::parse(rez::testing::read_file(t.jobs));
    EXPECT_TRUE(v && v->is_array()) << rez::testing::read_file(t.jobs);
    return v && v->is_array() ? v->as_array().size() : 99u;
  };

  // The agent ends without reporting: the sweep completes the node as failed.
  ASSERT_TRUE(dispatch("W1", "a")) << s.k.err();
  const json::Value started = fa::wait_start(fake_home, "wf-w1-a");
  ASSERT_GT(kf::num(started, "pid"), 0);
  ::kill(static_cast<pid_t>(kf::num(started, "pid")), SIGKILL);
  ASSERT_TRUE(eventually([&] { return !t.frames_of("complete").empty(); }, 30s)) << s.k.err();
  const auto failed = t.frames_of("complete").at(0);
  EXPECT_EQ(kf::str(failed, "workflowId"), "W1");
  EXPECT_EQ(kf::str(failed, "outcome"), "failure");
  EXPECT_EQ(kf::str(failed, "summary"), "agent exited without reporting");
  EXPECT_TRUE(eventually([&] { return job_count() == 0u; }, 5s));

  // An abort closes the node's seat and forgets its job; nothing is sent.
  ASSERT_TRUE(dispatch("W2", "b")) << s.k.err();
  EXPECT_EQ(job_count(), 1u);
  t.to_hub(R"({"type":"abort","workflowId":"W2","nodeId":"b"})");
  EXPECT_TRUE(eventually([&] { return job_count() == 0u; }, 10s));
  EXPECT_EQ(s.call("GET", "/api/agents/wf-w2-b").status, 404u);

  // Under an agent grant: only the node's own agent reports it; a create
  // the agent forwards notes it as the workflow's owner.
  auto minted = s.call("POST", "/api/agent-grants",
                       R"({"agent":"other","toolsets":["workflow"],"projects":["*"],"standingOrder":"open"})");
  ASSERT_EQ(minted.status, 200u) << minted.body;
  const std::string grant_token = kf::str(minted.json(), "token");
  auto as_agent = [&](const std::string& method, const std::string& target, const std::string& body) {
    auto a = kf::request(s.port, method, target, "127.0.0.1", {{"x-rez-token", grant_token}}, body);
    return a ? *a : kf::Answer{};
  };
  ASSERT_TRUE(dispatch("W4", "d")) << s.k.err();
  auto refused = as_agent("POST", "/api/workflow/node-complete", R"({"workflowId":"W4","nodeId":"d","outcome":"success"})");
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, R"({"error":"workflow W4 node d is run by another agent","code":"not_your_node"})");
  EXPECT_EQ(job_count(), 1u);
  EXPECT_EQ(s.call("POST", "/api/workflow/node-complete", R"({"workflowId":"W4","nodeId":"d","outcome":"success"})").status,
            200u);
  const std::string ticket = R"("POST /api/ws-ticket":{"status":200,"body":{"data":{"ticket":"t1"}}})";
  t.builder("{" + ticket + R"(,"POST /api/zevireru/projects/hp1/workflows":{"status":201,"body":{"workflow":{"id":"wX"}}}})");
  auto created = as_agent("POST", "/api/workflow/projects/p1", R"({"title":"T"})");
  EXPECT_EQ(created.status, 201u) << created.body;
  const auto origins = json::parse(rez::testing::read_file(s.home.config() / "rez-zevireru/workflow-origins.json"));
  ASSERT_TRUE(origins);
  EXPECT_EQ(kf::str(kf::member(kf::member(*origins, "workflows"), "wX"), "agent"), "other");
  t.builder("{" + ticket + R"(,"POST /api/zevireru/projects/hp1/workflows":{"status":429,"body":{}}})");
  EXPECT_EQ(as_agent("POST", "/api/workflow/projects/p1", R"({"title":"T"})").status, 429u);
  EXPECT_TRUE(s.k.err_has("[executor-host] a create by 'other' was not answered (HTTP 429): nodes dispatched for "
                          "project hp1, in the next ten minutes run for that agent",
                          5s));

  // A hub that stays silent: the completion is recorded all the same.
  rez::testing::write_file(t.w / "no-ack", "");
  ASSERT_TRUE(dispatch("W5", "e")) << s.k.err();
  auto silent = s.call("POST", "/api/workflow/node-complete", R"({"workflowId":"W5","nodeId":"e","outcome":"success"})");
  EXPECT_EQ(silent.status, 200u);
  EXPECT_EQ(kf::str(silent.json(), "warning"),
            "recorded locally; the hub did not confirm: timed out waiting for the hub to acknowledge");
  EXPECT_EQ(job_count(), 0u);
  fs::remove(t.w / "no-ack");

  // The hub drops the connection: the host reconnects, says hello first,
  // and a completion reported meanwhile goes out after it.
  for (int round = 0; round < 3; ++round) {
    const std::string wf = "W3-" + std::to_string(round);
    ASSERT_TRUE(dispatch(wf, "c")) << s.k.err();
    const auto before = connections(t).size();
    rez::testing::write_file(t.w / "drop", round == 1 ? "mid-frame" : "");
    ASSERT_TRUE(eventually([&] { return !fs::exists(t.w / "drop"); }, 5s));
    auto done = s.call("POST", "/api/workflow/node-complete",
                       R"({"workflowId":")" + wf + R"(","nodeId":"c","outcome":"success","summary":"round"})");
    EXPECT_EQ(done.status, 200u) << done.body;
    EXPECT_EQ(s.call("GET", "/api/health").status, 200u);
    EXPECT_EQ(job_count(), 0u);
    ASSERT_TRUE(eventually(
        [&] {
          for (const auto& c : connections(t))
            for (const auto& f : c)
              if (kf::str(f, "type") == "complete" && kf::str(f, "workflowId") == wf) return true;
          return false;
        },
        30s))
        << s.k.err();
    EXPECT_GT(connections(t).size(), before);
  }
  // The hub goes away while a completion waits for its ack: the completion
  // is recorded locally and the host reconnects.
  rez::testing::write_file(t.w / "no-ack", "");
  ASSERT_TRUE(dispatch("W6", "f")) << s.k.err();
  kf::Answer waiting;
  std::thread reporter([&] {
    waiting = s.call("POST", "/api/workflow/node-complete", R"({"workflowId":"W6","nodeId":"f","outcome":"success"})");
  });
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& f : t.frames_of("complete"))
          if (kf::str(f, "workflowId") == "W6") return true;
        return false;
      },
      10s));
  const auto before_drop = connections(t).size();
  rez::testing::write_file(t.w / "drop", "");
  reporter.join();
  fs::remove(t.w / "no-ack");
  EXPECT_EQ(waiting.status, 200u);
  EXPECT_EQ(kf::str(waiting.json(), "warning"),
            "recorded locally; the hub did not confirm: timed out waiting for the hub to acknowledge");
  EXPECT_EQ(job_count(), 0u);
  EXPECT_TRUE(eventually([&] { return connections(t).size() > before_drop; }, 30s));
  EXPECT_EQ(s.call("GET", "/api/health").status, 200u);
  for (const auto& c : connections(t)) {
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(kf::str(c.front(), "type"), "hello");
  }
}

// Every file under `dir` whose text holds `secret`.
std::vector<std::string> files_holding_executor_host(const fs::path& dir, const std::string& secret) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file() && rez::testing::read_file(it->path()).find(secret) != std::string::npos)
      out.push_back(it->path().string());
  return out;
}

// Many rounds of a dispatch and its completion, the hub dropping the socket
// at a point drawn from a seed printed with the run (REZ_TEST_SEED replays
// one): between frames, in the middle of a frame, while the dispatch is
// still being claimed, while a completion waits for its ack. After each
// drop no node run is lost or doubled, the job file parses, every
// connection begins with the hello and health answers. After the run the
// service's logs hold neither the sign-in JWT nor the hub ticket.
TEST(ExecutorHostOnKivd, RandomDropsOfTheHubLoseNoNodeRunAndLogNoSecret) {
  REZ_NEED_PROGRAM("gnome-keyring-daemon", "gnome-keyring");
  REZ_NEED_PROGRAM("dbus-daemon", "dbus");
  std::uint64_t seed = std::random_device{}();
  if (const char* given = std::getenv("REZ_TEST_SEED"); given && *given) seed = std::stoull(given);
  std::cout << "[ seed     ] REZ_TEST_SEED=" << seed << std::endl;
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("REZ_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);

  const std::string ticket = "tk-5b0e91c4d7a2f368";
  Hosted t;
  t.builder(R"({"POST /api/ws-ticket":{"status":200,"body":{"data":{"ticket":")" + ticket + R"("}}}})");
  t.start();
  kf::Served& s = *t.s;
  ASSERT_TRUE(eventually([&] { return !t.frames_of("hello").empty(); }, 30s)) << s.k.err();

  auto of_flow = [&](const std::string& type, const std::string& wf) {
    std::size_t n = 0;
    for (const auto& c : connections(t))
      for (const auto& f : c)
        if (kf::str(f, "type") == type && kf::str(f, "workflowId") == wf) ++n;
    return n;
  };
  auto jobs_parse_to = [&](std::size_t want) {
    auto v = json::parse(rez::testing::read_file(t.jobs));
    return v && v->is_array() && v->as_array().size() == want;
  };
  auto drop = [&](const char* how) {
    rez::testing::write_file(t.w / "drop", how);
    return eventually([&] { return !fs::exists(t.w / "drop"); }, 10s);
  };

  enum Point { kBetweenFrames, kMidFrame, kWhileClaiming, kDuringAckWait };
  const char* const point_names[] = {"between frames", "mid-frame", "while claiming", "during an ack wait"};
  // Each point at least once, then two drawn, in a drawn order.
  std::vector<Point> points = {kBetweenFrames, kMidFrame, kWhileClaiming, kDuringAckWait};
  points.push_back(static_cast<Point>(rng() % 4));
  points.push_back(static_cast<Point>(rng() % 4));
  std::shuffle(points.begin(), points.end(), rng);
  const int kRounds = static_cast<int>(points.size());
  for (int round = 0; round < kRounds; ++round) {
    const Point point = points[static_cast<std::size_t>(round)];
    const auto pause = std::chrono::milliseconds(rng() % 400);
    SCOPED_TRACE("round " + std::to_string(round) + ", " + point_names[point] + ", after " +
                 std::to_string(pause.count()) + " ms");
    const std::string wf = "R" + std::to_string(round);
    const std::string summary = "round " + std::to_string(round);
    const auto before = connections(t).size();
    if (point == kDuringAckWait) rez::testing::write_file(t.w / "no-ack", "");

    t.to_hub(R"({"type":"dispatch","workflowId":")" + wf + R"(","nodeId":"c","projectId":"hp1","node":{"prompt":"p"}})");
    if (point == kWhileClaiming) {
      // The job is stored before the claim goes out: drop in between, the
      // claim waits for the next session.
      ASSERT_TRUE(eventually([&] { return rez::testing::read_file(t.jobs).find(wf) != std::string::npos; }, 60s))
          << s.k.err();
      std::this_thread::sleep_for(pause / 4);
      ASSERT_TRUE(drop(""));
    }
    ASSERT_TRUE(eventually([&] { return of_flow("claim", wf) > 0; }, 60s)) << s.k.err();
    rez::testing::write_file(t.repo / "a.txt", summary + "\n");

    kf::Answer done;
    const std::string body = R"({"workflowId":")" + wf + R"(","nodeId":"c","outcome":"success","summary":")" + summary + R"("})";
    if (point == kDuringAckWait) {
      std::thread reporter([&] { done = s.call("POST", "/api/workflow/node-complete", body); });
      EXPECT_TRUE(eventually([&] { return of_flow("complete", wf) > 0; }, 15s));
      std::this_thread::sleep_for(pause);
      EXPECT_TRUE(drop(""));
      reporter.join();
      fs::remove(t.w / "no-ack");
      EXPECT_TRUE(kf::str(done.json(), "warning").starts_with("recorded locally; the hub did not confirm: ")) << done.body;
    } else {
      std::this_thread::sleep_for(pause);
      if (point != kWhileClaiming) ASSERT_TRUE(drop(point == kMidFrame ? "mid-frame" : ""));
      done = s.call("POST", "/api/workflow/node-complete", body);
    }
    EXPECT_EQ(done.status, 200u) << done.body;
    EXPECT_EQ(s.call("GET", "/api/health").status, 200u);
    EXPECT_TRUE(jobs_parse_to(0)) << rez::testing::read_file(t.jobs);

    // The run went out once: one claim, one commit, one report to the
    // builder, its completion on the hub (again after a drop in its ack wait).
    ASSERT_TRUE(eventually([&] { return of_flow("complete", wf) > 0; }, 30s)) << s.k.err();
    EXPECT_TRUE(eventually([&] { return connections(t).size() > before; }, 30s));
    EXPECT_EQ(of_flow("claim", wf), 1u);
    if (point != kDuringAckWait) EXPECT_EQ(of_flow("complete", wf), 1u);
    const std::string subjects = git_executor_host(t.repo, "log --format=%s");
    std::size_t commits = 0;
    for (auto at = subjects.find("wf:c: " + summary + "\n"); at != std::string::npos;
         at = subjects.find("wf:c: " + summary + "\n", at + 1))
      ++commits;
    EXPECT_EQ(commits, 1u) << subjects;
    EXPECT_EQ(s.call("GET", "/api/agents/wf-r" + std::to_string(round) + "-c").status, 404u);
    EXPECT_EQ(s.call("GET", "/api/health").status, 200u);
    for (const auto& c : connections(t)) {
      ASSERT_FALSE(c.empty());
      EXPECT_EQ(kf::str(c.front(), "type"), "hello");
    }
  }
  EXPECT_EQ(t.asked("POST", "/api/zevireru/history/commits").size(), static_cast<std::size_t>(kRounds));

  // Every JWT of the identity service begins with the same header segment.
  auto minted = kf::get(t.hosted.port(), "/api/auth/token");
  ASSERT_TRUE(minted);
  const std::string jwt = kf::str(minted->json(), "token");
  const std::string jwt_head = jwt.substr(0, jwt.find('.') + 1);
  ASSERT_GT(jwt_head.size(), 10u);
  s.stop();
  for (const std::string& secret : {jwt_head, ticket}) {
    EXPECT_EQ(files_holding_executor_host(s.home.dir / "logs", secret), std::vector<std::string>{}) << secret;
    EXPECT_EQ(s.k.err().find(secret), std::string::npos) << secret;
    EXPECT_EQ(s.k.out().find(secret), std::string::npos) << secret;
  }
  EXPECT_FALSE(fs::is_empty(s.home.dir / "logs"));
}

// While the workspace cannot be read the executor host stays off: it says
// so once and asks for no ticket.
TEST(ExecutorHostOnKivd, AnUnreadableWorkspaceKeepsTheHostOff) {
  kf::Home home;
  fs::create_directories(home.root());
  rez::testing::write_file(home.root() / "workspace.json", "{\"version\": [");
  kf::Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
              {{"MACHINE_TOKEN", kf::kToken}, {"REZ_BUILDER_URL", "http://127.0.0.1:9"}});
  EXPECT_TRUE(k.err_has("[executor-host] the workspace cannot be read (", 20s)) << k.err();
  EXPECT_TRUE(k.err_has("): the executor host stays off", 1s));
  EXPECT_EQ(k.err().find("WebSocket ticket"), std::string::npos);
  k.signal(SIGINT);
  k.wait();
}

}  // namespace

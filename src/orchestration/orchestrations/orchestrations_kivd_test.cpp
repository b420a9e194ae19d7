// The orchestration routes on the real kivd against the daemon stub
// (src/orchestration/tab_agents/testdata/daemon-stub.py: the agent daemon is the
// maker's separate program and cannot run here), which logs each request's
// body as it came; the fake agent runs as `claude` for the worker's seat.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "seats/seats/fake_agent.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "bin/kivd/fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;
namespace fa = rez::fake_agent;
namespace json = rez::json;
using namespace std::chrono_literals;

const fs::path kStub_orchestrations = rez::testing::source_dir() / "src/orchestration/tab_agents/testdata/daemon-stub.py";
// The fixed start of the 503 error; the tests append the reason the daemon could not be reached.
const std::string kDown = "the orchestrations are kept by the agent daemon, and it is not answering: ";
const std::string kHint = "start it: rez zuzaro service start (or the Agent section's button)";

// One kivd with its own directories, and on request a daemon stub beside it. Member order matters:
// the temporary directory comes first because the later initialisers build paths in it, and the
// fake agent is installed before its directory goes into the PATH given to kivd. On destruction
// the stub is killed first, then the members go in reverse, so the directory outlasts the server
// that uses it.
struct Orch {
  rez::testing::TempDir w;
  fs::path agents = w / "agents";
  fs::path bin = fa::install(w.path());
  // kivd starts before any stub does, so the tests also rely on it finding a daemon that appears
  // later under the agents root.
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}, {"PATH", fa::path_with(bin)}, {"REZ_AGENTS_ROOT", (w / "agents").string()}}};
  // -1 means no stub is running.
  pid_t stub = -1;

  // The project p1 is created up front because the worker seat and the agent grant in later tests
  // name it.
  Orch() {
    fs::create_directories(agents);
    EXPECT_TRUE(s.healthy) << s.k.err();
    EXPECT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  }
  ~Orch() { stop_stub(); }
  fs::path home() const { return s.home.dir / "home"; }
  // Replaces the whole file. A test may call it while the stub runs, and the next request then
  // gets the new answers.
  void answers(const std::string& text) const { std::ofstream(w / "answers.json") << text; }
  // Answers written beforehand are kept; without them an empty object is put in place so the stub
  // has a file to read. The delay goes to the stub as its last argument.
  void start_stub(const char* delay = "0") {
    if (!fs::exists(w / "answers.json")) answers("{}");
    stub = ::fork();
    // execlp returns only on failure, for instance when python3 is missing. The child then leaves
    // through _exit, so it neither runs the exit handlers nor flushes the buffered output it
    // copied from the test process.
    if (stub == 0) {
      ::execlp("python3", "python3", kStub_orchestrations.c_str(), agents.c_str(), (w / "answers.json").c_str(), (w / "log").c_str(),
               delay, nullptr);
      ::_exit(127);
    }
    // Waits up to 200 × 25 ms = 5 s for the stub to announce itself through daemon.json. Running
    // out of time is not reported here; the requests that follow fail instead.
    for (int i = 0; i < 200 && !fs::exists(agents / ".zuzaro" / "daemon.json"); ++i) std::this_thread::sleep_for(25ms);
  }
  void stop_stub() {
    // The guard matters because kill with -1 would signal every process the user may signal, and
    // with 0 the test's own process group.
    if (stub <= 0) return;
    ::kill(stub, SIGKILL);
    ::waitpid(stub, nullptr, 0);
    // Makes a second call, such as the destructor's after an explicit stop, do nothing.
    stub = -1;
  }
  // What the routes asked; the local executor's own beat (its dispatch
  // states and ready nodes) is left out.
  std::vector<json::Value> asked() const {
    // Reads the log again from its start on each call. Lines that are not JSON are skipped, and
    // what remains keeps the order in which the stub logged it.
    std::vector<json::Value> out;
    std::ifstream in(w / "log");
    for (std::string line; std::getline(in, line);)
      if (auto v = json::parse(line))
        if (const auto op = kf::str(*v, "op"); op != "orch_ready" && op != "orch_dispatch_states") out.push_back(*v);
    return out;
  }
  // Comparing two counts shows whether a request reached the daemon; the executor's background
  // requests do not disturb the comparison, as asked() drops them.
  std::size_t count() const { return asked().size(); }
  // The body of the stub's last request, as it came.
  std::string last_rpc() const {
    // The placeholder turns an empty log into a readable mismatch, where back() on an empty vector
    // would be undefined behaviour.
    auto a = asked();
    return a.empty() ? std::string("<none>") : a.back().find("body")->as_string();
  }
  kf::Answer send(const std::string& token, const std::string& method, const std::string& target,
                  const kf::Fields& headers = {}, const std::string& body = "",
                  const std::string& type = "application/json") const {
    // The credential is chosen by the caller, so one test can speak as the machine, a terminal or
    // a grant. If no answer comes, a default Answer is returned and the test's own checks fail,
    // with no empty optional dereferenced.
    kf::Fields h = headers;
    h.insert(h.begin(), {"x-rez-token", token});
    auto a = kf::request(s.port, method, target, "127.0.0.1", h, body, type);
    return a ? *a : kf::Answer{};
  }
};

// The stub is never started, so no daemon.json exists and each forwarded route has to explain
// that.
TEST(OrchestrationsOnKivd, TheDaemonDownAnswers503WithTheWayToStartIt) {
  Orch t;
  for (const char* target : {"/api/orchestrations/orc_0123456789ab", "/api/orchestrations", "/api/orchestrations/whoami",
                             "/api/orchestrations/orc_1/events", "/api/orchestrations/orc_1/export"}) {
    auto a = t.s.call("GET", target);
    EXPECT_EQ(a.status, 503u) << target;
    const auto j = a.json();
    // The reason names the .zuzaro directory under the agents root, the same one start_stub
    // watches for daemon.json.
    EXPECT_EQ(kf::str(j, "error"), kDown + "no rez-zuzaro is running for " + (t.agents / ".zuzaro").string() +
                                       " (no daemon.json)")
        << target;
    EXPECT_EQ(kf::str(j, "hint"), kHint) << target;
  }
  // The answer route says so in its own words, without the hint.
  auto answer = t.s.call("POST", "/api/orchestrations/orc_1/nodes/n1/answer", R"({"text":"yes"})");
  EXPECT_EQ(answer.status, 503u);
  EXPECT_TRUE(kf::str(answer.json(), "error").starts_with("the agent daemon is not answering: no rez-zuzaro"))
      << answer.body;
  EXPECT_TRUE(kf::member(answer.json(), "hint").is_null()) << answer.body;
  // Fixed segments are never an orchestration id; the node defaults are the
  // service's own.
  EXPECT_EQ(t.s.call("PATCH", "/api/orchestrations/executor", "{}").status, 405u);
  // Answers 200 with the daemon down, because the view is put together from local state.
  EXPECT_EQ(t.s.call("GET", "/api/orchestrations/executor").status, 200u);
  // The profile here is two encoded spaces: blank counts as not given, and the agent falls back to
  // claude.
  auto defaults = t.s.call("GET", "/api/orchestrations/node-defaults?profile=%20%20");
  EXPECT_EQ(defaults.status, 200u);
  EXPECT_EQ(defaults.body, R"({"agent":"claude"})");
  // An unknown profile name comes back as the agent name and is not refused.
  EXPECT_EQ(t.s.call("GET", "/api/orchestrations/node-defaults?profile=nosuch").body, R"({"agent":"nosuch"})");
}

// Each route's one operation: the client's keys kept where they go on, the
// service's keys (caller first, then the path's ids, then the route's own)
// set over whatever the client sent.
TEST(OrchestrationsOnKivd, EachRouteSendsOneOperationWithTheServicesKeys) {
  Orch t;
  t.answers("{}");  // every op refused with 200: the answer is beside the point here
  t.start_stub();
  // The caller expected for the machine token when no agent header is sent, as in each case below.
  const std::string owner = R"({"kind":"owner"})";
  struct Case {
    const char* method;
    // Query rules seen in the cases: limit is clamped, so 0 becomes 1, 5000 becomes 1000 for the
    // list and 9999 becomes 5000 for events. Flags accept yes and 1 but not TRUE: events=TRUE adds
    // nothing, while mine=1 drops member=bob for the owner and mine=TRUE leaves it. Empty project,
    // reason and node values are left out, yet after=0 is sent.
    std::string target;
    // For the PATCH cases, text that is not JSON, or null, counts as an object without keys. A new
    // node or edge may come bare: {"title":"a","version":3} becomes node {"title":"a"} with
    // version moved beside it. If the node member is present, even as null, the body is not
    // wrapped again.
    std::string body;
    // Compared as text, so key order counts too. A client key that the service overrides keeps its
    // place and changes its value: retry sent with action skip goes on as reason, extra, action
    // retry, then caller, id and node. Routes that pass on chosen keys drop the rest first, which
    // is why the edge's decision appears last.
    std::string rpc;
    // One case sends valid JSON as text/plain and expects its title to be ignored.
    const char* type = "application/json";
  } cases[] = {
      {"PATCH", "/api/orchestrations/orc_1", R"({"caller":{"kind":"agent","name":"x"},"id":"evil","title":"t"})",
       R"({"op":"orch_update","args":{"caller":)" + owner + R"(,"id":"orc_1","title":"t"}})"},
      {"PATCH", "/api/orchestrations/orc_1", "not json",
       R"({"op":"orch_update","args":{"caller":)" + owner + R"(,"id":"orc_1"}})"},
      {"PATCH", "/api/orchestrations/orc_1", R"({"title":"t"})",
       R"({"op":"orch_update","args":{"caller":)" + owner + R"(,"id":"orc_1"}})", "text/plain"},
      {"PATCH", "/api/orchestrations/orc_1", "null",
       R"({"op":"orch_update","args":{"caller":)" + owner + R"(,"id":"orc_1"}})"},
      {"POST", "/api/orchestrations/orc_1/nodes", R"({"title":"a","version":3})",
       R"({"op":"orch_node_add","args":{"node":{"title":"a"},"version":3,"caller":)" + owner + R"(,"id":"orc_1"}})"},
      {"POST", "/api/orchestrations/orc_1/nodes", R"({"node":null,"version":3})",
       R"({"op":"orch_node_add","args":{"node":null,"version":3,"caller":)" + owner + R"(,"id":"orc_1"}})"},
      {"POST", "/api/orchestrations/orc_1/nodes", "",
       R"({"op":"orch_node_add","args":{"node":{},"caller":)" + owner + R"(,"id":"orc_1"}})"},
      {"GET", "/api/orchestrations/orc_1?events=TRUE", "", R"({"op":"orch_get","args":{"caller":)" + owner + R"(,"id":"orc_1"}})"},
      {"GET", "/api/orchestrations/orc_1?events=yes", "",
       R"({"op":"orch_get","args":{"caller":)" + owner + R"(,"id":"orc_1","events":true}})"},
      {"DELETE", "/api/orchestrations/orc_1/edges/e1?version=7", "",
       R"({"op":"orch_unlink","args":{"caller":)" + owner + R"(,"id":"orc_1","edge":"e1","version":7}})"},
      {"DELETE", "/api/orchestrations/orc_1/nodes/n1?force=yes&reason=&version=7", "",
       R"({"op":"orch_node_remove","args":{"caller":)" + owner + R"(,"id":"orc_1","node":"n1","force":true,"version":7}})"},
      {"DELETE", "/api/orchestrations/orc_1/nodes/n1?force=false&reason=r", "",
       R"({"op":"orch_node_remove","args":{"caller":)" + owner + R"(,"id":"orc_1","node":"n1","reason":"r"}})"},
      {"DELETE", "/api/orchestrations/orc_1", "", R"({"op":"orch_archive","args":{"caller":)" + owner + R"(,"id":"orc_1"}})"},
      {"GET", "/api/orchestrations?limit=0&mine=1&member=bob&project=", "", R"({"op":"orch_list","args":{"limit":1}})"},
      {"GET", "/api/orchestrations?limit=5000&mine=TRUE&member=bob&project=p1&archived=1", "",
       R"({"op":"orch_list","args":{"project":"p1","member":"bob","archived":true,"limit":1000}})"},
      {"GET", "/api/orchestrations/orc_1/events?limit=9999&after=0&node=", "",
       R"({"op":"orch_events","args":{"id":"orc_1","after":0,"limit":5000}})"},
      {"GET", "/api/orchestrations/orc_1/export", "", R"({"op":"orch_export","args":{"id":"orc_1"}})"},
      {"GET", "/api/orchestrations/whoami?orch=%20%20&node=%20n1%20", "",
       R"({"op":"orch_whoami","args":{"caller":)" + owner + R"(,"node":"n1"}})"},
      {"POST", "/api/orchestrations/orc_1/nodes/n1/retry", R"({"reason":"r","extra":1,"action":"skip"})",
       R"({"op":"orch_node_control","args":{"reason":"r","extra":1,"action":"retry","caller":)" + owner +
           R"(,"id":"orc_1","node":"n1"}})"},
      {"POST", "/api/orchestrations/orc_1/nodes/n1/skip", "",
       R"({"op":"orch_node_control","args":{"caller":)" + owner + R"(,"id":"orc_1","node":"n1","action":"skip"}})"},
      {"POST", "/api/orchestrations/orc_1/nodes/n1/approve", R"({"note":"ok"})",
       R"({"op":"orch_gate","args":{"note":"ok","caller":)" + owner + R"(,"id":"orc_1","node":"n1","decision":"approve"}})"},
      {"POST", "/api/orchestrations/orc_1/nodes/n1/route", R"({"route":["a"],"reason":"r","note":"n"})",
       R"({"op":"orch_route","args":{"route":["a"],"reason":"r","caller":)" + owner + R"(,"id":"orc_1","node":"n1"}})"},
      {"POST", "/api/orchestrations/orc_1/edges/e1/pass", R"({"reason":"r","decision":"fail"})",
       R"({"op":"orch_edge_decide","args":{"reason":"r","caller":)" + owner +
           R"(,"id":"orc_1","edge":"e1","decision":"pass"}})"},
      {"POST", "/api/orchestrations/orc_1/edges", R"({"id":"e9","from":"a","to":"b","version":2})",
       R"({"op":"orch_link","args":{"version":2,"caller":)" + owner +
           R"(,"edge":{"id":"e9","from":"a","to":"b"},"id":"orc_1"}})"},
      {"POST", "/api/orchestrations/orc_1/edges", R"({"edge":{"from":"a"},"label":"l"})",
       R"({"op":"orch_link","args":{"edge":{"from":"a"},"label":"l","caller":)" + owner + R"(,"id":"orc_1"}})"},
      {"POST", "/api/orchestrations/orc_1/cancel", R"({"reason":"r","force":true,"action":"start"})",
       R"({"op":"orch_control","args":{"reason":"r","caller":)" + owner + R"(,"id":"orc_1","action":"cancel"}})"},
      {"POST", "/api/orchestrations/orc_1/resume", "",
       R"({"op":"orch_control","args":{"caller":)" + owner + R"(,"id":"orc_1","action":"resume"}})"},
      {"POST", "/api/orchestrations/orc_1/approve", R"({"note":"n","reason":"r"})",
       R"({"op":"orch_start_gate","args":{"note":"n","caller":)" + owner + R"(,"id":"orc_1","decision":"approve"}})"},
      {"POST", "/api/orchestrations/orc_1/nodes/n1/report", R"({"dispatch":"dsp_1","kind":"done"})",
       R"({"op":"orch_report","args":{"dispatch":"dsp_1","kind":"done","caller":)" + owner +
           R"(,"id":"orc_1","node":"n1"}})"},
      {"POST", "/api/orchestrations", R"({"title":"t","budgetMode":null})",
       R"({"op":"orch_create","args":{"title":"t","budgetMode":"economy","caller":)" + owner + "}}"},
      {"POST", "/api/orchestrations/import", R"({"text":"x","budgetMode":"quality"})",
       R"({"op":"orch_import","args":{"text":"x","budgetMode":"quality","caller":)" + owner + "}}"},
  };
  for (const auto& c : cases) {
    // Requests go out one at a time, so the last logged request belongs to the case being checked.
    auto a = t.send(kf::kToken, c.method, c.target, {}, c.body, c.type);
    EXPECT_EQ(a.status, 200u) << c.method << " " << c.target << ": " << a.body;
    EXPECT_EQ(t.last_rpc(), c.rpc) << c.method << " " << c.target << " " << c.body;
  }
  // Refused before the daemon is asked.
  const std::size_t before = t.count();
  // The first three bodies are valid JSON of the wrong kind: an array or a string, where null
  // would have been accepted. The last two carry numbers outside the expected type, a fractional
  // version and a negative limit.
  struct Refusal {
    const char* method;
    const char* target;
    const char* body;
    const char* error;
  } refusals[] = {
      {"PATCH", "/api/orchestrations/orc_1", "[1]", R"({"error":"the body must be a JSON object"})"},
      {"POST", "/api/orchestrations/orc_1/nodes/n1/force", "[]", R"({"error":"the body must be a JSON object"})"},
      {"POST", "/api/orchestrations/orc_1/reject", R"("no")", R"({"error":"the body must be a JSON object"})"},
      {"DELETE", "/api/orchestrations/orc_1/nodes/n1?version=1.5", "", nullptr},
      {"GET", "/api/orchestrations?limit=-1", "", nullptr},
  };
  for (const auto& r : refusals) {
    auto a = t.send(kf::kToken, r.method, r.target, {}, r.body);
    EXPECT_EQ(a.status, 400u) << r.target << ": " << a.body;
    // A null error means the status alone is checked and the wording is left open.
    if (r.error) {
      EXPECT_EQ(a.body, r.error);
    }
  }
  // An unchanged log shows that none of the refused requests was forwarded.
  EXPECT_EQ(t.count(), before);
}

// Who the daemon is told: only the machine token is the owner; the
// terminal credential is an unverified agent; the token rides only the
// bearer to the daemon.
TEST(OrchestrationsOnKivd, TheCallerIsTheCredentialsAndAnAnswerIsTypedIntoTheWorker) {
  Orch t;
  // Answers are keyed by operation. The client receives the inner result, so the outer ok and
  // result wrapper must not show up in the replies below.
  t.answers(R"({"orch_update":{"ok":true,"result":{"ok":true}},
                "orch_answer":{"ok":true,"result":{"ok":true,"seat":"w1","dispatch":"dsp_1"}}})");
  t.start_stub();
  // A real seat is needed twice: its environment supplies the terminal credential, and its
  // terminal later receives the typed answer.
  ASSERT_EQ(t.s.call("POST", "/api/agents", R"({"name":"w1","profile":"claude","projectId":"p1"})").status, 200u);
  const auto started = fa::wait_start(t.home(), "w1");
  const std::string terminal = kf::str(kf::member(started, "env"), "REZ_API_TOKEN");
  // Stops the test early, because an empty token would be found in any string and the leak checks
  // below would fail for the wrong reason.
  ASSERT_EQ(terminal.size(), 64u);
  // Claims to be the owner and names another id; both must be replaced whichever credential sends
  // it.
  const std::string body = R"({"caller":{"kind":"owner"},"id":"evil","title":"t"})";
  // With the machine token, a well-formed agent header lowers the caller to an unverified agent,
  // while Worker-1 with its capital is not taken as a name and the caller stays owner. With the
  // terminal token the caller is an agent in each case, named by the agent header, by the terminal
  // header with a terminal: prefix, or as terminal:x when neither is sent.
  struct Case {
    std::string token;
    kf::Fields headers;
    std::string caller;
  } cases[] = {
      {kf::kToken, {{"x-rez-agent", "worker-1"}}, R"({"kind":"agent","name":"worker-1","verified":false})"},
      {kf::kToken, {{"x-rez-agent", "Worker-1"}}, R"({"kind":"owner"})"},
      {terminal, {}, R"({"kind":"agent","name":"terminal:x","verified":false})"},
      {terminal, {{"x-rez-terminal", "seat-w1"}}, R"({"kind":"agent","name":"terminal:seat-w1","verified":false})"},
      {terminal, {{"x-rez-agent", "worker-1"}}, R"({"kind":"agent","name":"worker-1","verified":false})"},
  };
  for (const auto& c : cases) {
    auto a = t.send(c.token, "PATCH", "/api/orchestrations/orc_1", c.headers, body);
    EXPECT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(a.body, R"({"ok":true})");
    EXPECT_EQ(t.last_rpc(), R"({"op":"orch_update","args":{"caller":)" + c.caller + R"(,"id":"orc_1","title":"t"}})");
  }
  // Goes over the requests logged so far: each must carry the stub's own bearer, and neither
  // client credential may appear in a forwarded body.
  for (const auto& line : t.asked()) {
    EXPECT_EQ(kf::str(line, "auth"), "Bearer stub-token");
    EXPECT_EQ(kf::str(line, "body").find(terminal), std::string::npos);
    EXPECT_EQ(kf::str(line, "body").find(kf::kToken), std::string::npos);
  }

  // The owner's answer reaches the registry as sent and the worker trimmed.
  auto answered = t.s.call("POST", "/api/orchestrations/orc_1/nodes/n1/answer", R"({"text":"  yes ","note":"n"})");
  ASSERT_EQ(answered.status, 200u) << answered.body;
  // seat and dispatch come from the registry's result; delivered is added by kivd after it has
  // tried the local terminal.
  EXPECT_EQ(answered.body, R"({"ok":true,"seat":"w1","dispatch":"dsp_1","delivered":true})");
  EXPECT_EQ(t.last_rpc(),
            R"({"op":"orch_answer","args":{"text":"  yes ","caller":{"kind":"owner"},"id":"orc_1","node":"n1"}})");
  // The worker sees yes without the spaces, while the registry was sent them unchanged. The note
  // from the request reaches neither.
  const std::string line = "Answer from the owner to your question (orchestration orc_1, node n1): yes";
  std::string typed;
  // Typing into the terminal may finish after the HTTP reply, so the recorded input is polled for
  // up to 100 × 50 ms = 5 s.
  for (int i = 0; i < 100 && typed.find(fa::hex_of(line)) == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    typed = fa::hex(fa::bytes(t.home(), "w1"));
  }
  EXPECT_NE(typed.find(fa::hex_of(line)), std::string::npos);

  // A seat that is not here: the registry has the answer; the caller is told.
  t.answers(R"({"orch_answer":{"ok":true,"result":{"ok":true,"seat":"w9"}}})");
  auto elsewhere = t.send(kf::kToken, "POST", "/api/orchestrations/orc_1/nodes/n1/answer", {{"x-rez-agent", "orch-a"}},
                          R"({"text":7})");
  // ok stays true because the registry did accept the answer; only the delivery failed. The result
  // named no dispatch, so the reply has none.
  EXPECT_EQ(elsewhere.body,
            R"({"ok":true,"seat":"w9","delivered":false,"error":"the node runs again, but its terminal is not on this machine: tell the worker yourself"})");
  // The number 7 is forwarded as a number, not turned into a string.
  EXPECT_EQ(t.last_rpc(),
            R"({"op":"orch_answer","args":{"text":7,"caller":{"kind":"agent","name":"orch-a","verified":false},"id":"orc_1","node":"n1"}})");
}

// An agent grant is a verified caller with its projects; its route table
// gives each route its kind, and a forced removal adds the stricter one,
// which an order that lets it edit alone still asks the owner about.
TEST(OrchestrationsOnKivd, AGrantIsAVerifiedCallerAndForceAddsItsKind) {
  Orch t;
  t.answers(R"({"orch_update":{"ok":true,"result":{}},"orch_node_remove":{"ok":true,"result":{}},
                "orch_node_set":{"ok":true,"result":{}}})");
  t.start_stub();
  // The standing order lets the agent read and edit alone. Its ask and never lists are empty, so a
  // forced change is covered by none of the three lists.
  auto minted = t.s.call("POST", "/api/agent-grants", R"({"agent":"orch-a","toolsets":["orchestration"],"projects":["p1"],
                                                           "standingOrder":{"alone":["read:*","edit:workdir"],"ask":[],"never":[]}})");
  ASSERT_EQ(minted.status, 200u) << minted.body;
  const std::string token = kf::str(minted.json(), "token");
  // The agent header names someone else, yet the grant's own name must win: the daemon is told
  // orch-a, verified, with the projects of the grant.
  auto patched = t.send(token, "PATCH", "/api/orchestrations/orc_1", {{"x-rez-agent", "worker-1"}}, R"({"title":"t"})");
  EXPECT_EQ(patched.status, 200u) << patched.body;
  EXPECT_EQ(t.last_rpc(),
            R"({"op":"orch_update","args":{"title":"t","caller":{"kind":"agent","name":"orch-a","verified":true,"projects":["p1"]},"id":"orc_1"}})");
  // Removal without force passes under the same order, which ties the refusals below to force and
  // not to the route.
  EXPECT_EQ(t.send(token, "DELETE", "/api/orchestrations/orc_1/nodes/n1?version=2").status, 200u);
  const std::string patch = "/api/orchestrations/orc_1/nodes/n1";
  // A force member that is present but false does not count as forced.
  EXPECT_EQ(t.send(token, "PATCH", patch, {}, R"({"patch":{"title":"t"},"force":false})").status, 200u);
  // Taken after the permitted requests, so the final comparison covers the forced ones and the
  // event log.
  const std::size_t before = t.count();
  // Force arrives in two ways: as a query flag spelt yes, 1 or true for DELETE, and as a JSON true
  // in the body for PATCH.
  struct Forced {
    const char* method;
    std::string target;
    const char* body;
  } forced_cases[] = {
      {"DELETE", "/api/orchestrations/orc_1/nodes/n1?force=yes", ""},
      {"DELETE", "/api/orchestrations/orc_1/nodes/n1?force=1", ""},
      {"DELETE", "/api/orchestrations/orc_1/nodes/n1?force=true", ""},
      {"PATCH", patch, R"({"patch":{"title":"t"},"force":true,"reason":"r"})"},
  };
  for (const auto& c : forced_cases) {
    auto forced = t.send(token, c.method, c.target, {}, c.body);
    EXPECT_EQ(forced.status, 403u) << c.method << " " << c.target << ": " << forced.body;
    // The refusal names the kind that was missing, so it cannot be mistaken for a refusal of the
    // edit itself.
    EXPECT_EQ(kf::str(forced.json(), "action"), "orchestration:force") << forced.body;
  }
  // The event log has no kind in the table: no grant reads it.
  auto events = t.send(token, "GET", "/api/orchestrations/orc_1/events");
  EXPECT_EQ(events.status, 403u) << events.body;
  // The permission check comes before forwarding: the daemon saw none of the refused requests.
  EXPECT_EQ(t.count(), before);
}

// The registry's own answers: a refusal keeps its status and sentence,
// success without a result is null.
TEST(OrchestrationsOnKivd, TheRegistrysRefusalsComeBackAsTheirOwn) {
  Orch t;
  // Keys starting with a dollar sign steer the stub's HTTP reply. The export answer is
  // deliberately not JSON, and the list answer is a success that carries no result.
  t.answers(R"({"orch_get":{"$status":404,"$body":{"ok":false,"error":{"message":"no such orchestration"}}},
                "orch_update":{"$status":400,"$body":{"ok":false,"error":{"message":"node n2 would need a team"}}},
                "orch_export":{"$status":409,"$raw":true,"$body":"not json"},
                "orch_list":{"ok":true},
                "orch_answer":{"$status":409,"$body":{"ok":false,"error":{"message":"no question is open"}}}})");
  t.start_stub();
  // The nested error.message is flattened to a plain error member. When the body cannot be read,
  // as for export, the 409 is still kept and a general sentence takes the place of the message.
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* body;
  } cases[] = {
      {"GET", "/api/orchestrations/orc_1", 404, R"({"error":"no such orchestration"})"},
      {"PATCH", "/api/orchestrations/orc_1", 400, R"({"error":"node n2 would need a team"})"},
      {"GET", "/api/orchestrations/orc_1/export", 409, R"({"error":"rez-zuzaro answered with an error"})"},
      {"GET", "/api/orchestrations", 200, "null"},
      {"POST", "/api/orchestrations/orc_1/nodes/n1/answer", 409, R"({"error":"no question is open"})"},
  };
  for (const auto& c : cases) {
    auto a = t.s.call(c.method, c.target, "{}");
    EXPECT_EQ(a.status, c.status) << c.target << ": " << a.body;
    EXPECT_EQ(a.body, c.body) << c.target;
  }
}

// A daemon that never answers holds each forwarded request for the
// client's 20 s and no longer; requests meanwhile, forwarded or not, are
// served beside them.
TEST(OrchestrationsOnKivd, ASilentDaemonIsGivenUpAfterItsLimitWhileOthersAreServed) {
  Orch t;
  t.answers(R"({"orch_get":{"ok":true,"result":{}}})");
  // The delay is far beyond the 20 s limit, so the prepared answer never arrives in time.
  t.start_stub("60");
  // Taken before either thread starts, so both durations are measured from the same moment.
  const auto began = std::chrono::steady_clock::now();
  // Sized in advance: each thread writes its own element, so no lock is needed and no growth can
  // move the elements under the other thread.
  std::vector<kf::Answer> got(2);
  std::vector<std::chrono::steady_clock::duration> took(2);
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i)
    callers.emplace_back([&, i] {
      // i is captured by value because the loop goes on changing it; the vectors are captured by
      // reference and outlive the threads, which are joined below.
      got[i] = t.s.call("GET", "/api/orchestrations/orc_" + std::to_string(i));
      took[i] = std::chrono::steady_clock::now() - began;
    });
  // Gives both slow requests time to reach kivd and start waiting before the quick ones are sent.
  std::this_thread::sleep_for(500ms);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(t.s.call("GET", "/api/health").status, 200u);
  EXPECT_EQ(t.s.call("GET", "/api/orchestrations/node-defaults").status, 200u);
  // 5 s for two quick requests is well under the 20 s wait, so it would fail if they queued behind
  // a forwarded one.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  // Joining comes before the results are read, since the threads write them without a lock.
  for (auto& c : callers) c.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].status, 503u) << got[i].body;
    // daemon.json exists this time, so the error speaks of an address that could not be reached
    // and not of a daemon that is not running.
    EXPECT_NE(kf::str(got[i].json(), "error").find("could not reach rez-zuzaro at"), std::string::npos) << got[i].body;
    // Both waited side by side: neither waited for the other's 20 s.
    EXPECT_GE(took[i], 19s);
    // Waiting in turn would end the second request at about 2 × 20 = 40 s, so a bound of 35 s
    // tells the two apart and still leaves 15 s for a slow machine.
    EXPECT_LT(took[i], 35s);
  }
}

}  // namespace

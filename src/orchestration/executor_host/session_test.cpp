// The session's pure pieces, the shared record's outbox and reply slots,
// and the commit message of a node's checkpoint.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>

#include <stdlib.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "base/env/env.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "base/text/text.hpp"
#include "control/state/state.hpp"
#include "net/http/http.hpp"

#include "orchestration/executor_host/host.hpp"
#include "orchestration/executor_jobs/jobs.hpp"
#include "orchestration/executor_host/routes.hpp"
#include "orchestration/executor_host/session.hpp"
#include "project/collections/task_checkpoint.hpp"
#include "repo/builder/builder.hpp"
#include "service/runtime/runtime.hpp"

namespace {

namespace eh = rez::executor_host;
using rez::json::Value;
using rez::json::Object;
using namespace std::chrono_literals;

TEST(HubSession, TheAddressTicketAndBackOffFollowTheirRules) {
  EXPECT_EQ(eh::hub_url("https://b.example/x", "t1"), "wss://b.example/x/api/zevireru/executors/ws?ticket=t1");
  EXPECT_EQ(eh::hub_url("http://127.0.0.1:9", "a b"), "ws://127.0.0.1:9/api/zevireru/executors/ws?ticket=a b");
  EXPECT_EQ(eh::hub_url("https://h/https://x", "t"), "wss://h/https://x/api/zevireru/executors/ws?ticket=t");

  auto answer = [](long status, const char* json_text) {
    return eh::BuilderResult(eh::BuilderAnswer{status, *rez::json::parse(json_text)});
  };
  struct Case {
    eh::BuilderResult got;
    const char* ticket;  // or the error
  } cases[] = {
      {answer(200, R"({"data":{"ticket":"t"}})"), "t"},
      {answer(200, R"({"ticket":"t"})"), "t"},
      {answer(200, R"({"data":{"ticket":5},"ticket":"no"})"), "the ws-ticket response carried no ticket"},
      {answer(200, R"(["t"])"), "the ws-ticket response carried no ticket"},
      {answer(201, R"({"x":1})"), "the builder refused a WebSocket ticket: HTTP 201: {\"x\":1}"},
      {eh::BuilderResult(rez::fail("could not reach the builder: down")), "could not reach the builder: down"},
  };
  for (const auto& c : cases) {
    auto t = eh::ticket_of(c.got);
    EXPECT_EQ(t ? *t : t.error().message, c.ticket);
  }
  const std::int64_t secs[] = {5, 10, 20, 40, 80, 160, 320, 600, 600};
  for (std::uint32_t n = 0; n < 9; ++n) EXPECT_EQ(eh::backoff_wait(n), std::chrono::seconds(secs[n])) << n;
  EXPECT_EQ(eh::backoff_wait(0xFFFFFFFFu), 600s);
}

TEST(HubSession, TheOutboxKeepsOrderAndRepliesMeetTheirWaiters) {
  eh::HostState h;
  int woken = 0;
  h.set_waker([&] { ++woken; });
  h.send_to_hub(eh::HostMessage::node(eh::HostKind::Release, {"r1", "w", "n"}));
  h.send_to_hub(eh::HostMessage::node(eh::HostKind::Claim, {"r2", "w", "n"}));
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(h.next_message()->request_id(), "r1");
  EXPECT_EQ(h.next_message()->request_id(), "r2");
  EXPECT_FALSE(h.next_message());

  EXPECT_TRUE(h.take_slot());
  EXPECT_FALSE(h.take_slot());  // a second session never drives
  h.put_back_slot();
  EXPECT_TRUE(h.take_slot());

  auto slot = h.expect_reply("q1");
  std::thread hub([&] { h.resolve_request("q1", eh::NackMsg{"q1", "c", std::nullopt}); });
  eh::Reply got;
  EXPECT_EQ(slot->wait(5s, got), eh::ReplySlot::Waited::Replied);
  hub.join();
  EXPECT_EQ(std::get<eh::NackMsg>(got).code, "c");
  h.resolve_request("q1", eh::AckMsg{"q1", std::nullopt});  // no waiter: dropped
  auto late = h.expect_reply("q2");
  EXPECT_EQ(late->wait(10ms, got), eh::ReplySlot::Waited::TimedOut);
  h.forget_reply("q2");
  h.resolve_request("q2", eh::AckMsg{"q2", 3u});
  EXPECT_EQ(late->wait(10ms, got), eh::ReplySlot::Waited::TimedOut);
}

TEST(NodeCheckpoint, TheCommitMessageFitsItsSubjectAndKeepsTheSummary) {
  using rez::tasks::node_commit_message;
  auto m = node_commit_message("build", "success", std::string("Add login form\n\nmore text"));
  EXPECT_EQ(m.subject, "wf:build: Add login form");
  EXPECT_EQ(m.body, "Add login form\n\nmore text");
  m = node_commit_message(" n ", "failure", std::string("agent exited without reporting"));
  EXPECT_EQ(m.subject, "wf:n [failure]: agent exited without reporting");
  EXPECT_EQ(m.body, std::nullopt);
  m = node_commit_message("n", "success", std::nullopt);
  EXPECT_EQ(m.subject, "wf:n: completed");
  m = node_commit_message("n", "success", std::string("   "));
  EXPECT_EQ(m.subject, "wf:n: completed");
  EXPECT_EQ(m.body, std::nullopt);
  const std::string long_line(80, 'x');
  m = node_commit_message("n", "success", long_line);
  EXPECT_EQ(m.subject, "wf:n: " + std::string(65, 'x') + "\u2026");  // budget 66
  EXPECT_EQ(m.body, long_line);
  m = node_commit_message(std::string(70, 'n'), "success", std::string("abc def ghi jkl mno pq"));
  EXPECT_EQ(m.subject, "wf:" + std::string(70, 'n') + ": abc def ghi jkl\u2026");  // budget raised to 16
  const std::string huge(2500, 'y');
  m = node_commit_message("n", "success", "t\n" + huge);
  EXPECT_EQ(m.body->size(), 2000u + std::string("\u2026").size());
}

TEST(BuilderEnvelope, TheEnvelopeUnwrapsByStatus) {
  using rez::builder::unwrap_envelope;
  auto parsed = [](const char* t) { return *rez::json::parse(t); };
  EXPECT_EQ(unwrap_envelope(404, parsed(R"({"success":false,"error":{"message":"gone"}})")), parsed(R"({"error":"gone"})"));
  EXPECT_EQ(unwrap_envelope(200, parsed(R"({"success":true,"data":{"x":1}})")), parsed(R"({"x":1})"));
  EXPECT_EQ(unwrap_envelope(200, parsed(R"({"success":true})")), Value());
  EXPECT_EQ(unwrap_envelope(200, parsed(R"({"success":"yes","data":1})")), parsed(R"({"success":"yes","data":1})"));
  EXPECT_EQ(unwrap_envelope(500, parsed(R"({"success":false})")), parsed(R"({"success":false})"));
  EXPECT_EQ(unwrap_envelope(200, parsed("[1]")), parsed("[1]"));
}

// A job whose seat left the registry and whose project reports no hook
// state is given up after twelve sweeps in a row, as an agent that ended.
TEST(JobSweep, AJobWithNeitherSeatNorHookStateEndsAfterTwelveSweeps) {
  rez::testing::TempDir d;
  const auto file = d / "jobs.json";
  rez::env::set_process("REZ_EXECUTOR_JOBS", file.c_str());
  rez::testing::write_file(file, R"([{"workflowId":"w","nodeId":"n","projectId":"p","agentName":"wf-w-n","claimedAt":1}])");
  auto st = rez::state::make(d / "root");
  auto& h = eh::host();
  while (h.next_message()) {
  }
  for (std::uint32_t i = 1; i < eh::kGoneSweeps; ++i) eh::sweep_jobs(st);
  ASSERT_FALSE(rez::executor_jobs::load().at(0).reported);
  int heartbeats = 0;
  while (auto m = h.next_message()) heartbeats += m->kind == eh::HostKind::Heartbeat;
  EXPECT_EQ(heartbeats, 1);  // the first sweep; the rest within 30 s of it
  eh::sweep_jobs(st);
  std::optional<eh::HostMessage> complete;
  for (int i = 0; i < 200 && !complete; ++i) {
    if (auto m = h.next_message(); m && m->kind == eh::HostKind::Complete) complete = m;
    else std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(complete);
  const auto& c = std::get<eh::CompleteMsg>(complete->body);
  EXPECT_EQ(c.outcome, "failure");
  EXPECT_EQ(c.summary, "agent exited without reporting");
  for (int i = 0; i < 200 && !rez::executor_jobs::load().empty(); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(rez::executor_jobs::load().empty());
  rez::env::unset_process("REZ_EXECUTOR_JOBS");
}

// The slot is taken before the ticket: a second session asks for no
// ticket, opens no socket and sends no hello.
TEST(HubSession, ASecondSessionAsksForNoTicket) {
  rez::testing::TempDir d;
  auto st = rez::state::make(d / "root");
  auto& h = eh::host();
  ASSERT_TRUE(h.take_slot());
  int asked = 0;
  auto saved = h.builder;
  h.builder = [&](std::string_view, std::string_view, const std::optional<Value>&) {
    ++asked;
    return eh::BuilderResult(rez::fail("not here"));
  };
  boost::asio::io_context io;
  std::optional<rez::Status> got;
  boost::asio::co_spawn(io, eh::session(st), [&](std::exception_ptr, rez::Status s) { got = std::move(s); });
  io.run();
  EXPECT_TRUE(got && *got);
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(h.driving());  // the first session's slot is left alone
  h.put_back_slot();
  h.builder = saved;
}

TEST(WorkflowRoutes, CommandTypesDecideTheOwnerNoteAndSegmentsAreEncoded) {
  struct Case {
    const char* body;
    const char* type;
    bool notes;
  } cases[] = {
      {R"({"command":{"type":"pause"}})", "pause", false},
      {R"({"command":{"type":"cancel"}})", "cancel", false},
      {R"({"type":"block"})", "block", false},
      {R"({"command":{"type":"addNode"}})", "addNode", true},
      {R"({"command":{"type":3},"type":"pause"})", "", true},
      {R"({"command":"pause","type":"pause"})", "pause", false},
      {R"({})", "", true},
      {R"([1])", "", true},
  };
  for (const auto& c : cases) {
    const auto body = *rez::json::parse(c.body);
    EXPECT_EQ(eh::command_type(body), c.type) << c.body;
    EXPECT_EQ(eh::command_notes_owner(body), c.notes) << c.body;
  }
  EXPECT_EQ(eh::encode_segment("a b/c~d.e_f-G9"), "a%20b%2Fc~d.e_f-G9");
  EXPECT_EQ(eh::encode_segment("\xC3\xA9"), "%C3%A9");
}

// The builder's answers as the workflow routes relay them, and the hosted
// id a local project is asked for under.
TEST(WorkflowRoutes, RelayedStatusesStayInRangeAndIdsTranslateOrPassUnchanged) {
  struct Case {
    const char* what;
    eh::BuilderResult answer;
    unsigned status;
    const char* body;
  } cases[] = {
      {"a transport failure", rez::fail("could not reach the builder: refused"), 502,
       R"({"error":"could not reach the builder: refused"})"},
      {"a status of 1000", eh::BuilderAnswer{1000, Value(Object{{"x", Value(1)}})}, 502, R"({"x":1})"},
      {"a status of 99", eh::BuilderAnswer{99, Value(Object{{"x", Value(2)}})}, 502, R"({"x":2})"},
      {"a status of 999", eh::BuilderAnswer{999, Value()}, 999, "null"},
      {"a status of 100", eh::BuilderAnswer{100, Value()}, 100, "null"},
      {"a refusal", eh::BuilderAnswer{404, Value(Object{{"error", Value("gone")}})}, 404, R"({"error":"gone"})"},
  };
  for (const auto& c : cases) {
    const rez::http::Response r = eh::proxy_answer(c.answer);
    EXPECT_EQ(static_cast<unsigned>(r.status), c.status) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
  }
  const std::vector<eh::ProjectIds> projects{{"p1", "hp1", {}, {}}, {"p2", std::nullopt, {}, {}}};
  EXPECT_EQ(eh::zevireru_project_id_in(projects, "p1"), "hp1");
  EXPECT_EQ(eh::zevireru_project_id_in(projects, "p2"), "p2");
  EXPECT_EQ(eh::zevireru_project_id_in(projects, "nope"), "nope");
  EXPECT_EQ(eh::zevireru_project_id_in({}, "p1"), "p1");
}

// Restart recovery releases each unreported job without a live seat, in
// list order, once; a reported job is left for its completion, and the
// sweep does not step it either.
TEST(RestartRecovery, UnreportedJobsWithoutSeatsAreReleasedOnceAndReportedOnesStay) {
  rez::testing::TempDir d;
  const auto file = d / "jobs.json";
  rez::env::set_process("REZ_EXECUTOR_JOBS", file.c_str());
  rez::testing::write_file(file, R"([{"workflowId":"w1","nodeId":"a","projectId":"p","agentName":"wf-w1-a","claimedAt":1},)"
                                 R"({"workflowId":"w2","nodeId":"b","projectId":"p","agentName":"wf-w2-b","claimedAt":2,"reported":true},)"
                                 R"({"workflowId":"w3","nodeId":"c","projectId":"p","agentName":"wf-w3-c","claimedAt":3}])");
  auto& h = eh::host();
  while (h.next_message()) {
  }
  eh::recover_jobs();
  std::vector<std::pair<std::string, std::string>> released;
  while (auto m = h.next_message()) {
    ASSERT_EQ(m->kind, eh::HostKind::Release);
    EXPECT_EQ(m->request_id().size(), 16u);
    const auto& ref = std::get<eh::NodeRef>(m->body);
    released.emplace_back(ref.workflow_id, ref.node_id);
  }
  const std::vector<std::pair<std::string, std::string>> want{{"w1", "a"}, {"w3", "c"}};
  EXPECT_EQ(released, want);
  auto left = rez::executor_jobs::load();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].workflow_id, "w2");
  eh::recover_jobs();
  EXPECT_FALSE(h.next_message());
  EXPECT_EQ(rez::executor_jobs::load().size(), 1u);

  const std::string before = rez::testing::read_file(file);
  auto st = rez::state::make(d / "root");
  eh::sweep_jobs(st);
  EXPECT_FALSE(h.next_message());
  EXPECT_EQ(rez::testing::read_file(file), before);
  rez::env::unset_process("REZ_EXECUTOR_JOBS");
}

// A node's commits reported to the builder's history over a real
// repository: newest first with their files and the run's reference; a
// start commit that is gone, that is the head, or that is no hash reports
// nothing.
TEST(CommitsReport, TheRunsCommitsSinceItsStartAreReportedUnderTheHostedId) {
  rez::testing::TempDir d;
  const auto root = d / "root";
  const auto repo = d / "repo";
  auto sh = [&](const std::string& cmd) {
    auto r = rez::testing::run_shell("cd '" + repo.string() + "' && " + cmd);
    EXPECT_EQ(r.code, 0) << cmd;
    return std::string(rez::text::trim(r.out));
  };
  std::filesystem::create_directories(repo);
  const std::string commit = "git -c user.email=t@t -c user.name=t commit -qm ";
  rez::testing::write_file(repo / "init.txt", "0\n");
  sh("git init -q && git add -A && " + commit + "init");
  const std::string start = sh("git rev-parse HEAD");
  rez::testing::write_file(repo / "a.txt", "a\n");
  sh("git add -A && " + commit + "'first change'");
  rez::testing::write_file(repo / "b.txt", "b\n");
  sh("git add -A && " + commit + "'second change'");
  const std::string first = sh("git rev-parse HEAD~1"), second = sh("git rev-parse HEAD");
  rez::testing::write_file(root / "p1/project.json", R"({"meta":{"id":"p1","title":"p1","repo":")" + repo.string() +
                                                         R"(","zevireruProjectId":"hp1"}})");
  auto st = rez::state::make(root);
  auto& h = eh::host();
  auto saved = h.builder;
  std::vector<Value> sent;
  h.builder = [&](std::string_view method, std::string_view path, const std::optional<Value>& body) {
    EXPECT_EQ(method, "POST");
    EXPECT_EQ(path, "/api/zevireru/history/commits");
    sent.push_back(body.value_or(Value()));
    return eh::BuilderResult(eh::BuilderAnswer{200, Value()});
  };
  auto job = [](std::optional<std::string> start_sha) {
    rez::executor_jobs::Job j;
    j.workflow_id = "w";
    j.node_id = "n";
    j.project_id = "p1";
    j.agent_name = "wf-w-n";
    j.history_ref = "mg:run/w/n/1";
    j.start_sha = std::move(start_sha);
    return j;
  };

  eh::report_job_commits(*st, job(start));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].find("projectId")->as_string(), "hp1");
  const auto& commits = sent[0].find("commits")->as_array();
  ASSERT_EQ(commits.size(), 2u);
  struct Want {
    std::string sha, message, file;
  } want[] = {{second, "second change", "b.txt"}, {first, "first change", "a.txt"}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(commits[i].find("sha")->as_string(), want[i].sha);
    EXPECT_EQ(commits[i].find("message")->as_string(), want[i].message);
    ASSERT_EQ(commits[i].find("files")->as_array().size(), 1u);
    EXPECT_EQ(commits[i].find("files")->as_array()[0].as_string(), want[i].file);
    EXPECT_EQ(commits[i].find("ref")->as_string(), "mg:run/w/n/1");
    EXPECT_TRUE(commits[i].find("committedAt")->is_number());
  }
  sent.clear();
  eh::report_job_commits(*st, job("before-first-commit"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].find("commits")->as_array().size(), 3u);

  const std::optional<std::string> silent[] = {second, std::string(40, 'a'), std::string("zz"), std::nullopt};
  for (const auto& s : silent) {
    sent.clear();
    eh::report_job_commits(*st, job(s));
    EXPECT_TRUE(sent.empty()) << s.value_or("(none)");
  }
  h.builder = saved;
}

// ---- the hub's socket: the connect limit and the TLS peer

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A session against the hub at `base` (the builder's address, whose scheme
// picks ws:// or wss://), the builder stubbed to hand out a ticket; its end.
rez::Status run_session(const std::filesystem::path& root, const std::string& base) {
  auto st = rez::state::make(root);
  auto& h = eh::host();
  auto saved = h.builder;
  h.builder = [](std::string_view, std::string_view, const std::optional<Value>&) {
    return eh::BuilderResult(eh::BuilderAnswer{200, *rez::json::parse(R"({"ticket":"t1"})")});
  };
  const rez::testing::ScopedEnv builder_url("REZ_BUILDER_URL", base);
  auto done = asio::co_spawn(rez::runtime::global().io(), eh::session(st), asio::use_future);
  const bool ended = done.wait_for(30s * rez::testing::kTimeScale) == std::future_status::ready;
  h.builder = saved;
  if (!ended) return rez::fail("the session did not end");
  return done.get();
}

// A hub on the loopback: its thread takes connections until finish(), hands
// each to `serve` and then keeps it open, unanswered.
struct LoopbackHub {
  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  std::vector<tcp::socket> held;
  std::atomic<bool> finishing{false};
  std::thread th;
  explicit LoopbackHub(std::function<void(tcp::socket&)> serve = [](tcp::socket&) {}) {
    th = std::thread([this, serve = std::move(serve)] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket s(io);
        acceptor.accept(s, ec);
        if (ec || finishing) return;
        serve(s);
        held.push_back(std::move(s));
      }
    });
  }
  // Ends the thread: a connection of its own ends the accept that waits.
  void finish() {
    if (!th.joinable()) return;
    finishing = true;
    boost::system::error_code ec;
    tcp::socket poke(io);
    poke.connect(acceptor.local_endpoint(), ec);
    th.join();
  }
  ~LoopbackHub() { finish(); }
  std::string port() const { return std::to_string(acceptor.local_endpoint().port()); }
};

// The connect limit bounds the TCP connect and both handshakes: a hub that
// takes the connection and never answers ends the session with its sentence.
TEST(HubSocket, AHubThatNeverAnswersEndsTheSessionAtTheConnectLimit) {
  auto& times = eh::host_times();
  struct Restore {
    eh::HostTimes& times;
    eh::HostTimes saved;
    ~Restore() { times = saved; }
  } restore{times, times};
  times.connect = 300ms;
  LoopbackHub hub;
  for (const char* scheme : {"http://", "https://"}) {  // the WebSocket handshake; the TLS one
    SCOPED_TRACE(scheme);
    rez::testing::TempDir d;
    const auto started = std::chrono::steady_clock::now();
    auto ended = run_session(d / "root", std::string(scheme) + "127.0.0.1:" + hub.port());
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message, "timed out connecting to the executor hub");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s * rez::testing::kTimeScale);
    EXPECT_FALSE(eh::host().driving());  // the slot is back
  }
}

// Certificates made with the openssl program: an authority, and hosts'
// certificates it signs.
struct Certificates {
  std::filesystem::path dir;
  explicit Certificates(std::filesystem::path at) : dir(std::move(at)) {}
  void run(const std::string& command) const {
    const std::string line = "cd '" + dir.string() + "' && ( " + command + " ) > openssl.log 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0) << command;
  }
  // <name>.pem and <name>.key: an authority of its own.
  void authority(const std::string& name) const {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " + name +
        ".key -out " + name + ".pem -subj '/CN=" + name + "' -addext basicConstraints=critical,CA:TRUE" +
        " -addext keyUsage=critical,keyCertSign");
  }
  // <file>.pem and <file>.key for the host `dns`, signed by `ca`.
  void host(const std::string& file, const std::string& dns, const std::string& ca) const {
    run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + file + ".key -out " +
        file + ".csr -subj '/CN=" + dns + "' && printf 'subjectAltName=DNS:" + dns + "\\n' > " + file +
        ".ext && openssl x509 -req -in " + file + ".csr -CA " + ca + ".pem -CAkey " + ca +
        ".key -CAcreateserial -days 2 -out " + file + ".pem -extfile " + file + ".ext");
  }
};

// Over wss:// the hub's certificate must come from an authority this machine
// trusts and name the host the session asked for; only then does the
// WebSocket's request go out.
TEST(HubSocket, TheHubsCertificateMustBeTrustedAndNameItsHost) {
  rez::testing::TempDir d;
  Certificates certs(d.path());
  certs.authority("ca");
  certs.authority("other-ca");
  certs.host("right", "localhost", "ca");
  certs.host("wrong-name", "hub.example", "ca");
  certs.host("wrong-ca", "localhost", "other-ca");
  // The machine's trusted authorities, as OpenSSL reads them.
  const rez::testing::ScopedEnv cert_file("SSL_CERT_FILE", (d / "ca.pem").string());
  const rez::testing::ScopedEnv cert_dir("SSL_CERT_DIR", (d / "no-dir").string());
  struct Case {
    const char* cert;
    bool trusted;
  } cases[] = {{"right", true}, {"wrong-name", false}, {"wrong-ca", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    rez::testing::TempDir run;
    // The hub's TLS end: what the session asks for over TLS, up to the end
    // of its request head; then it hangs up.
    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.use_certificate_chain_file((d / (std::string(c.cert) + ".pem")).string());
    tls.use_private_key_file((d / (std::string(c.cert) + ".key")).string(), asio::ssl::context::pem);
    std::string request;
    LoopbackHub hub([&](tcp::socket& s) {
      asio::ssl::stream<tcp::socket&> stream(s, tls);
      boost::system::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      char buf[4096];
      while (!ec && request.find("\r\n\r\n") == std::string::npos) {
        const std::size_t n = stream.read_some(asio::buffer(buf), ec);
        request.append(buf, n);
      }
      s.close(ec);
    });
    const rez::Status ended = run_session(run / "root", "https://localhost:" + hub.port());
    hub.finish();
    ASSERT_FALSE(ended);  // this hub never answers the WebSocket's request
    const std::string& said = ended.error().message;
    EXPECT_TRUE(said.starts_with("websocket connect: ")) << said;
    if (c.trusted) {
      EXPECT_TRUE(request.starts_with("GET /api/zevireru/executors/ws?ticket=t1 HTTP/1.1\r\n")) << request;
      EXPECT_EQ(said.find("certificate"), std::string::npos) << said;
    } else {
      EXPECT_EQ(request, "");
      EXPECT_NE(said.find("certificate verify failed"), std::string::npos) << said;
    }
  }
}

}  // namespace

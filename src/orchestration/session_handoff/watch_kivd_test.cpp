// The hand-off watch and the PreCompact answer on the real program: the
// agents are the fake agent of the seats' testdata first on PATH (no agent
// program runs here); the hooks are posted as the agent's hook script
// would post them, with the seat's own credential; the transcripts are
// files the test writes.
#include <thread>

#include <gtest/gtest.h>

#include "seats/seats/fake_agent.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/time_scale.hpp"
#include "orchestration/session_handoff/handoff_on_kivd.hpp"
#include "base/time/time.hpp"
#include "bin/kivd/fixture.hpp"

namespace {

namespace fa = rez::fake_agent;
namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;
using rez::handoff_testing::hex_of;
using rez::kivd_fixture::str;
using namespace std::chrono_literals;

struct Watched : rez::handoff_testing::OnKivd {
  std::string hook_token;

  Watched() : OnKivd(std::map<std::string, std::string>{{"REZ_HANDOFF_POLL_MS", "500"}}) {
    auto ep = json::parse(rez::testing::read_file(s.home.config() / "rez-zevireru/agent-hooks/endpoint.json"));
    if (ep) hook_token = str(*ep, "token");
  }
  // A hook event from the seat's own agent, with the credential it was given.
  kf::Answer hook(const std::string& seat, const std::string& body) const {
    auto started = fa::wait_start(home(), seat);
    const std::string credential = str(started.is_null() ? started : *started.find("env"), "REZ_API_TOKEN");
    auto a = kf::request(s.port, "POST", "/api/hooks/claude", "127.0.0.1",
                         {{"x-rez-hook-token", hook_token}, {"x-rez-seat", seat}, {"x-rez-seat-token", credential}},
                         body);
    return a ? *a : kf::Answer{};
  }
  // True once the seat's agent has read `text` and, in a later read, the
  // key `key` (Enter "\r", Esc "\x1b").
  bool pressed(const std::string& seat, std::string_view text, std::string_view key,
               std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit * rez::testing::kTimeScale;
    const std::string want = hex_of(text);
    const std::string k = hex_of(key);
    for (;;) {
      std::string seen;
      for (const auto& c : fa::bytes(home(), seat)) {
        if (seen.find(want) != std::string::npos && c.hex.starts_with(k)) return true;
        seen += c.hex;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(50ms);
    }
  }
  json::Value entry_of(const std::string& seat, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit * rez::testing::kTimeScale;
    for (;;) {
      for (const auto& v : catalog_entries())
        if (str(*v.find("from"), "seat") == seat) return v;
      if (std::chrono::steady_clock::now() >= until) return json::Value(nullptr);
      std::this_thread::sleep_for(100ms);
    }
  }
};

std::string session_start(const std::string& session, const fs::path& transcript) {
  return R"({"hook_event_name":"SessionStart","session_id":")" + session + R"(","cwd":"/tmp","transcript_path":")" +
         transcript.string() + R"("})";
}
// What Claude Code's hooks post when a prompt is submitted and when its turn ends.
std::string prompt_submit(const std::string& session, const std::string& prompt) {
  return R"({"hook_event_name":"UserPromptSubmit","session_id":")" + session + R"(","cwd":"/tmp","prompt":")" + prompt +
         R"("})";
}
std::string turn_stop(const std::string& session, bool interrupted) {
  return R"({"hook_event_name":"Stop","session_id":")" + session + R"(","cwd":"/tmp","stop_hook_active":false,)" +
         R"("is_interrupt":)" + (interrupted ? "true" : "false") + "}";
}
std::string precompact(const std::string& session, const std::string& trigger) {
  return R"({"hook_event_name":"PreCompact","trigger":")" + trigger + R"(","session_id":")" + session + R"("})";
}

TEST(HandoffWatchOnKivd, PreCompactIsBlockedOnlyUnderAutoAndTheWatchActsOnIt) {
  Watched t;
  t.start("w5");
  rez::testing::write_file(
      t.w / "w5.jsonl",
      R"({"type":"user","message":{"role":"user","content":"tidy the logs"}})"
      "\n"
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"Tidied."},)"
      R"({"type":"tool_use","name":"Edit","input":{"file_path":"/tmp/app.log"}}]}})"
      "\n");
  auto bound = t.hook("w5", session_start("sess-w5", t.w / "w5.jsonl"));
  ASSERT_EQ(bound.status, 200u) << bound.body;
  EXPECT_EQ(bound.body, "{}");
  // A person's seat under people "offer" compacts as it would.
  EXPECT_EQ(t.hook("w5", precompact("sess-w5", "auto")).body, "{}");
  ASSERT_EQ(t.s.call("PUT", "/api/ai/handoff", R"({"settings":{"people":"auto","waitSecs":10}})").status, 200u);
  EXPECT_EQ(t.hook("w5", precompact("sess-w5", "manual")).body, "{}");
  EXPECT_EQ(t.hook("w5", precompact("sess-w5", "auto")).body,
            R"({"decision":"block","reason":"REZ hands this session to a fresh one instead of compacting it."})");
  EXPECT_EQ(t.hook("w5", precompact("sess-w5", "auto")).body, "{}") << "a pending request is not repeated";
  // A session that no seat runs (posted as from a tab, not a seat).
  auto unknown = kf::request(t.s.port, "POST", "/api/hooks/claude", "127.0.0.1", {{"x-rez-hook-token", t.hook_token}},
                             precompact("sess-unknown", "auto"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->body, "{}");
  // The watch hands it off at its next pass.
  EXPECT_TRUE(t.read("w5", "REZ: time to hand this work to a fresh session. Write your hand-off now to " +
                               (t.root() / "p1/.rez/handoffs/sess-w5-1.md").string(),
                     5s));
  EXPECT_EQ(t.hook("w5", precompact("sess-w5", "auto")).body, "{}") << "a running hand-off is not asked for again";
  auto e = t.entry_of("w5", 25s);
  ASSERT_FALSE(e.is_null()) << t.s.k.err();
  EXPECT_EQ(str(e, "reason"), "precompact");
  EXPECT_EQ(str(*e.find("from"), "session"), "sess-w5");
  // The system wrote the document from the old session's transcript.
  EXPECT_EQ(str(e, "writtenBy"), "rez");
  const std::string doc = rez::testing::read_file(str(e, "handoff"));
  EXPECT_NE(doc.find("## Original request\n\n```text\ntidy the logs\n```"), std::string::npos) << doc;
  EXPECT_NE(doc.find("Files its edits touched (1):\n- /tmp/app.log"), std::string::npos) << doc;
  EXPECT_NE(doc.find("Its last answer, where it stopped:\n```text\nTidied.\n```"), std::string::npos) << doc;
}

TEST(HandoffWatchOnKivd, ASeatOverItsThresholdIsHandedOffWithItsOwnDocument) {
  Watched t;
  ASSERT_EQ(t.s.call("PUT", "/api/ai/handoff", R"({"settings":{"people":"auto","waitSecs":10}})").status, 200u);
  t.start("w1");
  t.start("w2");
  const fs::path transcript = t.w / "w1.jsonl";
  rez::testing::write_file(
      transcript,
      R"({"type":"user","message":{"role":"user","content":"fix the parser"}})"
      "\n"
      R"({"type":"assistant","message":{"usage":{"input_tokens":100000,"cache_read_input_tokens":15000,)"
      R"("cache_creation_input_tokens":5000}}})"
      "\n");
  const fs::path low = t.w / "w2.jsonl";
  rez::testing::write_file(low, R"({"type":"assistant","message":{"usage":{"input_tokens":90000}}})"
                                "\n");
  ASSERT_EQ(t.hook("w1", session_start("sess-w1", transcript)).status, 200u);
  ASSERT_EQ(t.hook("w2", session_start("sess-w2", low)).status, 200u);
  const fs::path doc = t.root() / "p1/.rez/handoffs/sess-w1-1.md";
  ASSERT_TRUE(t.read("w1", "(your context is at 60%). Write your hand-off now to " + doc.string(), 3s));
  rez::testing::write_file(doc, "## Goal\n\nparse\n\n## Original request\n\nfix the parser\n\n## Done\n\nthe lexer\n");
  auto e = t.entry_of("w1", 15s);
  ASSERT_FALSE(e.is_null()) << t.s.k.err();
  EXPECT_EQ(str(e, "reason"), "threshold");
  EXPECT_EQ(str(e, "writtenBy"), "agent");
  EXPECT_EQ(json::write(*e.find("missing")), R"(["Left","Current step","Files","Open questions"])");
  EXPECT_DOUBLE_EQ(e.find("percent")->as_float(), 60.0);
  EXPECT_EQ(str(*e.find("to"), "seat"), "w1-c2");
  EXPECT_TRUE(t.read("w1-c2", "Read the hand-off first: " + doc.string(), 15s));
  // The original request comes from the old session's transcript.
  EXPECT_TRUE(t.read("w1-c2", "fix the parser", 5s));
  // Under its threshold (45%): never asked.
  EXPECT_FALSE(t.read("w2", "REZ: time to hand", 1s));
}

std::string usage_line(int tokens) {
  return R"({"type":"assistant","message":{"usage":{"input_tokens":)" + std::to_string(tokens) + "}}}\n";
}

// A lead measured by the watch: it starts over its threshold (55% of 50%),
// so it is told once and drained only at its relay point (65%); after its
// ready call the lead passes, and once the new lead runs with its session
// the retired seat is ended.
TEST(HandoffWatchOnKivd, ALeadIsJudgedAgainstItsBaselineAndItsRetiredSeatEnded) {
  Watched t;
  ASSERT_EQ(t.s.call("PUT", "/api/ai/handoff", R"({"settings":{"leadMinSecs":0,"leadWaitSecs":60}})").status, 200u);
  t.start("lead-1");
  const fs::path lease = t.root() / "p1/.rez/lead.json";
  // Seen working in this tenure already (the noticed record of an earlier pass).
  const std::string since = rez::time::now_rfc3339();
  rez::testing::write_file(lease, R"({"holder":{"seat":"lead-1"},"since":")" + since + R"(","turn":{"since":")" +
                                      since + R"(","at":")" + since + R"("}})");
  const fs::path transcript = t.w / "lead.jsonl";
  rez::testing::write_file(transcript, usage_line(110000));
  ASSERT_EQ(t.hook("lead-1", session_start("sess-lead", transcript)).status, 200u);
  EXPECT_TRUE(t.read("lead-1",
                     "REZ: the lead of project p1 starts at 55% of its context, at or over the hand-off threshold of "
                     "50%, so REZ does not relay it at the threshold",
                     10s));
  json::Value l;
  for (int i = 0; i < 50; ++i, std::this_thread::sleep_for(100ms)) {
    auto v = json::parse(rez::testing::read_file(lease));
    if (v && v->find("start") && v->find("start")->find("noticed")) {
      l = *v;
      break;
    }
  }
  ASSERT_FALSE(l.is_null()) << rez::testing::read_file(lease) << t.s.k.err();
  EXPECT_EQ(str(*l.find("start"), "how"), "turn");
  // Below the relay point it is not drained, and not told twice.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(t.read("lead-1", "start your lead hand-off now", 10ms));
  EXPECT_EQ(t.s.call("GET", "/api/ai/handoff").json().find("running")->as_array().size(), 0u);
  // At 70% it is drained. The lead's hooks say it took the request, as
  // Claude Code's do once Enter submits it: the hooks decide its state.
  rez::testing::write_file(transcript, usage_line(110000) + usage_line(140000));
  const std::string drain =
      "REZ: you are the lead of project p1: start your lead hand-off now (drain, then hand off). Your context is at "
      "70%; the hand-off threshold is 50%.";
  EXPECT_TRUE(t.read("lead-1", drain, 10s));
  ASSERT_TRUE(t.pressed("lead-1", drain, "\r", 10s));
  ASSERT_EQ(t.hook("lead-1", prompt_submit("sess-lead", "REZ: you are the lead of project p1")).status, 200u);
  const fs::path doc = t.root() / "p1/.rez/handoffs/lead.md";
  rez::testing::write_file(doc, "## Goal\n\ng\n\n## Original request\n\nr\n\n## Done\n\nd\n\n## Ledger\n\n- none\n");
  auto a = kf::request(t.s.port, "POST", "/api/projects/p1/lead/ready", "127.0.0.1",
                       {{"x-rez-token", kf::kToken}, {"x-rez-agent", "lead-1"}}, R"({"handoff":".rez/handoffs/lead.md"})");
  ASSERT_TRUE(a && a->status == 200u) << (a ? a->body : "no answer");
  // The hand-off interrupts the lead's turn, which its Stop hook reports.
  ASSERT_TRUE(t.pressed("lead-1", drain, "\x1b", 10s));
  ASSERT_EQ(t.hook("lead-1", turn_stop("sess-lead", true)).status, 200u);
  auto e = t.entry_of("lead-1", 25s);
  ASSERT_FALSE(e.is_null()) << t.s.k.err();
  EXPECT_EQ(str(e, "reason"), "lead-drain");
  EXPECT_EQ(str(e, "handoff"), doc.string());
  EXPECT_DOUBLE_EQ(e.find("percent")->as_float(), 70.0);
  EXPECT_TRUE(t.read("lead-1", "REZ: this session is retired", 5s));
  // The retired seat ends once its successor runs with its session and the
  // watch has read the successor's start (it works, at 15%).
  EXPECT_EQ(t.s.call("GET", "/api/terminals/seat-lead-1").status, 200u) << "not ended before its successor started";
  const fs::path next = t.w / "next.jsonl";
  rez::testing::write_file(next, usage_line(30000));
  ASSERT_EQ(t.hook("lead-1-c2", session_start("sess-next", next)).status, 200u);
  ASSERT_EQ(t.hook("lead-1-c2", prompt_submit("sess-next", "go on")).status, 200u);
  bool ended = false;
  const auto until = std::chrono::steady_clock::now() + 10s * rez::testing::kTimeScale;
  while (!ended && std::chrono::steady_clock::now() < until) {
    ended = t.s.call("GET", "/api/terminals/seat-lead-1").status == 404u;
    if (!ended) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(ended) << rez::testing::read_file(lease);
  auto now = json::parse(rez::testing::read_file(lease));
  ASSERT_TRUE(now);
  EXPECT_EQ(str(*now->find("holder"), "seat"), "lead-1-c2");
  EXPECT_FALSE(str(*now->find("holder"), "session").empty()) << "ended only once the lease had its session";
  ASSERT_TRUE(now->find("start")) << "ended only once the successor's start was read";
  EXPECT_EQ(str(*now->find("start"), "since"), str(*now, "since"));
}

}  // namespace

// A view's seat driven over HTTP on the real program: the prompt, the
// message with who sends it, and the stop. The fake agent stands in for
// the seat's program.
#include <gtest/gtest.h>

#include "seats/seats/fake_agent.hpp"
#include "seats/tab_handoffs/views_fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace fa = rez::fake_agent;
namespace vf = rez::views_fixture;
namespace json = rez::json;

TEST(TabAgentInputOnKivd, PromptMessageAndStopOfAViewsSeat) {
  vf::Views t;
  ASSERT_TRUE(t.make_project());
  const std::string plan = t.start("plan");
  ASSERT_FALSE(plan.empty());

  struct Refused {
    std::string target, body;
    unsigned status;
    std::string answer;  // the whole body
  };
  const std::string not_running =
      "{\"error\":\"not_running\",\"hint\":\"start it (POST \xE2\x80\xA6/start) or leave a handoff (POST "
      "/api/projects/:id/handoffs)\"}";
  const Refused refused[] = {
      // The seat check comes before the text check.
      {"/api/projects/p1/tab-agents/triage/prompt", R"({"text":"x"})", 409, not_running},
      {"/api/projects/p1/tab-agents/triage/prompt", R"({"text":" "})", 409, not_running},
      {"/api/projects/p1/tab-agents/triage/message", R"({"text":"x"})", 409, not_running},
      {"/api/projects/p1/tab-agents/plan/prompt", R"({"text":"  "})", 400, R"({"error":"a prompt needs some text"})"},
      // The text check of a message comes first, even for no such project.
      {"/api/projects/nope/tab-agents/plan/message", R"({"text":" "})", 400, R"({"error":"a message needs some text"})"},
      {"/api/projects/p1/tab-agents/zzz/prompt", R"({"text":"x"})", 404,
       R"({"error":"no such view 'zzz' in this project's layout"})"},
      {"/api/projects/p1/tab-agents/notes/prompt", R"({"text":"x"})", 404,
       R"({"error":"view 'notes' has no agent-panel widget"})"},
  };
  for (const auto& r : refused) {
    auto a = t.s.call("POST", r.target, r.body);
    EXPECT_EQ(a.status, r.status) << r.target << " " << r.body << " " << a.body;
    EXPECT_EQ(a.body, r.answer) << r.target << " " << r.body;
  }

  // A body that is no record is refused under the record's own name.
  for (const auto& [target, name] : {std::pair<std::string, std::string>{"/api/projects/p1/tab-agents/plan/prompt",
                                                                          "TabAgentPromptBody"},
                                     {"/api/agents/nope/wait", "WaitBody"}}) {
    auto a = t.s.call("POST", target, R"("x")");
    EXPECT_EQ(a.status, 422u) << target << " " << a.body;
    EXPECT_NE(a.body.find("invalid type: string \"x\", expected struct " + name), std::string::npos)
        << target << " " << a.body;
  }

  auto sent = t.s.call("POST", "/api/projects/p1/tab-agents/plan/prompt", R"({"text":"hello","wait":false})");
  ASSERT_EQ(sent.status, 200u) << sent.body;
  const auto s = sent.json();
  EXPECT_TRUE(s.find("ok")->as_bool());
  EXPECT_TRUE(s.find("sent")->as_bool());
  EXPECT_TRUE(s.find("output")->is_null()) << sent.body;
  EXPECT_TRUE(t.read(plan, "hello\r"));

  // From the person, then from an agent the owner's caller names.
  auto idle = [&] {
    t.s.poll("/api/agents/" + plan, [](const json::Value& v) {
      const auto* a = v.is_object() ? v.find("agent") : nullptr;
      return a && kf::str(*a, "agent_status") == "idle";
    });
  };
  idle();
  auto msg = t.s.call("POST", "/api/projects/p1/tab-agents/plan/message", R"({"text":"hi"})");
  ASSERT_EQ(msg.status, 200u) << msg.body;
  EXPECT_EQ(msg.body, R"({"delivered":true,"to":")" + plan + R"("})");
  EXPECT_TRUE(t.read(plan, "Message from human: hi"));
  idle();
  auto named = kf::request(t.s.port, "POST", "/api/projects/p1/tab-agents/plan/message", "127.0.0.1",
                           {{"x-rez-token", kf::kToken}, {"x-rez-agent", " reviewer-1 "}}, R"({"text":" two "})");
  ASSERT_TRUE(named && named->status == 200u) << (named ? named->body : "no answer");
  EXPECT_TRUE(t.read(plan, "Message from reviewer-1:  two "));
  // A seat of the project's roster is named with its tab; a header that is
  // not visible ASCII counts as absent.
  std::string triage;
  const auto roster = t.s.call("GET", "/api/projects/p1/tab-agents").json();
  for (const auto& row : roster.find("agents")->as_array())
    if (kf::str(row, "viewId") == "triage") triage = kf::str(row, "name");
  ASSERT_FALSE(triage.empty());
  const struct {
    std::string header, typed;
  } senders[] = {
      {triage, "Message from " + triage + " (Triage): three"},
      {"r\xC3\xA9viewer", "Message from human: three"},
  };
  for (const auto& c : senders) {
    idle();
    auto a = kf::request(t.s.port, "POST", "/api/projects/p1/tab-agents/plan/message", "127.0.0.1",
                         {{"x-rez-token", kf::kToken}, {"x-rez-agent", c.header}}, R"({"text":"three"})");
    ASSERT_TRUE(a && a->status == 200u) << (a ? a->body : "no answer");
    EXPECT_TRUE(t.read(plan, c.typed)) << c.typed;
  }

  // A seat on a dialog takes no message.
  fa::set_options(t.home(), json::Value(json::Object{{"dialog", 1}}));
  auto on_dialog = t.s.poll("/api/agents/" + plan, [](const json::Value& v) {
    const auto* a = v.is_object() ? v.find("agent") : nullptr;
    return a && kf::str(*a, "agent_status") == "blocked";
  });
  ASSERT_EQ(kf::str(*on_dialog.find("agent"), "agent_status"), "blocked");
  auto blocked = t.s.call("POST", "/api/projects/p1/tab-agents/plan/message", R"({"text":"hi"})");
  EXPECT_EQ(blocked.status, 409u) << blocked.body;
  EXPECT_EQ(kf::str(blocked.json(), "error"), "blocked") << blocked.body;

  auto stop = t.s.call("DELETE", "/api/projects/p1/tab-agents/plan");
  ASSERT_EQ(stop.status, 200u) << stop.body;
  EXPECT_EQ(stop.body, R"({"ok":true,"stopped":")" + plan + R"(","closedPane":"seat-)" + plan +
                           R"(","tokenRevokeError":null})");
  auto again = t.s.call("DELETE", "/api/projects/p1/tab-agents/plan");
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(kf::str(again.json(), "error"), "seat `" + plan + "` is not running \xE2\x80\x94 nothing to stop");
}

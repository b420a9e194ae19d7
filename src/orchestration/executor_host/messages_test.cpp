#include <gtest/gtest.h>

#include "orchestration/executor_host/messages.hpp"
#include "orchestration/executor_host/watch.hpp"
#include "base/json/parse.hpp"

namespace {

namespace eh = rez::executor_host;
namespace ej = rez::executor_jobs;
using rez::json::Value;

TEST(HubMessages, HostMessagesAreCompactTypeFirstAndLeaveOutWhatIsAbsent) {
  EXPECT_EQ(eh::write_host_message(eh::HostMessage::hello({"R", "box", "linux", {}})),
            R"({"type":"hello","hostId":"R","name":"box","zevireru":"linux","projectIds":[]})");
  EXPECT_EQ(eh::write_host_message(eh::HostMessage::complete({"0123456789abcdef", "w", "n", "success", {}, {}, {}})),
            R"({"type":"complete","requestId":"0123456789abcdef","workflowId":"w","nodeId":"n","outcome":"success"})");
  eh::CompleteMsg full{"r", "w", "n", "failure", "why", Value(rez::json::Array{Value(1)}), Value(nullptr)};
  EXPECT_EQ(eh::write_host_message(eh::HostMessage::complete(full)),
            R"({"type":"complete","requestId":"r","workflowId":"w","nodeId":"n","outcome":"failure","summary":"why",)"
            R"("decisions":[1],"artifacts":null})");
  EXPECT_EQ(eh::write_host_message(eh::HostMessage::block({"r", "w", "n", "agent needs input"})),
            R"({"type":"block","requestId":"r","workflowId":"w","nodeId":"n","reason":"agent needs input"})");
  EXPECT_EQ(eh::write_host_message(eh::HostMessage::node(eh::HostKind::Release, {"r", "w", "n"})),
            R"({"type":"release","requestId":"r","workflowId":"w","nodeId":"n"})");
  const std::string id = eh::new_request_id();
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, eh::new_request_id());
}

TEST(HubMessages, HubMessagesReadStrictlyButIgnoreUnknownMembers) {
  struct Case {
    const char* text;
    bool readable;
  } cases[] = {
      {R"({"type":"dispatch","workflowId":"w","nodeId":"n","node":{}})", true},
      {R"({"type":"dispatch","workflowId":"w","nodeId":"n","projectId":null,"node":{},"priority":3})", true},
      {R"({"type":"dispatch","workflowId":"w","nodeId":"n"})", false},
      {R"({"type":"dispatch","workflowId":5,"nodeId":"n","node":{}})", false},
      {R"({"type":"Dispatch"})", false},
      {R"({"type":"ping"})", false},
      {R"({"workflowId":"w"})", false},
      {R"({"type":"abort","workflowId":"w","nodeId":"n"})", true},
      {R"({"type":"ack","requestId":"r"})", true},
      {R"({"type":"ack","requestId":"r","version":-1})", false},
      {R"({"type":"nack","requestId":"r"})", true},
      {"[1]", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(eh::read_hub_message(c.text).has_value(), c.readable) << c.text;
  auto d = eh::read_hub_message(R"({"type":"dispatch","workflowId":"w","nodeId":"n","projectId":null,"node":{}})");
  const auto& dm = std::get<eh::DispatchMsg>(*d);
  EXPECT_EQ(dm.project_id, std::nullopt);
  EXPECT_TRUE(dm.context.is_null());
}

eh::DispatchMsg dispatch_messages(const char* text) {
  return std::get<eh::DispatchMsg>(*eh::read_hub_message(text));
}

TEST(HubMessages, ADispatchGivesItsPromptAttemptProjectSeatAndBrief) {
  auto d = dispatch_messages(R"({"type":"dispatch","workflowId":"Flow_Alpha-9Z","nodeId":"Step One","projectId":"hp1",)"
                    R"("node":{"prompt":"do X","attempts":2}})");
  EXPECT_EQ(eh::node_prompt(d), "do X");
  EXPECT_EQ(eh::dispatch_attempt(d), 3u);
  EXPECT_EQ(eh::dispatch_zevireru_project(d), "hp1");
  EXPECT_EQ(eh::seat_name_for_node(d.workflow_id, d.node_id), "wf-flow-alp-step-one");
  const std::string brief = eh::node_brief(d, "mg:run/abc");
  EXPECT_TRUE(brief.starts_with("do X\n\n---\nWhen you are completely done"));
  EXPECT_NE(brief.find("call the `rez_node_complete` MCP tool with workflowId=\"Flow_Alpha-9Z\", nodeId=\"Step One\""),
            std::string::npos);
  EXPECT_TRUE(brief.ends_with("you do not need to add it yourself."));
  EXPECT_NE(brief.find("history ref is `mg:run/abc`"), std::string::npos);

  auto other = dispatch_messages(R"({"type":"dispatch","workflowId":"w","nodeId":"n","node":{"attempts":-1},)"
                        R"("context":{"projectId":"c1"}})");
  EXPECT_EQ(eh::dispatch_attempt(other), 1u);
  EXPECT_EQ(eh::dispatch_zevireru_project(other), "c1");
  EXPECT_EQ(eh::node_prompt(other), "");
  auto number = dispatch_messages(R"({"type":"dispatch","workflowId":"w","nodeId":"n","node":1,"context":{"projectId":3}})");
  EXPECT_EQ(eh::dispatch_zevireru_project(number), std::nullopt);

  EXPECT_EQ(eh::seat_name_for_node("WF_123456789", "Build Step"), "wf-wf-12345-build-step");
  EXPECT_EQ(eh::seat_name_for_node("ab", std::string(40, 'x')).size(), 32u);
  EXPECT_EQ(eh::seat_name_for_node("\xC3\xA9t\xC3\xA9", "n"), "wf--t--n");
}

TEST(WatchStep, TheTableDecidesInOrder) {
  using ej::JobFsm;
  struct Case {
    const char* what;
    JobFsm in;
    eh::WatchObservation obs;
    std::size_t action;  // index in WatchAction
    bool blocked;
    std::optional<std::int64_t> idle_since, heartbeat;
  } cases[] = {
      {"seat done completes", {true, 5, 7}, {"x", 100, 3, 4}, 4, false, std::nullopt, 7},
      {"seat blocked blocks with the text", {false, 5, 7}, {"why", 100, 2, 255}, 2, true, std::nullopt, 7},
      {"hook waiting without text", {}, {std::nullopt, 100, 255, 3}, 2, true, std::nullopt, std::nullopt},
      {"already blocked stays", {true, {}, {}}, {std::nullopt, 100, 2, 255}, 0, true, std::nullopt, std::nullopt},
      {"first idle step heartbeats", {}, {std::nullopt, 100000, 0, 255}, 1, false, 100000, 100000},
      {"idle 599999 is the heartbeat rule", {false, 0, 560000}, {std::nullopt, 599999, 0, 255}, 1, false, 0, 599999},
      {"idle 600000 blocks", {false, 0, 590000}, {std::nullopt, 600000, 4, 4}, 2, true, 0, 590000},
      {"idle and blocked stays", {true, 0, {}}, {std::nullopt, 700000, 0, 255}, 0, true, 0, std::nullopt},
      {"short idle lifts a block", {true, 500, {}}, {std::nullopt, 1000, 0, 255}, 3, false, 500, std::nullopt},
      {"working lifts a block", {true, 500, {}}, {std::nullopt, 1000, 1, 255}, 3, false, std::nullopt, std::nullopt},
      {"heartbeat at 29999 is not sent", {false, {}, 1000}, {std::nullopt, 30999, 1, 255}, 0, false, std::nullopt, 1000},
      {"heartbeat at 30000 is sent", {false, {}, 1000}, {std::nullopt, 31000, 255, 255}, 1, false, std::nullopt, 31000},
      {"hook done is idleness only", {}, {std::nullopt, 50, 1, 4}, 1, false, 50, 50},
      {"hook idle counts for nothing", {}, {std::nullopt, 50, 255, 0}, 1, false, std::nullopt, 50},
  };
  for (const auto& c : cases) {
    auto s = eh::watch_step(c.in, c.obs);
    EXPECT_EQ(s.action.index(), c.action) << c.what;
    EXPECT_EQ(s.fsm.blocked, c.blocked) << c.what;
    EXPECT_EQ(s.fsm.idle_since, c.idle_since) << c.what;
    EXPECT_EQ(s.fsm.last_heartbeat_at, c.heartbeat) << c.what;
  }
  auto done = eh::watch_step({}, {std::nullopt, 1, 3, 255});
  EXPECT_EQ(std::get<eh::WatchComplete>(done.action).summary, "agent exited without reporting");
  auto idle = eh::watch_step({false, 0, {}}, {std::nullopt, 600000, 0, 255});
  EXPECT_EQ(std::get<eh::WatchBlock>(idle.action).reason, "agent idle without reporting");
  auto needs = eh::watch_step({}, {std::nullopt, 1, 255, 3});
  EXPECT_EQ(std::get<eh::WatchBlock>(needs.action).reason, "agent needs input");
  for (auto [name, code] : {std::pair{"idle", 0}, {"working", 1}, {"blocked", 2}, {"done", 3}, {"Done", 4}, {"x", 4}})
    EXPECT_EQ(eh::seat_state_code(name), code) << name;
}

}  // namespace

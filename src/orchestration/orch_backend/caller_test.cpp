// The caller the agent daemon is told, and the argument object an acting
// route starts from.
#include "orchestration/orch_backend/caller.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::orchestrations {
namespace {

// Adds the pairs in the order given; a row can so carry the agent and the terminal header
// together.
http::Headers orch_headers(std::initializer_list<std::pair<const char*, const char*>> h) {
  http::Headers out;
  for (const auto& [k, v] : h) out.add(k, v);
  return out;
}

// Covers the order of precedence: a verified grant or account first, then a usable agent header,
// then the owner for the machine token or a terminal tag for the rest. The whole JSON text is
// compared, so the order of the keys is part of what is checked.
TEST(OrchestrationCaller, OnlyTheMachineTokenIsTheOwner) {
  // The flag in Owner tells the two credentials apart: false is the machine token, true a
  // terminal.
  const gate::Seat machine = gate::Owner{false};
  const gate::Seat terminal = gate::Owner{true};
  // Ten characters over the limit of a tag, so the remote row must come back with 60.
  const std::string long_id(70, 'a');
  struct Case {
    // None stands for a request with no recorded seat; it is treated like a terminal and does not
    // become the owner.
    std::optional<gate::Seat> seat;
    http::Headers headers;
    // A refused agent header leaves the machine token as the owner. The rows refuse a capital
    // letter, a leading digit, 33 characters, an empty value and a byte outside ASCII.
    std::string want;
  } cases[] = {
      {machine, {}, R"({"kind":"owner"})"},
      {machine, orch_headers({{"x-rez-agent", "worker-1"}}), R"({"kind":"agent","name":"worker-1","verified":false})"},
      {machine, orch_headers({{"x-rez-agent", "  worker-1\t"}}), R"({"kind":"agent","name":"worker-1","verified":false})"},
      // Not agent names: the owner stays the owner.
      {machine, orch_headers({{"x-rez-agent", "Worker-1"}}), R"({"kind":"owner"})"},
      {machine, orch_headers({{"x-rez-agent", "1worker"}}), R"({"kind":"owner"})"},
      {machine, orch_headers({{"x-rez-agent", std::string(33, 'a').c_str()}}), R"({"kind":"owner"})"},
      {machine, orch_headers({{"x-rez-agent", ""}}), R"({"kind":"owner"})"},
      {machine, orch_headers({{"x-rez-agent", "w\xC3\xA9"}}), R"({"kind":"owner"})"},
      // The terminal credential is never the owner.
      {terminal, {}, R"({"kind":"agent","name":"terminal:x","verified":false})"},
      {terminal, orch_headers({{"x-rez-terminal", "seat-lead-1"}}),
       R"({"kind":"agent","name":"terminal:seat-lead-1","verified":false})"},
      {terminal, orch_headers({{"x-rez-terminal", "t/1 ?"}}), R"({"kind":"agent","name":"terminal:t1","verified":false})"},
      {terminal, orch_headers({{"x-rez-terminal", "//"}}), R"({"kind":"agent","name":"terminal:x","verified":false})"},
      {terminal, orch_headers({{"x-rez-agent", "worker-1"}, {"x-rez-terminal", "t1"}}),
       R"({"kind":"agent","name":"worker-1","verified":false})"},
      {std::nullopt, {}, R"({"kind":"agent","name":"terminal:x","verified":false})"},
      // Grants are verified; their own names, tagged.
      {gate::Remote{long_id}, orch_headers({{"x-rez-agent", "worker-1"}}),
       R"({"kind":"agent","name":"grant:)" + std::string(60, 'a') + R"(","verified":true,"projects":[]})"},
      {gate::SignedIn{""}, {}, R"({"kind":"agent","name":"account:x","verified":true,"projects":[]})"},
      {gate::Agent{"ag_gone", "builder"}, orch_headers({{"x-rez-agent", "worker-1"}}),
       R"({"kind":"agent","name":"builder","verified":true,"projects":[]})"},
  };
  for (const auto& c : cases) {
    std::string want = c.want;
    // The grant "ag_gone" is expected not to be in the store, which is why its row has an empty
    // project list while the name still comes from the seat.
    EXPECT_EQ(json::write(caller_json(c.seat, c.headers)), want);
  }
}

// None and null both start from an empty object. In the row with a client's own `caller`, the
// service's value takes its place at the same position, ahead of the title, and the other keys
// stay. Arrays, texts, numbers and booleans are refused.
TEST(OrchestrationCaller, TheBodyBecomesTheArgumentsWithTheServicesCaller) {
  const gate::Seat machine = gate::Owner{false};
  struct Case {
    std::optional<json::Value> body;
    std::string want;  // the object, or the refusal's body
  } cases[] = {
      {std::nullopt, R"({"caller":{"kind":"owner"}})"},
      {json::Value(nullptr), R"({"caller":{"kind":"owner"}})"},
      {json::Value(json::Object{{"caller", json::Value(json::Object{{"kind", "agent"}})}, {"title", "t"}}),
       R"({"caller":{"kind":"owner"},"title":"t"})"},
      {json::Value(json::Array{}), R"({"error":"the body must be a JSON object"})"},
      {json::Value("text"), R"({"error":"the body must be a JSON object"})"},
      {json::Value(3), R"({"error":"the body must be a JSON object"})"},
      {json::Value(false), R"({"error":"the body must be a JSON object"})"},
  };
  for (const auto& c : cases) {
    auto got = with_caller(c.body, machine, {});
    if (got)
      EXPECT_EQ(json::write(json::Value(*got)), c.want);
    else {
      // A refusal is already a complete HTTP answer, so its status and body can be compared
      // directly.
      EXPECT_EQ(got.error().status, 400);
      EXPECT_EQ(got.error().body, c.want);
    }
  }
}

TEST(OrchestrationCaller, TagsKeepOnlyPlainCharacters) {
  EXPECT_EQ(caller_tag("terminal", "a.b-c_d"), "terminal:a.b-c_d");
  // The two bytes of the accented letter, the slash and the blank are all dropped; nothing is
  // left, so "x" stands in.
  EXPECT_EQ(caller_tag("grant", "\xC3\xA9/ "), "grant:x");
  // One character over the limit: 61 go in and 60 come out.
  EXPECT_EQ(caller_tag("grant", std::string(61, 'z')), "grant:" + std::string(60, 'z'));
}

// A new orchestration without its own budget mode takes the workspace's.
TEST(OrchestrationCaller, TheWorkspaceGivesTheDefaultBudgetMode) {
  rez::testing::TempDir root;
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // workspace is loaded.
  std::ofstream(root / "workspace.json") << R"({"ai":{"orchestration":{"budgetMode":"quality"}}})";
  struct Case {
    json::Object args;
    std::string want;
  } cases[] = {
      {json::Object{{"title", "t"}}, R"({"title":"t","budgetMode":"quality"})"},
      {json::Object{{"budgetMode", nullptr}, {"title", "t"}}, R"({"budgetMode":"quality","title":"t"})"},
      {json::Object{{"budgetMode", "economy"}}, R"({"budgetMode":"economy"})"},
  };
  // The rows are not const because the arguments are changed in place. A missing mode is appended
  // after the title, a null one is replaced where it stands, and "economy" is kept although the
  // workspace says quality.
  for (auto& c : cases) {
    default_budget_mode(root.path(), c.args);
    EXPECT_EQ(json::write(json::Value(c.args)), c.want);
  }
}

}  // namespace
}  // namespace rez::orchestrations

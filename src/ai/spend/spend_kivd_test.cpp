// The spend meter on the real program: usage rows priced and booked once,
// the report, admission against the caps, and the person's caps and raises.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez::spend {
namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;

// One server and one home serve the whole test, so the steps build on each other: the report's
// figures below hold only while k1 is the single priced row.
TEST(SpendOnKivd, UsageIsPricedOnceAndTheReportShowsIt) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  // The provider prefix and the capitals must not keep the model from its price row. A million
  // tokens each way makes 18.0 the plain sum of the input and output prices per million.
  const std::string row =
      R"({"key":"k1","source":"acp","model":"anthropic/Claude-Sonnet-4-6","inputTokens":1000000,"outputTokens":1000000})";
  auto first = s.call("POST", "/api/spend/usage", row);
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.body, R"({"costUsd":18.0,"pricedBy":"table","recorded":true})");
  // The same key answers the same cost with recorded false. Had it been booked again, today's sum
  // further down would be 36.
  auto again = s.call("POST", "/api/spend/usage", row);
  EXPECT_EQ(again.body, R"({"costUsd":18.0,"pricedBy":"table","recorded":false})");
  // The source is matched with its case. This refusal comes from record_usage as a 400, while a
  // body that does not decode, as in the next call, is a 422.
  auto bad = s.call("POST", "/api/spend/usage", R"({"key":"k9","source":"Gateway"})");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body, R"({"error":"source is acp, gateway or sdk"})");
  auto wrong_kind = s.call("POST", "/api/spend/usage", "5");
  EXPECT_EQ(wrong_kind.status, 422u);
  EXPECT_NE(wrong_kind.body.find("invalid type: integer `5`, expected struct UsageIn"), std::string::npos)
      << wrong_kind.body;
  // The token counts are a part of the row's object: a row given as an
  // array, or with a count that is not a whole number, records nothing.
  const std::pair<const char*, const char*> refused[] = {
      {R"(["k8","acp"])", "invalid type: sequence, expected struct UsageIn"},
      {R"({"key":"k8","source":"acp","model":"m","inputTokens":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"key":"k8","source":"acp","model":"m","outputTokens":null})", "invalid type: unit value, expected u64"},
  };
  // Only part of the message is compared, as the decoder may put more text around it.
  for (const auto& [body, says] : refused) {
    auto r = s.call("POST", "/api/spend/usage", body);
    EXPECT_EQ(r.status, 422u) << body << " " << r.body;
    EXPECT_NE(r.body.find(says), std::string::npos) << body << " " << r.body;
  }
  EXPECT_TRUE(fs::exists(s.home.config() / "rez-zevireru/spend.sqlite"));

  auto report = s.call("GET", "/api/spend");
  ASSERT_EQ(report.status, 200u) << report.body;
  const json::Value r = report.json();
  EXPECT_EQ(kf::member(kf::member(r, "today"), "usd").as_float(), 18.0);
  // No caps were saved in this home, so the limit is the default daily cap.
  EXPECT_EQ(kf::member(kf::member(r, "today"), "limitUsd").as_float(), 20.0);
  EXPECT_EQ(kf::num(kf::member(r, "period"), "days"), 7);
  // The report keeps the model id as it was sent, though the price was found under a normalized
  // one.
  EXPECT_EQ(kf::str(kf::member(r, "byModel").as_array()[0], "id"), "anthropic/Claude-Sonnet-4-6");
  // Days out of range are moved to the nearest bound and not refused: 0 becomes 1 and 500 becomes
  // 90. Text that is no number is refused, as the next check shows.
  for (auto [query, days] : {std::pair{"?days=0", 1}, std::pair{"?days=500", 90}}) {
    auto a = s.call("GET", std::string("/api/spend") + query);
    EXPECT_EQ(kf::num(kf::member(a.json(), "period"), "days"), days) << query;
  }
  EXPECT_EQ(s.call("GET", "/api/spend?days=seven").status, 400u);
  auto grouped = s.call("GET", "/api/spend?group=week");
  EXPECT_EQ(grouped.status, 400u);
  EXPECT_NE(grouped.body.find("group by one of purpose, mechanism"), std::string::npos) << grouped.body;
  auto prices = s.call("GET", "/api/spend/prices");
  // The date and the count of models are those of the built-in table; a change to that table has
  // to change both here.
  EXPECT_EQ(kf::str(prices.json(), "asOf"), "2026-11-01");
  EXPECT_EQ(kf::member(prices.json(), "models").as_object().size(), 36u);
}

// The order matters: spend reaches the cap, refused raises leave it there, the person's raise
// lifts it, and only then are the caps themselves changed.
TEST(SpendOnKivd, CapsAndRaisesAreThePersonsAlone) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  // Exactly the default node cap of 3 USD. The refusal that follows shows that a cap is reached at
  // equality, not only once it is passed.
  auto usage = s.call("POST", "/api/spend/usage",
                      R"({"key":"k2","source":"acp","costUsd":3,"orchestration":"o1","node":"n1"})");
  EXPECT_EQ(kf::str(usage.json(), "pricedBy"), "agent") << usage.body;
  auto admit = s.call("GET", "/api/spend/admit?orchestration=o1&node=n1");
  EXPECT_EQ(admit.body,
            R"j({"ok":false,"reason":"node o1/n1 reached its API spend cap (3.00 of 3.00 USD)","scope":"node","target":"o1/n1","limitUsd":3.0,"spentUsd":3.0})j");
  // With no orchestration or node named, the node's cap does not apply, and 3 USD is well under
  // the daily 20.
  EXPECT_EQ(s.call("GET", "/api/spend/admit").body, R"({"ok":true})");

  const std::string terminal = s.terminal_credential();
  ASSERT_FALSE(terminal.empty());
  const std::string raise = R"({"scope":"node","target":"o1/n1","usd":2})";
  // Two ways to fall short of the window: a terminal's credential that names the client ui, and
  // the call that is accepted below but with the client cli.
  for (auto a : {kf::call_as(s.port, terminal, "POST", "/api/spend/raise", raise, "ui"),
                 *kf::call(s.port, "POST", "/api/spend/raise", raise, "cli")}) {
    EXPECT_EQ(a.status, 403u) << a.body;
    EXPECT_EQ(kf::str(a.json(), "error"),
              "raising a spend cap is the person's, in the window (Settings > Spend); an agent cannot raise or change "
              "a cap");
  }
  // A grant is refused too, whatever tool sets it holds and client it names;
  // it still reads the report and asks for admission.
  const std::string grant =
      s.grant_token("a1", R"(["agents","build","git","knowledge","orchestration","planning","review","run","verify"])");
  ASSERT_FALSE(grant.empty());
  for (const char* client : {"ui", "mcp"}) {
    EXPECT_EQ(kf::call_as(s.port, grant, "POST", "/api/spend/raise", raise, client).status, 403u) << client;
    EXPECT_EQ(kf::call_as(s.port, grant, "PUT", "/api/spend/caps", R"({"dailyUsd":1000})", client).status, 403u)
        << client;
  }
  EXPECT_FALSE(fs::exists(s.home.config() / "rez-zevireru/spend-caps.json")) << "no cap was written for a grant";
  // Still refused, so none of the turned-down raises had an effect.
  EXPECT_EQ(s.call("GET", "/api/spend/admit?orchestration=o1&node=n1").json().find("ok")->as_bool(), false);
  // The same body now passes. The raise adds to the cap: 3 + 2 leaves room above the 3 USD spent,
  // while a cap set to 2 would still refuse.
  auto raised = kf::call(s.port, "POST", "/api/spend/raise", raise, "ui");
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->body, R"({"ok":true})");
  EXPECT_EQ(s.call("GET", "/api/spend/admit?orchestration=o1&node=n1").body, R"({"ok":true})");
  auto bad_raise = kf::call(s.port, "POST", "/api/spend/raise", R"({"scope":"weekly","usd":2})", "ui");
  EXPECT_EQ(bad_raise->body, R"({"error":"scope is daily, orchestration or node"})");

  const fs::path caps = s.home.config() / "rez-zevireru/spend-caps.json";
  auto put = kf::call(s.port, "PUT", "/api/spend/caps", R"({"dailyUsd":50})", "ui");
  ASSERT_TRUE(put);
  // perNodeUsd is still 3.0 after the raise, so a raise is kept apart from the stored caps. The
  // two caps not sent keep their values.
  EXPECT_EQ(put->body, R"({"caps":{"dailyUsd":50.0,"perOrchestrationUsd":10.0,"perNodeUsd":3.0}})");
  // Kept to compare with the file after the refused writes below.
  const std::string stored = testing::read_file(caps);
  EXPECT_EQ(json::write(*json::parse(stored)), R"({"dailyUsd":50.0,"perOrchestrationUsd":10.0,"perNodeUsd":3.0})");
  struct Bad {
    const char* body;
    const char* sentence;
  } bad[] = {{R"({"weekly":1})", "'weekly' is not a cap (dailyUsd, perOrchestrationUsd, perNodeUsd)"},
             {"[1]", "the caps are a JSON object"},
             {R"({"perNodeUsd":100001})", "perNodeUsd is 0 to 100000 USD"}};
  // Each body stops at a different place: the check of key names, the check for an object, and the
  // range check in save_caps.
  for (const auto& b : bad) {
    auto a = kf::call(s.port, "PUT", "/api/spend/caps", b.body, "ui");
    EXPECT_EQ(a->status, 400u) << b.body;
    EXPECT_EQ(kf::str(a->json(), "error"), b.sentence);
  }
  // Only the start is compared, because the rest is the decoder's wording.
  auto text_cap = kf::call(s.port, "PUT", "/api/spend/caps", R"({"dailyUsd":"5"})", "ui");
  EXPECT_EQ(kf::str(text_cap->json(), "error").rfind("the caps cannot take that: ", 0), 0u) << text_cap->body;
  auto agent = kf::call_as(s.port, terminal, "PUT", "/api/spend/caps", R"({"dailyUsd":1})", "ui");
  EXPECT_EQ(agent.status, 403u);
  // Byte for byte the same file: neither the bad bodies nor the terminal's attempt wrote to it.
  EXPECT_EQ(testing::read_file(caps), stored);
  auto got = s.call("GET", "/api/spend/caps");
  EXPECT_EQ(got.body,
            R"({"caps":{"dailyUsd":50.0,"perOrchestrationUsd":10.0,"perNodeUsd":3.0},"defaults":{"dailyUsd":20.0,"perOrchestrationUsd":10.0,"perNodeUsd":3.0}})");
  // No gateway is connected in this home, so the route answers before it tries to read anything.
  EXPECT_EQ(s.call("POST", "/api/spend/gateway/sync").status, 412u);
}

}  // namespace
}  // namespace rez::spend

// The rules of a scan start: cost decisions, the spending line, and whose
// confirmation counts.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "panels/application_routes/scan_gate.hpp"

namespace rez {
namespace {

using namespace application_routes;

TEST(ScanGate, CostDecisionsAndTheScansLine) {
  // Each limit is tried at its value and just past it: 2.0 still runs and 10.0 still asks, so a
  // limit belongs to the cheaper answer.
  for (auto [usd, word] : std::initializer_list<std::pair<double, std::string_view>>{
           {0, "run"}, {2.0, "run"}, {2.01, "ask"}, {10.0, "ask"}, {10.0001, "refuse"}})
    EXPECT_EQ(cost_decision(usd), word) << usd;
  for (auto [max, ok] : std::initializer_list<std::pair<std::optional<double>, bool>>{
           {std::nullopt, true}, {10.0, true}, {0.5, true}, {10.0001, false}, {0.0, false}, {-1.0, false}}) {
    auto s = check_max_cost(max);
    EXPECT_EQ(s.has_value(), ok);
    if (!ok) {
      EXPECT_EQ(s.error().message, "maxCostUsd is more than 0 and at most 10 USD (the scan's line)");
    }
  }
  // Without a cap the confirmation alone sets the line; a cap of 0.5 lies below both lines and
  // wins either way.
  EXPECT_EQ(spending_line(false, std::nullopt), 2.0);
  EXPECT_EQ(spending_line(true, std::nullopt), 10.0);
  EXPECT_EQ(spending_line(true, 0.5), 0.5);
  EXPECT_EQ(spending_line(false, 0.5), 0.5);
}

TEST(ScanGate, OnlyTheWindowUnderTheMachineTokenConfirms) {
  using actor::Credential;
  EXPECT_TRUE(owner_confirmed(true, "ui", Credential::Person));
  // Each refusal changes one condition of the passing call above, so a failure points to the
  // condition that stopped counting.
  EXPECT_FALSE(owner_confirmed(false, "ui", Credential::Person));
  EXPECT_FALSE(owner_confirmed(true, "ui", Credential::Terminal));
  EXPECT_FALSE(owner_confirmed(true, "ui", Credential::Agent));
  EXPECT_FALSE(owner_confirmed(true, "cli", Credential::Person));

  const json::Value estimate = json::Object{{"usd", json::Value(5.0)}};
  auto ask = cost_gate(5.0, estimate, false);
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->status, 409);
  // Comparing the whole text also fixes the order of the keys and the two decimals in the
  // sentence, while the estimate is handed back unchanged.
  EXPECT_EQ(json::write(ask->body),
            R"({"error":"this scan is estimated at 5.00 USD, above 2 USD: the owner confirms it in the window",)"
            R"("needsConfirmation":true,"estimate":{"usd":5.0}})");
  EXPECT_FALSE(cost_gate(5.0, estimate, true));
  EXPECT_FALSE(cost_gate(2.0, estimate, false));
  // Confirmed on purpose: above 10 USD the confirmation must make no difference.
  auto dear = cost_gate(12.0, estimate, true);
  ASSERT_TRUE(dear);
  EXPECT_EQ(dear->status, 403);
  EXPECT_EQ(json::write(dear->body),
            R"({"error":"this scan is estimated at 12.00 USD, above the 10 USD limit: it is refused. A deterministic )"
            R"(scan (structure and imports, no model) is free"})");
  // At 1 USD and confirmed the price would pass, so this 403 can come only from the plan's
  // refusal.
  auto gated = cost_gate(1.0, estimate, true, std::string("no key"));
  ASSERT_TRUE(gated);
  EXPECT_EQ(gated->status, 403);
}

}  // namespace
}  // namespace rez

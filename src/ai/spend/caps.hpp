#pragma once
// Spend caps (spend-caps.json), the person's raises and admission of work
// against them.
#include <optional>
#include <string>
#include <variant>

#include "ai/spend/ledger.hpp"
#include "base/json/record.hpp"
#include "base/result/result.hpp"

namespace rez::spend {

struct Caps {
  double daily_usd = 20, per_orchestration_usd = 10, per_node_usd = 3;
  static const json::Record<Caps>& json_record();
};

struct CapRefusal {
  std::string scope, target, message;
  double limit_usd = 0, spent_usd = 0;
};

std::string caps_path();
// The file's caps, the defaults for what it lacks; a missing or broken file
// gives the defaults (a broken one is logged once per distinct fault).
Caps load_caps();
// Each cap finite and 0 to 100000, then the whole file written anew.
std::optional<std::string> save_caps(const Caps& c);

Result<double> raises_sum(Ledger& l, const std::string& scope, const std::string& target,
                          const std::optional<std::string>& day);
std::optional<std::string> raise_cap(const std::string& scope, const std::string& target, double usd,
                                     const std::string& by);
// None: admitted.
Result<std::optional<CapRefusal>> check_caps(const std::optional<std::string>& orchestration,
                                             const std::optional<std::string>& node, const std::string& day);

// Today's UTC day, YYYY-MM-DD.
std::string today();

// The executor's refusal for a node run on the API budget (transport acp).
std::optional<std::string> api_budget_refusal(const std::string& orchestration, const std::string& node,
                                              const std::optional<std::string>& transport);
struct NodeSpend {
  double spent = 0, cap = 0;
};
std::optional<NodeSpend> node_spend(const std::string& orchestration, const std::string& node);

}  // namespace rez::spend

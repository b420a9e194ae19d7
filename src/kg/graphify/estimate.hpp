#pragma once
// What a semantic pass over an application's documents would cost, and the
// gateway grant that the pass runs on.
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "kg/graphify/runner.hpp"

namespace rez::graphify::estimate {

struct DocCounts {
  std::uint64_t files = 0, words = 0, binary_files = 0, binary_bytes = 0;
};
// The documents a semantic pass reads under the folders (the default
// exclusions applied to every name on the way).
DocCounts count_documents(const std::vector<std::string>& folders);

// The light tier's model.
std::string light_model();

// {docs, tier, model, price, inputTokens, outputTokens, usd, decision,
// askAboveUsd, refuseAboveUsd, basis}.
json::Value semantic_estimate(const DocCounts& docs, const std::string& model);

// The local gateway's Anthropic route and a token minted for this run;
// a failure text when the gateway is not the active one or not listening.
Result<runner::SemanticPass> gateway_grant(const std::string& application, const std::string& model);

}  // namespace rez::graphify::estimate

#pragma once
// The Ask box: Graphify's query for a subgraph, then one light-tier model
// call without tools that writes the answer from it; every answer kept.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.hpp"
#include "kg/graphify/ask.hpp"

namespace rez::graphify::ask {

// The prompt: the fixed instructions, the subgraph (its "=== " lines left
// out, at most 16 KB) between its markers, and the question.
std::string ask_prompt(std::string_view subgraph, std::string_view question);
// The answer text and, of the "Nodes:" lines' names, those the subgraph listed.
std::pair<std::string, std::vector<std::string>> parse_answer(std::string_view reply,
                                                              const std::vector<std::string>& subgraph_nodes);

// The whole ask; the record is kept in ask.json whatever its verdict.
Result<Asked> ask_graph(const fs::path& home, const std::string& app, const std::optional<std::string>& scope,
                        const std::string& question, const std::string& model);

}  // namespace rez::graphify::ask

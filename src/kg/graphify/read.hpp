#pragma once
// What the Graphify routes read of a built view: the numbers of its
// graph.json and its knowledge files (the report and the wiki).
#include <filesystem>
#include <string>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "kg/graphify/home.hpp"

namespace rez::graphify::read {

// {nodes, edges, communities, graphifyVersion, schemaVersion, confidence:
// {EXTRACTED, INFERRED, AMBIGUOUS}, topCommunities, bytes}.
Result<json::Value> graph_stats(const fs::path& graph);
// {key, dir, files:[{kind, title, rel, path, bytes}], suggestedQuestions, hasWikiFolder}.
Result<json::Value> knowledge_list(const ResolvedGraph& view);
// The text of a markdown file of the view, named as the list names it.
Result<std::string> knowledge_file(const ResolvedGraph& view, const std::string& rel);

}  // namespace rez::graphify::read

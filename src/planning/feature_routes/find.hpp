#pragma once
// The find over a project's feature tree: the knowledge graph's hits when it
// answers, then the records whose words begin with the query's words.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::feature_routes {

// Lower-cased pieces between characters that are neither letters nor
// digits, each at least two bytes long.
std::vector<std::string> words(std::string_view text);
// The record's text the find reads: its title, summary and route, then the
// refs of its backend, frontend, data and jobs links, one space between.
std::string record_text(const json::Value& record);
// The share of the query's words that begin some word of the record's text
// (words of both as `words` makes them); 0 when the query has no words.
double word_score(const json::Value& record, const std::vector<std::string>& query);

// {q, hits, indexed}; "q is empty — say what to look for" for a blank query.
Result<json::Value> search(const std::filesystem::path& root, std::string_view project_id,
                                        std::string_view q, std::optional<std::uint64_t> limit);

}  // namespace rez::feature_routes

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
// The share of query words that begin some word of the text; none when no
// query word does.
std::optional<double> word_score(const std::vector<std::string>& query, const std::vector<std::string>& text);

// {q, hits, indexed}; "q is empty — say what to look for" for a blank query.
Result<json::Value> search(const std::filesystem::path& root, std::string_view project_id,
                                        std::string_view q, std::optional<std::uint64_t> limit);

}  // namespace rez::feature_routes

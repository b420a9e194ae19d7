#pragma once
// Context for an ask job from the project's knowledge graph: the question's
// passages within the ask's byte budget under the job's lens, then the graph
// facts around the first of them (who calls a symbol, the open work near a
// file). Each passage goes to the model as "(kg: title location)" and its
// text; each node passage is recorded as the job's reference to that node.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kg/ask/runner.hpp"
#include "zid/traverse/traverse.hpp"

namespace rez::ask {

// Bytes the passages' texts may take together.
inline constexpr std::size_t kAskBudget = 24576;

// At most `k` passages of `question` examined through `host`; the graph
// facts come last with no reference of their own. A graph that cannot be
// opened or a search that errs is the store's failure, unchanged.
// With `kinds`, only nodes of those kinds are passages (none: any kind).
Result<std::vector<ContextPiece>> graph_pieces(traverse::TraverseHost& host, std::string_view project,
                                       const std::string& question, std::uint32_t k,
                                       const std::optional<std::string>& lens,
                                       const std::optional<std::vector<std::string>>& kinds = std::nullopt);

// The graph node kinds that stand for search source names, as the search
// narrows by them: steps step; briefing project; artifacts artifact; files
// file and doc; tasks task; scope scope; prd prd; comments comment;
// podcasts podcast; memory note; knowledge concept; any other name (skills,
// roles, records:…) none. Each kind once, in the order of the names.
std::vector<std::string> source_kinds(const std::set<std::string>& sources);

// The same over the service's graph of the job's project, narrowed to the
// kinds of the job's sources when it names some. Nothing (and no
// failure) when the project has no kg folder yet on the file store; the
// folder is never made here.
Result<std::vector<ContextPiece>> graph_context(const std::filesystem::path& root, const AskJob& job,
                                        const std::string& question, std::uint32_t k);

}  // namespace rez::ask

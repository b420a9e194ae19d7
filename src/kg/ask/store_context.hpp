#pragma once
// Context for an ask job from the project's own knowledge-graph store (the
// file store under <project>/kg, used while the graph service is off): the
// best full-text matches of the question, each with its node as the ref.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kg/ask/runner.hpp"

namespace rez::ask {

// Nothing when the project has no kg folder yet (it is never made here).
std::vector<ContextPiece> store_context(const std::filesystem::path& root, const AskJob& job,
                                        const std::string& question, std::uint32_t k);

}  // namespace rez::ask

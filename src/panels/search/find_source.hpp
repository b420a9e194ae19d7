#pragma once
// The project find's and ask's keyword hits from the project search's one
// index: the same documents, scores and snippets the search answers, each
// hit with its document's whole text (title, then body); and the ask's
// context where the project has no graph index.
#include <cstddef>
#include <filesystem>
#include <string>

#include "base/result/result.hpp"
#include "kg/ask/runner.hpp"
#include "planning/find/find.hpp"

namespace rez::project_search {

// At most `limit` hits of the project's index (the cached one while its
// revision holds and it is at most 60 s old) for the terms of `q`, every
// source eligible; memory notes from <root>/memory. No terms: no hits.
Result<find::KeywordRun> find_keywords(const std::filesystem::path& root, const std::string& project,
                                       const std::string& q, std::size_t limit);

// The project ask's context: the project's graph passages when it has a
// graph index (and always for a share's or a graph ask's job); else the
// best `k` documents of the keyword index for the question, narrowed to
// the job's sources, each "(search: title)" and its text, within the
// ask's byte budget; each hit is the job's reference.
Result<std::vector<ask::ContextPiece>> ask_context(const std::filesystem::path& root, const ask::AskJob& job,
                                                   const std::string& question, std::uint32_t k);

}  // namespace rez::project_search

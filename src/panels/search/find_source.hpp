#pragma once
// The project find's and ask's keyword hits from the project search's one
// index: the same documents, scores and snippets the search answers, each
// hit with its document's whole text (title, then body).
#include <cstddef>
#include <filesystem>
#include <string>

#include "base/result/result.hpp"
#include "planning/find/find.hpp"

namespace rez::project_search {

// At most `limit` hits of the project's index (the cached one while its
// revision holds and it is at most 60 s old) for the terms of `q`, every
// source eligible; memory notes from <root>/memory. No terms: no hits.
Result<find::KeywordRun> find_keywords(const std::filesystem::path& root, const std::string& project,
                                       const std::string& q, std::size_t limit);

}  // namespace rez::project_search

#pragma once
// The feature linker: which of the project's tasks and PRD sections belong
// to which live feature, by the task's PRD section, its labels and the
// wording of titles; links are only ever added, each with its provenance in
// `via`, never one the record names or its `via` already records (so a
// link a person removed stays removed).
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::linker {

std::set<std::string> word_set(std::string_view text);
// (|A ∩ B| / |A ∪ B|, |A ∩ B|); (0, 0) when either is empty.
std::pair<double, std::size_t> jaccard(const std::set<std::string>& a, const std::set<std::string>& b);

// {tasks, prd, commits, nodes, skipped?}; `nodes` names the records
// written. records: the feature records as they stand, when the caller has
// them at hand (else they are read).
Result<json::Value> link_features(const std::filesystem::path& root, std::string_view project_id,
                                  const std::vector<json::Value>* records = nullptr);

}  // namespace rez::linker

#pragma once
// The feature linker: which of the project's tasks, PRD sections and
// recent commits belong to which live feature, by the files a task's
// commits changed, the task's PRD section, its labels, the wording of
// titles and the commits' trailers; links are only ever added, each with its provenance in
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
#include "repo/git/commits.hpp"

namespace rez::linker {

std::set<std::string> word_set(std::string_view text);
// (|A ∩ B| / |A ∪ B|, |A ∩ B|); (0, 0) when either is empty.
std::pair<double, std::size_t> jaccard(const std::set<std::string>& a, const std::set<std::string>& b);

// The first commit whose hash begins with the reference, trimmed and
// ASCII lower-cased; none for a reference of 6 bytes or fewer.
const git::CommitInfo* find_commit_by_prefix(const std::vector<git::CommitInfo>& commits, std::string_view ref);
// The values of the commit's trailers of this key ("task", "feature"),
// each split at "," and trimmed, empty pieces left out.
std::vector<std::string> trailer_values(const git::CommitInfo& commit, std::string_view key);

// {tasks, prd, commits, nodes, skipped?}; `nodes` names the records
// written. records: the feature records as they stand, when the caller has
// them at hand (else they are read); commits: the project's newest, newest
// first (else the 500 newest of its repository are read, none without one).
// Commits link by the evidence of a task, by "Feature:" and "Task:"
// trailers and by the feature files they change.
Result<json::Value> link_features(const std::filesystem::path& root, std::string_view project_id,
                                  const std::vector<json::Value>* records = nullptr,
                                  const std::vector<git::CommitInfo>* commits = nullptr);

}  // namespace rez::linker

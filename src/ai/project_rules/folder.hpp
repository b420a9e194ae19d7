#pragma once
// A project's rules folder (.rez/rules under the repository root) read into
// its rules, at most 500 files of at most 16,384 bytes, never through a
// link, parsed again only when the folder's listing changed; and whether
// each rule runs: a rule runs only once the person has trusted its exact
// text, and a warning rule that was slow three times in a row rests.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/project_rules/rules.hpp"
#include "v2/project_records/records.hpp"

namespace rez::project_rules {

inline constexpr std::size_t kRuleFilesMax = 500;
inline constexpr std::uint64_t kRuleBytesMax = 16'384;
// A warning rule rests after this many slow evaluations in a row, each
// within the rest of the one before.
inline constexpr int kStrikesToRest = 3;
inline constexpr std::chrono::seconds kRest{600};
inline constexpr int kSlowMs = 25;

using Rules = std::shared_ptr<const std::vector<ProjectRule>>;

// The folder's rules in name order (then time, then size); empty when the
// folder is missing, unreadable or holds no rule file. Blocks.
Rules load(const std::filesystem::path& repo_root);

struct RuleState {
  std::string state;  // invalid, over-limit, disabled, needs-trust, slow or on
  std::optional<std::string> why;
};
// `tracked`: git tracks the rule's file.
RuleState rule_state(const ProjectRule& rule, const project::guards::Settings& settings);

// The slow evaluations of warning rules, by the rule's hash: an edited rule
// starts again without strikes.
int record_strike(const std::string& hash, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
void clear_strikes(const std::string& hash);
bool resting(const std::string& hash, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace rez::project_rules

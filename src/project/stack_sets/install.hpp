#pragma once
// Putting a stack's skills into the skills bank under content-hash rules,
// and the stack record (.stacks.json in the bank's folder): per skill the
// hash this system last wrote, per workspace the stack applied to it.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"
#include "project/stack_sets/catalogue.hpp"

namespace rez::stack_sets {

namespace fs = std::filesystem;

// Which version of which stack was applied to a workspace.
struct Applied {
  std::string stack;
  std::uint32_t version = 0;
  std::vector<std::string> items;
  std::optional<std::string> template_hash;  // key `template`, written only when set
  bool operator==(const Applied&) const = default;
  static const json::Record<Applied>& json_record();
};
// The stack record file.
struct AppliedStacks {
  std::map<std::string, std::string> skills;
  std::map<std::string, Applied> spaces;
  bool operator==(const AppliedStacks&) const = default;
  static const json::Record<AppliedStacks>& json_record();
};
struct FailedItem {
  std::string id, error;
  static const json::Record<FailedItem>& json_record();
};
struct InstallOutcome {
  std::vector<std::string> installed, updated, already, kept, not_carried;
  std::vector<FailedItem> failed;
  static const json::Record<InstallOutcome>& json_record();
};
json::Value outcome_json(const InstallOutcome& o);
json::Value applied_json(const Applied& a);

// <root>/skills/.stacks.json (the shared skills bank's folder).
fs::path record_path(const fs::path& root);
// Empty when missing, unreadable or not a record.
AppliedStacks read_record(const fs::path& path);
// Pretty-printed, whole. A file there that does not read as a record is
// first renamed aside to <path>.bad-<unix ms>, with one warning, so what
// it held is never lost to the rewrite.
Status write_record(const AppliedStacks& record, const fs::path& path);

std::string skill_hash(std::string_view description, std::string_view body, bool verbatim,
                       const std::vector<std::string>& tags,
                       const std::vector<std::pair<std::string, std::string>>& files);
std::string verbatim_hash(std::string_view skill_md, const std::vector<std::pair<std::string, std::string>>& files);

// The stack's skills into the bank of `root`: absent ones installed, an
// untouched older copy updated, an edited copy kept. 500 when the bank
// cannot be listed or the record cannot be written.
Result<InstallOutcome, api::ApiError> install_skills(const fs::path& root, const StackSet& stack);

enum class Recorded : std::uint8_t { Written, Unchanged };
Result<Recorded> record_applied(const fs::path& root, std::string_view space_id, const StackSet& stack);
// Drops the workspace's entry; failures are ignored.
void forget_space(const fs::path& root, std::string_view space_id);

}  // namespace rez::stack_sets

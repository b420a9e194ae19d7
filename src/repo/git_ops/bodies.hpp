#pragma once
// The query strings and JSON bodies of a project's git operations. Every
// key is optional: a missing text reads as empty, a missing list as empty,
// a missing option as none; keys a record does not list are passed over.
// `worktree` names a worktree of the project's repository to work in (its
// folder, folder name or branch); blank means the repository itself.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"

namespace rez::git_ops {

// GET history: the log with the History tab's filters.
struct GitHistoryQuery {
  std::optional<std::string> branch, author, since, until, text, path;
  bool regex = false, matchCase = false, firstParent = false;
  std::optional<std::string> merges;
  bool all = false;
  std::optional<std::uint64_t> limit, skip;
  std::optional<std::string> worktree;
  static constexpr bool kQuery = true;
  static const json::Record<GitHistoryQuery>& json_record();
};

// The other GET routes; each reads the fields it names.
struct GitViewQuery {
  std::optional<std::string> worktree;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> base, head, to, mode, from, path;
  bool staged = false;
  std::optional<std::string> remote;
  std::optional<std::uint32_t> context;
  std::optional<std::string> side;
  static constexpr bool kQuery = true;
  static const json::Record<GitViewQuery>& json_record();
};

struct CommitsBody {
  std::vector<std::string> commits;
  std::optional<std::string> worktree;
  static const json::Record<CommitsBody>& json_record();
};

struct ResetBody {
  std::string to, mode;
  std::optional<std::string> confirm, worktree;
  static const json::Record<ResetBody>& json_record();
};

struct ActionBody {
  std::string action;
  std::optional<std::string> worktree;
  static const json::Record<ActionBody>& json_record();
};

struct PlanEntryBody {
  std::string action, hash;
  std::optional<std::string> message;
  static const json::Record<PlanEntryBody>& json_record();
};

struct RebaseBody {
  std::string from;
  std::vector<PlanEntryBody> entries;
  bool autostash = false;
  std::optional<std::string> worktree;
  static const json::Record<RebaseBody>& json_record();
};

struct RenameBody {
  std::string from, to;
  std::optional<std::string> worktree;
  static const json::Record<RenameBody>& json_record();
};

struct BranchBody {
  std::string branch;
  std::optional<std::string> remote, worktree;
  static const json::Record<BranchBody>& json_record();
};

struct ForceBody {
  std::optional<std::string> remote;
  std::string expect, confirm;
  std::optional<std::string> worktree;
  static const json::Record<ForceBody>& json_record();
};

struct HunkBody {
  std::string path, action, id;
  std::vector<std::string> ids;
  std::optional<std::uint32_t> context;
  std::optional<std::string> worktree;
  static const json::Record<HunkBody>& json_record();
};

}  // namespace rez::git_ops

#pragma once
// The operations that rewrite a branch's history: reset (and what it would
// take), revert and cherry-pick, the controls of an operation that stopped,
// and the interactive rebase with its plan. Every change goes through
// run_guarded; none starts while another operation is unfinished, except
// the operation controls, whose purpose is to finish one.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "repo/git_ops/bodies.hpp"
#include "repo/git_ops/runner.hpp"

namespace rez::git_ops {

// What moving the current branch to `to` would leave behind.
OpResult<json::Value> reset_preview(const std::filesystem::path& folder, const std::string& to, ResetMode mode);
// A hard reset names the commit it goes to: `confirm`, trimmed, is 7 or
// more characters and the beginning of the target's id.
OpResult<void> check_hard_confirm(const std::filesystem::path& folder, const std::string& to,
                                  const std::optional<std::string>& confirm);
// {ok, from, to}.
OpResult<json::Value> reset_to(const std::filesystem::path& folder, const std::string& to, ResetMode mode);

// {ok, reverted} / {ok, applied}; a stop on a conflict is a 409 the
// operation controls finish.
OpResult<json::Value> revert(const std::filesystem::path& folder, const std::vector<std::string>& commits);
OpResult<json::Value> cherry_pick(const std::filesystem::path& folder, const std::vector<std::string>& commits);

// "continue", "abort" or "skip" of the unfinished merge, rebase,
// cherry-pick or revert: {ok, state}.
OpResult<json::Value> operation(const std::filesystem::path& folder, const std::string& action);

// The plan editor's start: the commits from `from` to HEAD, oldest first,
// and the first reason no plan can be made (or null).
inline constexpr std::uint64_t kPlanMost = 200;
OpResult<json::Value> rebase_plan(const std::filesystem::path& folder, const std::string& from);
// The edited plan carried out by `rebase -i` with a prepared todo list;
// git never opens an editor. {ok, state, stopped}.
OpResult<json::Value> rebase_interactive(const std::filesystem::path& folder, const std::string& from,
                                         const std::vector<PlanEntryBody>& entries, bool autostash);
// The todo list of a checked plan (full ids), writing each reworded
// entry's message file into `dir`.
Result<std::string> write_todo(const std::filesystem::path& dir, const std::vector<PlanEntryBody>& entries,
                               const std::vector<std::string>& ids);

}  // namespace rez::git_ops

#pragma once
// The frame every route of a project's git operations (and of the git
// review) shares: the window-only guard, the checkout a request works in,
// the answer of an operation's outcome, and the changelog entry after a
// change. The changelog lives above this floor: the composition installs
// the writer.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"
#include "repo/git_ops/runner.hpp"

namespace rez::api {
class Context;
}

namespace rez::git_ops {

// 403 "<what> is the person's to do, from the window: an agent asks the
// person instead." unless the caller is the window (the machine token
// saying ui); the terminal credential and every grant never are.
std::optional<api::Failure> require_person(std::string_view what);

// The project's repository, or the worktree of it that `worktree` names
// (blank: the repository). A project that cannot be loaded: its sentence,
// 404 when it says "no such"; a checkout that cannot be found: 400.
Result<std::filesystem::path, api::Failure> repo_dir(const api::Context& cx, std::string_view id,
                                                     const std::optional<std::string>& worktree);

// 400 for a refusal, 409 for a conflict, each {"error": sentence}.
api::Failure failure_of(const OpError& e);
// A plain sentence as a 400.
api::Failure refusal_of(std::string sentence);

// The entry after a change, through the Git tab's changelog hook; its
// failure is the answer (404 when it says "no such", else 400), though the
// change stays made. Nothing is written while no writer is installed.
Result<void, api::Failure> log_change(const api::Context& cx, std::string_view id, std::string_view tool,
                                      const json::Value& args);

}  // namespace rez::git_ops

#pragma once
// One operation on a project's working tree (the checked-out files of its
// repository), run from an awaitable handler as a blocking job.
#include <filesystem>
#include <memory>
#include <source_location>
#include <type_traits>
#include <utility>

#include "base/result/result.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "repo/repofs/repofs.hpp"
#include "v2/project_records/records.hpp"

namespace rez::api {

// co_await api::run_repo_op(cx, lookup, registry, inputs, op): a failed
// lookup (project_or_error, made by the handler) is answered at once, with
// no permit taken and no job run. Otherwise one job (run_blocking_op, the
// site being the call's place) resolves the working-tree root
// (repofs::resolve_root: the worktree the registry selects, else the
// project's folder; its sentence answers 400) and gives `op(root, inputs)`,
// a Result<T, OpError>. Nothing in the request names the root.
template <class In, class Op>
auto run_repo_op(const Context& cx, Result<project::Project, ApiError> lookup,
                 std::shared_ptr<worktrees::Registry> registry, In inputs, Op op,
                 std::source_location at = std::source_location::current())
    -> Async<Result<typename detail::JobValue<std::invoke_result_t<Op, const std::filesystem::path&, In&>>::type,
                    ApiError>> {
  using Got = std::invoke_result_t<Op, const std::filesystem::path&, In&>;
  using T = typename detail::JobValue<Got>::type;
  if (!lookup) co_return Result<T, ApiError>(std::unexpect, std::move(lookup.error()));
  auto job = [projects_root = cx.state().root, project = std::move(*lookup), registry = std::move(registry),
              inputs = std::move(inputs), op = std::move(op)]() mutable -> Got {
    auto root = repofs::resolve_root(projects_root, project, registry.get());
    if (!root) return Got(std::unexpect, OpError::invalid(std::move(root.error().message)));
    return op(*root, inputs);
  };
  auto ran = run_blocking_op(cx, std::move(job), at);
  co_return co_await ran;
}

}  // namespace rez::api

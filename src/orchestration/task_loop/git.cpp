#include "orchestration/task_loop/git.hpp"

#include <chrono>

#include "base/text/text.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::task_loop {

Result<std::string> git_out(const std::filesystem::path& repo, const std::vector<std::string>& args, unsigned seconds) {
  launch::Command cmd;
  cmd.program = "git";
  // The project's own repository; nothing it holds may run a program here.
  cmd.args = {"-c", "core.fsmonitor=false", "-C", repo.string()};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  cmd.env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
  launch::RunLimits limits;
  limits.timeout = std::chrono::seconds(seconds);
  auto ran = launch::run(std::move(cmd), limits);
  if (!ran) return fail(ran.error());
  if (ran->timed_out || !ran->status.success()) return fail(std::string(text::trim(ran->err)));
  return std::string(text::trim(ran->out));
}

Result<std::string> git_resolve_commit(const std::filesystem::path& repo, std::string_view text) {
  const std::string refused = "no commit '" + std::string(text) + "' in this repository";
  if (text.empty() || text.starts_with("-")) return fail(refused);
  auto out = git_out(repo, {"rev-parse", "--verify", "--quiet", "--end-of-options", std::string(text) + "^{commit}"});
  if (!out || out->empty()) return fail(refused);
  return *out;
}

Result<std::int64_t> git_commit_time(const std::filesystem::path& repo, std::string_view hash) {
  auto out = git_out(repo, {"show", "-s", "--format=%ct", std::string(hash)});
  if (!out) return fail("no such commit: " + std::string(hash));
  auto n = text::parse_int_in(*out, 0, out->size());
  if (!n) return fail("git gave no date for " + std::string(hash));
  return *n;
}

}  // namespace rez::task_loop

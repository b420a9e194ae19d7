/*
 * Runs git for the task loop and turns what comes back into a value or one sentence of failure.
 * Both lookups go through git_out, which trims the output and passes on git's error text. They
 * replace that text with their own wording, so callers see the same sentence whatever git said.
 */
#include "orchestration/task_loop/git.hpp"

#include <chrono>

#include "base/text/text.hpp"
#include "repo/git/run.hpp"

namespace rez::task_loop {

Result<std::string> git_out(const std::filesystem::path& repo, const std::vector<std::string>& args, unsigned seconds) {
  // The project's own repository, through the one runner: its reads run no
  // program the repository names.
  auto ran = git::run(repo, args, std::chrono::seconds(seconds));
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (!ran->success) return fail(std::string(text::trim(text::lossy_utf8(ran->stderr_bytes))));
  return std::string(text::trim(text::lossy_utf8(ran->stdout_bytes)));
}

Result<std::string> git_resolve_commit(const std::filesystem::path& repo, std::string_view text) {
  const std::string refused = "no commit '" + std::string(text) + "' in this repository";
  if (text.empty() || text.starts_with("-")) return fail(refused);
  // The "^{commit}" suffix makes git follow an annotated tag to its commit and refuse a tree or a
  // blob.
  auto out = git_out(repo, {"rev-parse", "--verify", "--quiet", "--end-of-options", std::string(text) + "^{commit}"});
  if (!out || out->empty()) return fail(refused);
  return *out;
}

Result<std::int64_t> git_commit_time(const std::filesystem::path& repo, std::string_view hash) {
  auto out = git_out(repo, {"show", "-s", "--format=%ct", std::string(hash)});
  if (!out) return fail("no such commit: " + std::string(hash));
  // The %ct format prints the time as plain digits, so the whole trimmed output must parse as one
  // number.
  auto n = text::parse_int_in(*out, 0, out->size());
  if (!n) return fail("git gave no date for " + std::string(hash));
  return *n;
}

}  // namespace rez::task_loop

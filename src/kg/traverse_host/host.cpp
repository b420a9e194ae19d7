/*
 * Answers the traversal code's questions about a project from its cached graph, its repository,
 * git and Razud. Text from a caller is checked before it becomes a program's argument: git_diff
 * checks its base itself, while run_razud passes its arguments on as given, so a path has to go
 * through normalise_path first. Errors come back as a Result with a message, but a missing
 * repository or Razud answer is a plain nullopt. The host keeps only the root folder; the graph
 * cache lives in kg_engine.
 */
#include "kg/traverse_host/host.hpp"

#include <system_error>

#include "base/json/parse.hpp"
#include "base/text/text.hpp"
#include "kg/kg_engine/kg_engine.hpp"
#include "project/project_store/project.hpp"
#include "proc/launch/spawn.hpp"
#include "repo/git/runner.hpp"
#include "repo/resolve/repo_report.hpp"

namespace rez::traverse_host {

namespace fs = std::filesystem;

// An empty value passes here; check_repo_path refuses it beforehand.
Status check_not_flag(std::string_view value) {
  if (!value.empty() && value.front() == '-')
    return fail("'" + std::string(value) + "' looks like a flag, not a value — refused");
  return {};
}

Result<std::string> check_repo_path(std::string_view value) {
  if (value.empty()) return fail("that value is empty");
  if (auto flag = check_not_flag(value); !flag) return std::unexpected(flag.error());
  // Whole segments are compared: src/../../x is refused, while a/..b/c passes because ..b is only
  // a name. Both slashes separate, and the last segment is compared before the loop ends.
  bool dotdot = false;
  std::string_view rest = value;
  while (!rest.empty()) {
    auto at = rest.find_first_of("/\\");
    if (rest.substr(0, at) == "..") dotdot = true;
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  // front() needs the empty check above. A letter and a colon count as absolute, with or without a
  // slash after them.
  bool absolute = value.front() == '/' || value.front() == '\\' ||
                  (value.size() >= 2 && value[1] == ':' && text::is_alphabetic(static_cast<unsigned char>(value[0])));
  if (dotdot || absolute) return fail("'" + std::string(value) + "' is not a path inside the repository");
  return std::string(value);
}

Result<traverse::GraphHandle> ServiceHost::open_graph(std::string_view project) {
  // The project's one cached handle: the store every route and job of the
  // project shares, and its in-memory graph built once until a job drops it.
  auto handle = kg_engine::cached_graph(root_, std::string(project));
  if (!handle) return std::unexpected(handle.error());
  auto graph = (*handle)->graph();
  if (!graph) return std::unexpected(graph.error());
  return traverse::GraphHandle{(*handle)->shared_store(), std::move(*graph)};
}

std::optional<fs::path> ServiceHost::repo_folder(std::string_view project) {
  auto meta = project::get_meta(root_, project);
  if (!meta) return std::nullopt;
  auto repo = resolve::project_repo_path(meta->repo, meta->working_dir, project);
  if (!repo) return std::nullopt;
  return fs::path(*repo);
}

namespace {

// The repository's hooks and diff program stay out of the read; the one
// runner adds the rest (no prompt, no optional locks, no fsmonitor).
Result<std::string> host_git(const fs::path& folder, std::vector<std::string> args) {
  std::vector<std::string> all{"-c", "core.hooksPath=/dev/null", "-c", "diff.external=", "--no-pager"};
  for (auto& a : args) all.push_back(std::move(a));
  return git::run_text(folder, all, std::chrono::seconds(30), "git diff");
}

}  // namespace

Result<std::string> ServiceHost::git_diff(const fs::path& folder, const std::optional<std::string>& base) {
  if (base) {
    if (auto flag = check_not_flag(*base); !flag) return std::unexpected(flag.error());
    // Zero context lines make each hunk cover changed lines alone. --end-of-options keeps git from
    // reading base as an option.
    return host_git(folder, {"diff", "--no-color", "--no-ext-diff", "--unified=0", "--end-of-options", *base});
  }
  // Any failure here leads to the index diff, whose own error is then what the caller gets.
  auto out = host_git(folder, {"diff", "--no-color", "--no-ext-diff", "--unified=0", "HEAD"});
  if (out) return std::move(*out);
  // A repository without commits has no HEAD: the working tree against the
  // index.
  return host_git(folder, {"diff", "--no-color", "--no-ext-diff", "--unified=0"});
}

Result<std::string> ServiceHost::normalise_path(std::string_view, std::string_view path) {
  return check_repo_path(path);
}

std::optional<json::Value> ServiceHost::run_razud(std::string_view, const fs::path& folder,
                                                  const std::vector<std::string>& args, unsigned seconds) {
  // With an error code, an unreadable path counts as no file instead of throwing.
  std::error_code ec;
  if (!fs::is_regular_file(folder / "razud/.graph/wiring.json", ec)) return std::nullopt;
  launch::Command version;
  version.program = "razud";
  version.args = {"--version"};
  version.cwd = folder;
  auto v = proc::run_with_deadline(version, 10, "razud --version");
  // Only the exact pin counts, so a newer version is turned away as well.
  if (!v || text::trim(*v) != kRazudPin) return std::nullopt;
  launch::Command run;
  run.program = "razud";
  run.args = args;
  run.args.push_back("--json");
  run.args.push_back("--no-refresh");
  run.cwd = folder;
  // Razud is an outside program: it gets no credential of this service.
  for (const char* name : {"REZ_API_TOKEN", "MACHINE_TOKEN", "REZ_MACHINE_TOKEN"}) run.env.emplace_back(name, std::nullopt);
  auto out = proc::run_with_deadline(run, seconds, "razud");
  if (!out) return std::nullopt;
  // Only the syntax is checked here; the shape of the records is left to the caller.
  auto parsed = json::parse(text::trim(*out));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace rez::traverse_host

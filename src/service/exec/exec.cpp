/*
 * Prepares a block's run without starting it: picks the folder, reads the time limit and builds
 * the shell command. build_command looks up sh on the tool search path and hands the same path to
 * the child. That path comes from a replaceable source shared by the whole process, or from the
 * environment and home folder when none is set.
 */
#include "service/exec/exec.hpp"

#include <cmath>
#include <cstdlib>
#include <system_error>

#include <algorithm>
#include <mutex>

#include "base/env/env.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "proc/launch/launch.hpp"

namespace rez::exec {

namespace fs = std::filesystem;

namespace {
std::mutex g_tool_path_mutex;
// Built at first use, so a call made during static initialisation finds it ready. The caller must
// hold g_tool_path_mutex.
ToolSearchPath& tool_path_slot() {
  static ToolSearchPath s;
  return s;
}
}  // namespace

void set_tool_search_path(ToolSearchPath source) {
  std::lock_guard lk(g_tool_path_mutex);
  tool_path_slot() = std::move(source);
}

std::string joined_search_path(std::string_view path, const std::vector<std::string>& extra) {
  std::vector<std::string> dirs;
  auto add = [&](std::string_view d) {
    if (!d.empty() && std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.emplace_back(d);
  };
  for (std::string_view rest = path;;) {
    // Without a further colon, substr takes the whole rest and the loop ends. "/a::/b:/a" becomes
    // "/a:/b".
    const std::size_t colon = rest.find(':');
    add(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  for (const auto& d : extra) add(d);
  return text::join(dirs, ":");
}

std::string tool_search_path() {
  ToolSearchPath source;
  {
    std::lock_guard lk(g_tool_path_mutex);
    // Copied out so that the source runs unlocked; one that called set_tool_search_path would
    // otherwise deadlock.
    source = tool_path_slot();
  }
  if (source) return source();
  std::vector<std::string> extra;
  if (auto home = paths::home_env(); home && !home->empty()) extra.push_back((fs::path(*home) / ".local/bin").string());
  return joined_search_path(env::raw("PATH").value_or(""), extra);
}

Result<launch::Command, std::string> build_command(const RunJob& job, std::string_view text) {
  const std::string tools = tool_search_path();
  auto sh = launch::resolve_program("sh", tools);
  if (!sh) {
    std::error_code ec;
    if (fs::exists("/bin/sh", ec)) sh = "/bin/sh";
  }
  if (!sh)
    return std::unexpected(std::string(
        "This block's command needs a shell (sh) and this computer has none on its PATH; install one and try again."));
  launch::Command cmd(*sh, {"-c", std::string(text)});
  cmd.cwd = job.folder;
  cmd.in = launch::Stdio::Null;
  cmd.out = launch::Stdio::Pipe;
  cmd.err = launch::Stdio::Pipe;
  // An unset PATH compares unequal to any string, so the child gets one in that case too.
  if (env::raw("PATH") != tools) cmd.set_env("PATH", tools);
  cmd.set_env("REZ_PROJECT", job.project_id);
  cmd.set_env("REZ_PROJECT_DIR", job.folder.string());
  return cmd;
}

Result<fs::path, std::string> resolve_folder(const fs::path& project_dir, const std::optional<std::string>& cwd) {
  std::error_code ec;
  const fs::path root = fs::canonical(project_dir, ec);
  if (ec) return std::unexpected("the project's folder " + project_dir.string() + " cannot be opened: " + ec.message());
  if (!cwd || cwd->empty() || *cwd == ".") return root;
  const fs::path rel(*cwd);
  const auto refuse = [&] {
    return std::unexpected("the block's `cwd` must name a folder inside the project: " + *cwd);
  };
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return refuse();
  for (const auto& part : rel)
    if (part == "..") return refuse();
  // canonical needs the path to exist, so a missing folder fails here, before the containment
  // check.
  const fs::path full = fs::canonical(root / rel, ec);
  if (ec) return std::unexpected("the block's folder " + *cwd + " does not exist in the project");
  if (!fs::is_directory(full, ec)) return std::unexpected("the block's `cwd` is not a folder: " + *cwd);
  // Symbolic links are resolved above: what remains must still lie below the root.
  const auto [r, f] = std::mismatch(root.begin(), root.end(), full.begin(), full.end());
  // Compared part by part, not as text: with the root /p/app, the folder /p/app2 is refused
  // although its text begins the same.
  if (r != root.end()) return refuse();
  return full;
}

std::uint64_t timeout_ms_from(const json::Value* v) {
  if (!v) return kDefaultTimeoutMs;
  if (std::uint64_t u; v->get_u64(u)) return u;
  if (v->is_float()) {
    const double d = v->as_float();
    // The upper bound stays below 2^64, about 1.845e19, because converting a larger double is
    // undefined. 2000.0 gives 2000; 1.5 fails the floor test.
    if (std::isfinite(d) && d >= 0 && std::floor(d) == d && d < 1.8e19) return static_cast<std::uint64_t>(d);
  }
  return kDefaultTimeoutMs;
}

std::string timeout_message(std::uint64_t timeout_ms) {
  return "!! timed out after " + std::to_string(timeout_ms / 1000) + " s and was killed";
}

}  // namespace rez::exec

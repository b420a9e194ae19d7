/*
 * Works out which folder a preview runs in and which arguments start it, from the disk, PATH and
 * the home folder. The command comes either from dev_command, which reads package.json once and
 * hands its text to package_manager, or from script_command, which goes through the run script
 * discovery. What cannot be run comes back as an error with a sentence to show. No state is kept
 * between calls, so an answer holds only for the moment it was asked.
 */
#include "terminals/previews/resolve.hpp"

#include <system_error>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "proc/launch/launch.hpp"
#include "files/run_scripts/discover.hpp"

namespace rez::previews {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& p) {
  // With the error code the check does not throw: a path that cannot be examined counts as absent.
  // Any kind of entry at the path counts as present.
  std::error_code ec;
  return fs::exists(p, ec);
}

bool on_path(std::string_view name) {
  return launch::resolve_program(name, env::raw("PATH").value_or("")).has_value();
}

std::string not_installed(std::string_view manager) {
  const std::string m(manager);
  return "this is a " + m + " project (its lockfile says so) and " + m + " is not installed on this machine — install " +
         m + ", or start the app another way";
}

}  // namespace

std::optional<std::pair<std::string, std::uint16_t>> url_host_port(std::string_view url) {
  if (url.size() <= 6) return std::nullopt;
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.size() > 7 && url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return std::nullopt;
  }
  // The first colon after the scheme separates host and port; at position 0 the host would be
  // empty.
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::uint32_t port = 0;
  std::size_t i = colon + 1, digits = 0;
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i, ++digits) {
    port = port * 10 + static_cast<std::uint32_t>(rest[i] - '0');
    // Checked after each digit, so the number never grows past 655359 and cannot overflow. For
    // 70000 the fifth digit goes over the limit; for "5173/" the loop ends at the slash with 5173.
    if (port > 65535) return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  return std::pair{std::string(rest.substr(0, colon)), static_cast<std::uint16_t>(port)};
}

AppFolder app_folder(const fs::path& root, std::string_view id, const std::optional<std::string>& override_dir,
                     const std::optional<std::string>& repo) {
  if (override_dir) {
    const std::string o(text::trim(*override_dir));
    if (!o.empty()) return {fs::path(o), "override"};
  }
  if (repo) {
    const fs::path r(std::string(text::trim(*repo)));
    // An empty path has to be skipped: joined with a marker it would be looked up in the current
    // working folder.
    if (!r.empty())
      for (const char* marker : {"package.json", "Cargo.toml", "pyproject.toml", "go.mod", "pubspec.yaml", ".rez/run.json"})
        if (is_file(r / marker)) return {r, "repo"};
  }
  // The folder is only named here, neither created nor checked.
  return {root / std::string(id) / "app", "default"};
}

std::optional<fs::path> bun_program() {
  const auto home = paths::home_env();
  if (!home || home->empty()) return std::nullopt;
  const fs::path bun = fs::path(*home) / ".bun" / "bin" / (paths::kWindows ? "bun.exe" : "bun");
  if (!is_file(bun)) return std::nullopt;
  return bun;
}

std::string package_manager(const fs::path& folder, std::string_view package_json) {
  if (auto doc = json::parse(package_json); doc && doc->is_object())
    if (const auto* pm = doc->find("packageManager"); pm && pm->is_string()) {
      const std::string& v = pm->as_string();
      // Without an @ the find gives npos and substr keeps the whole value, so a bare "pnpm" works
      // too.
      const std::string name = v.substr(0, v.find('@'));
      if (name == "npm" || name == "bun" || name == "pnpm" || name == "yarn") return name;
    }
  // The order decides when several lock files lie side by side: with pnpm-lock.yaml and yarn.lock
  // the answer is pnpm.
  if (is_file(folder / "pnpm-lock.yaml")) return "pnpm";
  if (is_file(folder / "yarn.lock")) return "yarn";
  if (is_file(folder / "bun.lockb") || is_file(folder / "bun.lock")) return "bun";
  return "npm";
}

Result<std::vector<std::string>> dev_command(const fs::path& folder, const std::optional<fs::path>& bun) {
  if (is_file(folder / "pubspec.yaml")) return std::vector<std::string>{"flutter", "run", "-d", "web-server", "--web-port=5173"};
  const auto text = run_scripts::read_manifest(folder / "package.json");
  if (!text)
    return std::unexpected("no package.json in " + folder.string() +
                           " — pick a run script that starts a dev server (`script`), or pass `command` (an argv array, "
                           "e.g. [\"python3\", \"-m\", \"http.server\", \"8000\"]) to say how to start it");
  bool has_dev = false;
  // The pointer turns into a bool, so the key's presence counts and not its value. Text that does
  // not parse leaves has_dev false.
  if (auto doc = json::parse(*text); doc && doc->is_object())
    if (const auto* scripts = doc->find("scripts"); scripts && scripts->is_object()) has_dev = scripts->find("dev");
  if (!has_dev)
    return std::unexpected("package.json in " + folder.string() +
                           " has no \"dev\" script — pick a run script that starts a dev server (`script`), or pass "
                           "`command` (an argv array) to say how to start it");
  const std::string manager = package_manager(folder, *text);
  std::string program;
  // For bun the caller's program goes before the one on PATH. The npm branch makes no PATH check,
  // while pnpm and yarn are refused here when they are not found.
  if (manager == "bun") {
    if (bun) {
      program = bun->string();
    } else if (on_path("bun")) {
      program = "bun";
    } else {
      return std::unexpected(not_installed("bun"));
    }
  } else if (manager == "npm") {
    program = "npm";
  } else {
    if (!on_path(manager)) return std::unexpected(not_installed(manager));
    program = manager;
  }
  // Yarn takes the script's name directly; the others get it after "run".
  if (manager == "yarn") return std::vector<std::string>{program, "dev"};
  return std::vector<std::string>{program, "run", "dev"};
}

Result<ScriptCommand> script_command(const fs::path& folder, std::string_view id) {
  const std::string sid(id);
  auto launch = run_scripts::build_launch(run_scripts::discover(folder), folder, id);
  if (!launch) return std::unexpected("run script '" + sid + "': " + launch.error().message);
  // Asked before the Run tab check, so a guarded script with its own variables is refused as
  // guarded and is not sent to a Run tab.
  if (auto refusal = run_scripts::guarded_refusal(*launch)) return std::unexpected("run script '" + sid + "' " + *refusal);
  if (run_scripts::needs_run_tab(*launch))
    return std::unexpected(
        "run script '" + sid +
        "' needs its own shell or environment, which a Run tab sets up and the preview does not — run "
        "it from a Run tab");
  // A relative working folder is taken from the app folder, not from this process's own: "web"
  // under /srv/app becomes /srv/app/web.
  fs::path dir(launch->cwd.value_or(folder.string()));
  if (dir.empty() || dir.is_relative()) dir = folder / dir;
  return ScriptCommand{dir, launch->argv};
}

}  // namespace rez::previews

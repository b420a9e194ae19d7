#pragma once
// A script id turned into something to start: the script found and checked
// against this machine, an authored entry composed for the shell it runs
// in, and its environment with the vault's values filled in.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "files/run_scripts/run_script.hpp"

namespace rez::run_scripts {

// The shell an authored entry runs in (the machine's detected shell as the
// terminals know it): kind one of git-bash, pwsh, powershell, cmd, wsl,
// bash, zsh, fish, nu, sh, else any other text.
struct ShellSpec {
  std::string id;
  std::string label;
  std::string path;
  std::vector<std::string> args;  // wsl: the distribution's selection
  std::map<std::string, std::string> env;
  std::string kind;
};

struct Launch {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;  // a copy of the shell's own
};

// The entry's steps as one script for that shell, started in `folder`; the
// WSL form of the folder comes from `wsl_folder` (the shells' own rule).
Result<Launch> shell_launch(const CustomEntry& entry, const std::filesystem::path& repository, const ShellSpec& shell,
                            const std::filesystem::path& folder, std::string_view wsl_folder = {});

// Discovery with the thread's list limit and the preview address, then
// build_launch.
Result<RunScript> launch_by_id(const std::filesystem::path& repository, std::string_view id,
                               const std::optional<std::string>& preview_url);
// The `unavailable` sentence of the script of that id; none when no script
// has the id or it can run here.
std::optional<std::string> script_unavailable_text(const std::filesystem::path& repository, std::string_view id);

// The environment's plain values copied and its vault references filled:
// without a scope the project's entry, else the machine's; "project" or
// "global" that scope alone. "env {name} refers to vault entry
// {service}/{entry} which is not set" when no scope holds it.
Result<std::map<std::string, std::string>> vault_env(std::string_view project_id, const Env& env);

}  // namespace rez::run_scripts

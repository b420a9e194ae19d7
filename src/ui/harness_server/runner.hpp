#pragma once
// The commands of a harness build: each runs with a cleaned environment
// (the service's own credentials never reach it), in a process group of its
// own that is killed as a whole when it runs too long, optionally capped in
// a transient systemd scope, its output streamed to the caller.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.hpp"

namespace rez::harness_server {

using OutputSink = std::function<void(std::string_view)>;
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The words to put before a command: `systemd-run --user --scope ...` when a
// user manager answers, none under REZ_HARNESS_NO_SCOPE.
std::vector<std::string> scoped_command(std::string_view name);

// The environment a check command starts with: the kept variables of
// `entries` (NAME=value), then `extra`, then CI=1 and
// npm_config_ignore_scripts=true.
EnvPairs check_environment(const std::vector<std::string>& entries, const EnvPairs& extra);

Status run_check_command(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                         const EnvPairs& extra, std::uint32_t limit_secs, const OutputSink& sink);

// The three operations of a harness build.
struct HarnessRunner {
  std::function<Status(const std::filesystem::path& folder, const OutputSink&)> install;
  std::function<Status(const std::filesystem::path& library, const std::filesystem::path& out, const OutputSink&)>
      build_library;
  std::function<Status(const std::filesystem::path& home, const std::filesystem::path& library,
                       const std::filesystem::path& out, const OutputSink&)>
      build_shell;
};
// pnpm and vite through run_check_command.
HarnessRunner vite_runner();
// The process-wide runner (replaceable, for tests).
HarnessRunner runner();
void set_runner(HarnessRunner r);

}  // namespace rez::harness_server

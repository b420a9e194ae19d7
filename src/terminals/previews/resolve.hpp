#pragma once
// What a preview runs, and where: the app folder of a project, the default
// development command of a folder, a run script's command, the bun program
// installed in the home folder, and the host and port of a preview's
// address. They read the file system only and start nothing; every refusal
// is a sentence for the person.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.hpp"

namespace rez::previews {

// The host and port of an http(s) address with an explicit port, or none.
std::optional<std::pair<std::string, std::uint16_t>> url_host_port(std::string_view url);

struct AppFolder {
  std::filesystem::path dir;
  std::string source;  // "override", "repo" or "default"
};
// The override when it is not blank; else the repository when it holds a
// manifest (package.json, Cargo.toml, pyproject.toml, go.mod, pubspec.yaml,
// .rez/run.json); else <root>/<id>/app.
AppFolder app_folder(const std::filesystem::path& root, std::string_view id,
                     const std::optional<std::string>& override_dir, const std::optional<std::string>& repo);

// ~/.bun/bin/bun when it exists.
std::optional<std::filesystem::path> bun_program();

// The folder's package manager: package.json's "packageManager" (before its
// "@") when it names npm, bun, pnpm or yarn, else the first lock file
// (pnpm, yarn, bun), else npm.
std::string package_manager(const std::filesystem::path& folder, std::string_view package_json);

// The development server's argument vector of an app folder: Flutter's web
// server when there is a pubspec.yaml, else package.json's "dev" script
// through the folder's package manager; or the sentence why not.
Result<std::vector<std::string>> dev_command(const std::filesystem::path& folder,
                                                         const std::optional<std::filesystem::path>& bun);

struct ScriptCommand {
  std::filesystem::path dir;
  std::vector<std::string> argv;
};
// The run script of that id among the folder's: its folder and argument
// vector; refused when missing or guarded (a production step).
Result<ScriptCommand> script_command(const std::filesystem::path& folder, std::string_view id);

}  // namespace rez::previews

#pragma once
// What a project's checkout already shows of its release pipeline: the
// package manager its lock file names and whether the dependencies are
// pinned, the scripts of its package.json, the application id its package
// name gives, where its version lives, and its kind (a Cloudflare Worker, a
// Tauri desktop or Android app, a plain package). Only reads; a manifest is
// read only as a plain file of at most 1 MiB.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rez::pipeline_detect {

// The kinds of project a pipeline is for, in their fixed order.
enum class Kind { WorkerWeb = 0, TauriDesktop = 1, TauriAndroid = 2, Library = 3 };
inline constexpr std::array<std::string_view, 4> kKindNames{"worker-web", "tauri-desktop", "tauri-android", "library"};
std::string_view kind_name(Kind k);

// A version's place: the file (repository-relative) and the key in it.
struct VersionRef {
  std::string file, key;
  bool operator==(const VersionRef&) const = default;
};

struct Detected {
  std::vector<std::string> scripts;            // package.json's script names, in file order
  std::optional<std::string> app;              // the application id from package.json's name
  std::optional<VersionRef> version_file;      // where the version lives
  std::optional<std::string> package_manager;  // "pnpm", "yarn", "bun" or "npm"
  bool locked = false;                         // the dependencies pinned by a lock file
  std::optional<Kind> kind;
};

// The detection of one folder. Never fails: a missing, unreadable or
// unparsable manifest counts as absent.
Detected detect(const std::filesystem::path& folder);

// The install lines of the detected package manager: pnpm (or none
// detected) "corepack enable", "pnpm install --frozen-lockfile"; yarn and bun
// their frozen installs; npm "npm ci" when locked, else "npm install".
std::vector<std::string> install_lines(const Detected& d);

// The line that runs a package.json script under a package manager (npm's
// form for anything else).
std::string run_script_line(std::string_view package_manager, std::string_view script);

// 1 to 32 characters of a-z, 0-9 and "-", starting with a letter, not
// ending with "-".
bool is_app_id(std::string_view id);

}  // namespace rez::pipeline_detect

namespace rez::pipeline {

// The template kind of a folder's pipeline detection ("worker-web",
// "tauri-desktop", "tauri-android" or "library"), none when no template
// fits. Application detection reads only this.
std::optional<std::string> detect_template(const std::filesystem::path& folder);

}  // namespace rez::pipeline

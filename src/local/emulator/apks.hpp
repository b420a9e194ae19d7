#pragma once
// The APKs an Android build left under a repository's
// src-tauri/gen/android/app/build/outputs/apk, and the install of one that
// lies inside a project's repository.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "local/emulator/emulator.hpp"

namespace rez::emulator {

struct ApkRecord {
  std::string path;
  std::string variant;
  std::uint64_t bytes = 0;
  std::uint64_t modified_at = 0;
};

// The named project's working folder (or its worktree's), else every
// project's repository folder.
Result<std::vector<fs::path>> apk_roots(const fs::path& projects_root, const std::optional<std::string>& project_id,
                                        const std::optional<std::string>& worktree);
// At most `limit` records, newest first; each repository's newest has a place.
std::vector<ApkRecord> list_apks(const std::vector<fs::path>& repos, std::size_t limit);
// The canonical path of an APK that is a file inside a project's repository.
Result<fs::path> apk_path_in_repo(const fs::path& projects_root, std::string_view path,
                                  const std::optional<std::string>& project_id,
                                  const std::optional<std::string>& worktree);
// adb install -r: a failure on a non-zero exit or a "Failure" in its output.
Result<std::string> adb_install(EmulatorState& st, std::string_view serial, const fs::path& apk);

}  // namespace rez::emulator

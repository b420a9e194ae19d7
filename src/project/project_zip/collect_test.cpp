/*
 * Builds a throwaway project folder that holds both files an export takes and files it leaves out,
 * then compares what the walk collects with the expected names, from the project's root and from
 * folders below it.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing/testing.hpp"
#include "project/project_zip/project_zip.hpp"

namespace rez::project_zip {
namespace {

TEST(ProjectZipFiles, WhatAnExportLeavesOut) {
  testing::TempDir dir;
  // A folder such as .git or repo is left out only as the first part of the path, so the same
  // names below docs/ stay in.
  const char* kept[] = {"rez.json", "project.json", "docs/.git/config", ".rez/history/2025.jsonl", "tasks/a.md",
                        "docs/repo/x"};
  const char* left[] = {".git/HEAD", "repo/x", "node_modules/a", ".local/b", "kg/x", "downloads/y", "app/z",
                        ".reviewed/r", ".rez/agents/a", ".rez/history/changes/c", "state.json", "repo-sync.json",
                        "notes.md~", "a.tmp.json"};
  for (const char* f : kept) testing::write_file(dir / f, "x");
  for (const char* f : left) testing::write_file(dir / f, "x");
  std::filesystem::create_symlink(dir / "rez.json", dir / "linked.json");
  std::vector<std::string> files;
  collect_files(dir.path(), dir.path(), files);
  // A directory listing has no fixed order, so both sides are sorted before they are compared.
  std::sort(files.begin(), files.end());
  std::vector<std::string> want(std::begin(kept), std::end(kept));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files, want);
  // A walk begun below the root names files from the root, never follows a
  // linked folder, and still leaves out what lies under a left-out folder.
  std::filesystem::create_directory_symlink(dir / "tasks", dir / "docs" / "linked");
  std::vector<std::string> under;
  collect_files(dir.path(), dir / "docs", under);
  std::sort(under.begin(), under.end());
  EXPECT_EQ(under, (std::vector<std::string>{"docs/.git/config", "docs/repo/x"}));
  std::vector<std::string> deeper;
  collect_files(dir.path(), dir / ".rez" / "history", deeper);
  EXPECT_EQ(deeper, (std::vector<std::string>{".rez/history/2025.jsonl"}));
  // Folder prefixes end in a slash, so apps/x does not match app/.
  EXPECT_TRUE(is_machine_local_path("app/"));
  EXPECT_FALSE(is_machine_local_path("apps/x"));
}

}  // namespace
}  // namespace rez::project_zip

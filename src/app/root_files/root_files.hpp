#pragma once
// The wiring of the projects folder itself, for an agent opened there
// rather than in one project: the service's Claude Code hook and
// "enableAllProjectMcpServers" in .claude/settings.json, and the built-in
// "rez" server in .mcp.json. Only what is missing is added; a person's own
// keys and entries stay as they are.
#include <filesystem>
#include <string>
#include <vector>

namespace rez::root_files {

struct RootFilesReport {
  std::vector<std::string> written;   // the files whose bytes changed, in order
  std::vector<std::string> problems;  // one sentence per step that failed
};

// Never fails as a whole: what goes wrong is in `problems`.
RootFilesReport ensure(const std::filesystem::path& root);

// Once per start: ensure(root), each written file logged under
// "root-files" as "wrote <path>", each problem as a warning there.
void ensure_and_log(const std::filesystem::path& root);

}  // namespace rez::root_files

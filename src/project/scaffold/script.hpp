#pragma once
// The run script that scaffolds a project: bash composing the generator's
// argument vector (every element shell-quoted), the copy into the target
// folder, git and the install, then the development server when there is one.
#include <filesystem>

#include "base/result/result.hpp"
#include "v2/project_records/records.hpp"
#include "files/run_scripts/run_script.hpp"

namespace rez::run_scripts {

// "scaffold:.:<scaffolder>", source "scaffold"; or why there is none.
Result<RunScript> scaffold_script(const std::filesystem::path& projects_root, const project::Meta& meta);

// The address the scaffold's first commit is made with.
std::string commit_address();

}  // namespace rez::run_scripts

#pragma once
// A pipeline document built from the applications a project's targets
// define: the main application's checks and build lines run from its
// folder, one job list for each further application, and what was left out
// said in notes. Only reads.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/spec/document.hpp"
#include "repo/resolve/targets.hpp"

namespace rez::pipeline_templates {

struct FromTargets {
  pipeline::PipelineSpec spec;
  std::vector<std::string> app_names;  // in pipeline order, the main one first
  std::vector<std::string> notes;      // what was left out, in the order it arose
  std::optional<std::string> warning;  // several applications and none chosen
};

// Nothing when the targets define no application. The chosen application
// (the targets' current one) comes first; without one among several the
// warning says so. `kind` and `name` override the detected ones.
std::optional<FromTargets> from_targets(const resolve::ResolvedTargets& t, std::optional<pipeline::Kind> kind,
                                        const std::optional<std::string>& name);

// The existing document with the lines the targets decide taken from the
// built one: checks' run and folder, build's run, artifacts and folder,
// tests' folder, and `apps`.
pipeline::PipelineSpec merge_generated(const pipeline::PipelineSpec& existing, const pipeline::PipelineSpec& generated);

// "." gives the path unchanged, else folder, "/" and the path.
std::string join_dir(std::string_view folder, std::string_view path);

// The shell line of an application's target of a kind, run from the
// application's folder: the chosen target, else the one candidate its
// folder offers. None, with a warning where one is due, when there is no
// such target or several candidates and none chosen, its target does not
// resolve or it is a production step.
std::optional<std::string> target_line(const resolve::ResolvedTargets& t, const resolve::ResolvedApp& app,
                                       std::string_view kind, std::vector<std::string>& warnings);

// The line from the target's working folder and command, both folders
// relative to the repository root.
std::string line_in_folder(std::string_view app_folder, std::string_view work_folder, std::string_view command);

}  // namespace rez::pipeline_templates

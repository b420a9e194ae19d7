#pragma once
// The starting pipeline document of each kind, filled from what a checkout
// shows: its package manager's install and script lines, its version file.
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/spec/document.hpp"
#include "project/pipeline_detect/pipeline_detect.hpp"

namespace rez::pipeline_templates {

// The document kind of a detected kind.
pipeline::Kind kind_of(pipeline_detect::Kind detected);
// The detected version file as the document's reference.
std::optional<pipeline::VersionRef> version_ref_of(const pipeline_detect::Detected& d);

// The job name of an application: a scoped package name loses its scope,
// every run of characters outside a-z and 0-9 becomes one '-' (upper case
// lowered first), '-' trimmed at both ends, "app-" in front when it does not
// start with a letter, at most 32 characters and no '-' at the end. Always
// an application id ("My App" gives "my-app", "2048" "app-2048").
std::string app_job_name(std::string_view name);

// The starting document of a kind for the application id. Not checked
// here: the save that stores it checks it.
pipeline::PipelineSpec starting_document(pipeline::Kind kind, const std::string& app,
                                         const pipeline_detect::Detected& d);

}  // namespace rez::pipeline_templates

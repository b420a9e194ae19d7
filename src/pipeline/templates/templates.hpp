#pragma once
// The starting pipeline document of each kind, filled from what a checkout
// shows: its package manager's install and script lines, its version file.
#include <optional>
#include <string>

#include "pipeline/spec/document.hpp"
#include "project/pipeline_detect/pipeline_detect.hpp"

namespace rez::pipeline_templates {

// The document kind of a detected kind.
pipeline::Kind kind_of(pipeline_detect::Kind detected);
// The detected version file as the document's reference.
std::optional<pipeline::VersionRef> version_ref_of(const pipeline_detect::Detected& d);

// The starting document of a kind for the application id. Not checked
// here: the save that stores it checks it.
pipeline::PipelineSpec starting_document(pipeline::Kind kind, const std::string& app,
                                         const pipeline_detect::Detected& d);

}  // namespace rez::pipeline_templates

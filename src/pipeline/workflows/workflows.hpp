#pragma once
// The CI files a pipeline document implies: the two Forgejo workflows, the
// CI script and its configuration, each marked as the service's own so a
// later generation tells an untouched file from one a person edited.
// Computing them touches no file (the writer puts them in place).
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/spec/document.hpp"

namespace rez::workflows {

inline constexpr std::string_view kCiWorkflow = ".forgejo/workflows/rez-ci.yml";
inline constexpr std::string_view kReleaseWorkflow = ".forgejo/workflows/rez-release.yml";
inline constexpr std::string_view kCiScript = ".rez/ci/ci.mjs";
inline constexpr std::string_view kCiConfig = ".rez/ci/config.json";

// The first marker line, the value config.json marks itself with.
inline constexpr std::string_view kFirstMarker =
    "Written by Rez Zevireru from .rez/pipeline.yaml. Change the pipeline in Ship > Pipeline, not here.";
inline constexpr std::string_view kJsonMarker = "rez-pipeline v1 — written by Rez Zevireru from .rez/pipeline.yaml";

struct GeneratedFile {
  std::string path;  // relative to the repository root
  std::string content;
};

// In order: rez-ci.yml, rez-release.yml (manual test and release both on),
// ci.mjs, config.json; nothing when none of checks, build, tests,
// manual-test and release is on.
std::vector<GeneratedFile> generate(const pipeline::PipelineSpec& spec);

// A file on disk against what would be written.
enum class ManagedState { missing, same, managed, edited, unmanaged };
ManagedState managed_state(const std::optional<std::string>& existing, std::string_view generated);

// Every workflow a document can produce, for finding stale ones.
const std::array<std::string_view, 2>& workflow_paths();

// The two marker lines behind the comment prefix, the second holding the
// body's SHA-256, then the body.
std::string with_header(std::string_view prefix, std::string_view body);

// The CI script as the service ships it (its first line names it; the
// generator puts the marker lines in its place).
std::string_view ci_script_text();

// config.json of the document: two-blank indentation, a final newline.
std::string config_json(const pipeline::PipelineSpec& spec);

}  // namespace rez::workflows

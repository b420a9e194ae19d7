#pragma once
// Changing a pipeline document by a JSON merge-patch over its JSON form,
// and which patches only the person may send.
#include <string>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "pipeline/spec/document.hpp"

namespace rez::pipeline_spec {

// The document's JSON form: the member names and the omission rules of the
// file.
json::Value to_json(const pipeline::PipelineSpec& spec);

// Merges patch into target in place: objects member by member (a null
// member removes), anything else replaces.
void merge_json_patch(json::Value& target, const json::Value& patch);

// The merged document, read back with the file's own reader and checked
// against its rules; the first failure's sentence. Writes nothing.
Result<pipeline::PipelineSpec> apply_patch(const pipeline::PipelineSpec& current, const json::Value& body);

// The acts of a patch that are the person's alone, with the act text their
// refusal names.
inline constexpr const char* kCommandsAct =
    "changing the lines a stage runs, its runner, its artifacts or the manual-test checklist";
inline constexpr const char* kPlacementAct = "switching the manual test off or moving where a stage runs";

// Whether the patch reaches a stage's command lines, runner, artifacts or
// checklist: a `stages` member that is not an object (null, a list or a
// text wipes every stage's lines), a stage value that is not an object, or a
// stage object naming `run`, `runs-on`, `artifacts` or `checklist`.
bool patch_touches_commands(const json::Value& body);
// Whether the patch switches the manual test off (its `enabled` anything
// but true) or names a stage's `working-directory`.
bool patch_moves_or_stops_testing(const json::Value& body);

}  // namespace rez::pipeline_spec

#pragma once
// The pipeline document on disk: reading it from a checkout, the rules a
// stored document obeys, its rendered text and its whole-file write.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"
#include "pipeline/spec/document.hpp"

namespace rez::pipeline_spec {

using pipeline::PipelineSpec;

// The document's place inside a checkout.
inline constexpr std::string_view kRelPath = ".rez/pipeline.yaml";

// The document of the checkout; nothing when the file does not exist. A
// file that cannot be read, is not a valid document (a link in its place
// included) or breaks a rule fails with a sentence that begins
// ".rez/pipeline.yaml: " (or the rule's own sentence).
Result<std::optional<PipelineSpec>> load(const std::filesystem::path& repo);

// Checks the document, renders it and writes it whole (temporary sibling,
// then a rename), creating `.rez` when missing. A broken rule writes nothing.
Status save(const std::filesystem::path& repo, const PipelineSpec& spec);

// The sentence of the first broken rule, in the rules' order; nothing when
// the document obeys them all.
std::optional<std::string> validate(const PipelineSpec& spec);

// The file's text: two comment lines, then the document with every stage
// and both channels written out.
std::string render(const PipelineSpec& spec);

// Whether the stage of the id is on ("manual-test" included); false for an
// id that names no stage.
bool stage_enabled(const PipelineSpec& spec, std::string_view stage_id);

// The rank of a stage id in the stage table (checks 0 … publish 5), for the
// furthest stage reached; nothing for a name outside the table.
std::optional<int> stage_rank(std::string_view stage_id);

// Git's rules for a branch name (those of `git check-ref-format --branch`
// for a name without "@{-N}").
bool valid_branch_name(std::string_view name);
// A folder inside the repository, relative to its root: with surrounding
// blanks removed not empty, not starting with '/', no ".." part.
bool folder_inside(std::string_view folder);

}  // namespace rez::pipeline_spec

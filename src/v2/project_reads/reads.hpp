#pragma once
// What the project model, a floor above, reads of the projects of a root,
// for the floors below it (the split layout, the file-system side, git):
// a project's document, the project list, and the extension a new document
// of a project takes. The model's own readers stand behind hooks that
// app/control_plane fills; a test of a lower module alone sets what it needs.
//
// A reader left unset reads nothing: get and the lists fail with "the
// project model is not here to read the projects of {root}"; the extension
// is decided by the caller alone ("md" while a ForceMarkdown is alive on the
// thread or the acting actor asks for Markdown, else "mdx"), as when the
// project and the workspace set no format.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "v2/project_records/records.hpp"

namespace rez::project_reads {

struct Readers {
  // The whole document, its meta normalised (project::get).
  Result<project::Project> (*get)(const std::filesystem::path& root, std::string_view id) = nullptr;
  // The metas of every readable project from whole documents, by id (projects::list).
  Result<std::vector<project::Meta>> (*list)(const std::filesystem::path& root) = nullptr;
  // The same decoding only the metas (projects::list_meta).
  Result<std::vector<project::Meta>> (*list_meta)(const std::filesystem::path& root) = nullptr;
  // "md" or "mdx": a new document's extension for a writer on this thread,
  // from its own choice and the project's and workspace's records
  // (doc_format::new_document_ext).
  std::string_view (*new_document_ext)(const std::filesystem::path& root,
                                       std::optional<std::string_view> project_id) = nullptr;
};

// The project model's readers; filled by app/control_plane before a route
// is served. Replaces every reader (a null one reads as unset).
void set_readers(const Readers& readers);

Result<project::Project> get(const std::filesystem::path& root, std::string_view id);
Result<std::vector<project::Meta>> list(const std::filesystem::path& root);
Result<std::vector<project::Meta>> list_meta(const std::filesystem::path& root);
std::string_view new_document_ext(const std::filesystem::path& root, std::optional<std::string_view> project_id);

}  // namespace rez::project_reads

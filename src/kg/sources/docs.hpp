#pragma once
// The documents source: every Markdown or text file of the project's part
// of its repository as a "doc" node cut into chunks, and the folders that
// hold them as a "dir" tree under the project. Its cursor keeps each
// document's content hash, so an incremental run reads only what changed.
#include <map>
#include <optional>

#include "kg/sources/source.hpp"
#include "kg/walk/walk.hpp"

namespace rez::sources {

class DocsSource final : public RegisteredSource {
 public:
  DocsSource() : RegisteredSource("docs") {}
  bool applies(const SourceContext& cx) const override;
  Result<SourceOutput> collect(const SourceContext& cx) const override;
};

// A document's title: its first level-one heading, else its file name,
// else the path.
std::string doc_title(std::string_view text, std::string_view path);
// Appends the document's node and chunks; its content hash, or none when
// it cannot be read.
std::optional<std::string> index_doc(model::Batch& batch, const fs::path& repo, const walk::FileEntry& entry);
// The dir nodes and their edges for a set of files, with the given source.
void add_dir_nodes(model::Batch& batch, std::string_view source, std::string_view project_id,
                   std::string_view file_kind, const std::vector<std::string>& files);
// Path -> hash of a cursor's "files"; members that are not texts left out.
std::map<std::string, std::string> cursor_files(const std::optional<json::Value>& cursor);
// The cursor's path -> hash list when the cursor is just what the file
// sources write of it (a lone "files" member whose hashes are texts, its
// paths in rising order), so that it can be asked and edited as it stands
// and kept byte for byte; null otherwise.
const json::Object* plain_cursor_files(const std::optional<json::Value>& cursor);
// Whether such a list holds the path.
bool plain_cursor_holds(const json::Object& files, std::string_view path);

}  // namespace rez::sources

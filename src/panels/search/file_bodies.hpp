#pragma once
// The text bodies of a project's stored files in its search index: the
// bytes of each textual file the corpus names, read from the file storage
// after the corpus is built. The local disk store keeps a project's files
// at <projects root>/.files/projects/<project id>/<file id>; another store
// (an object store, say) is lent by the composition through the reader
// hook.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"
#include "panels/search/search.hpp"

namespace rez::project_search {

// Whether a MIME type names text: "text/…", exactly application/json,
// application/xml or application/javascript, or "…+json" and "…+xml".
bool textual_mime(std::string_view mime);

// A stored file's bytes, at most `most` + 1 of them (more tells the reader's
// caller the object is over its cap); a failure is its sentence.
using FileReader = std::function<Result<std::string>(std::string_view project, std::string_view file_id,
                                                     std::size_t most)>;
// Lends the reader of the configured file storage; none puts the local
// disk store of the projects root back.
void set_file_reader(FileReader reader);

// The local disk store's read: "file storage is not configured" when the
// root has no .files folder, "read projects/<p>/<f>: No such file or
// directory" for a missing object, "could not read the file: …" else. A
// file id that is not one path segment is refused before any file is
// touched; no link is followed on the way.
Result<std::string> read_local_file(const std::filesystem::path& root, std::string_view project,
                                    std::string_view file_id, std::size_t most);

// Reads every pending file of the corpus in order and puts its text in
// place of its document's body. A read that fails, is over the 256 KiB cap
// or is not UTF-8 keeps the body as it was; when any did, one skipped line
// counts them with the last reason.
void fill_file_bodies(const std::filesystem::path& root, std::string_view project, SearchCorpus& corpus);

}  // namespace rez::project_search

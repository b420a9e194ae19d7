#pragma once
// The item folders a bundle carries as typed documents (tasks, scope cards,
// PRD sections, comments, attachments, brainstorm questions, hand-offs):
// each item in its whole JSON form as its store's own reader gives it, with
// the file's own text beside it where the store's writer would write
// another, so an import writes the same files byte for byte.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "data_sync/bundles/project_bundle.hpp"

namespace rez::project_export {

struct ItemDoc {
  std::string_view label;   // the bundle key and the refusals' prefix: "tasks"
  std::string_view folder;  // relative to the project folder: "docs/scope"
  std::string_view list;    // the document's member that lists the items: "cards"
  std::string_view root_file;  // the older layout's file a version 0 or 1 bundle carries: "scope.json"
  bool markdown = true;
  std::optional<json::Value> project_bundle::Bundle::*part = nullptr;
};
// A file's bytes, never read through a link; none when it does not read.
std::optional<std::string> read_file_bytes(const std::filesystem::path& p);

// In the order an import writes them.
std::span<const ItemDoc> item_docs();

// The item folder as its typed document; none when the folder is missing
// or holds a file that has no whole form (it then travels as its files).
// A folder's `_doc.json` always travels as a file.
std::optional<json::Value> typed_item_doc(const std::filesystem::path& project_folder, const ItemDoc& d);
// Whether the bundle path is one a typed item folder's document carries.
bool carried_by_item_doc(std::string_view rel, const ItemDoc& d);

// The files (relative path, text) of a typed document; the first entry
// that does not read refuses it, "<label>: <why>". `optional_files` are
// written only when the bundle names no file of that path otherwise.
struct ItemFiles {
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::pair<std::string, std::string>> optional_files;
};
// `rounds`, the brainstorm rounds the question bank declares, when known.
Result<ItemFiles> item_doc_files(const ItemDoc& d, const json::Value& doc, std::vector<std::string>& warnings,
                                 const std::optional<std::vector<std::string>>& rounds = std::nullopt);

}  // namespace rez::project_export

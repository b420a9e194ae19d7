#pragma once
// The way back one release: every split-layout project of a projects folder
// written as the older single-file layout into a new folder outside it,
// with the workspace document and the shared folders. The projects folder
// is only read.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::store {
struct StoreHandle;
}

namespace rez::upgrade {

namespace fs = std::filesystem;

struct ExportV1Report {
  std::string to;
  std::vector<std::string> projects;
  std::vector<std::string> skipped;
  bool workspace = false;
  static const json::Record<ExportV1Report>& json_record();
  json::Value to_json() const;
};

// One open split-layout project's older files into target (made as needed).
Result<void, std::string> write_v1_project(store::StoreHandle& h, const fs::path& target);
// The source's contents into the destination, the top-level names in skip
// left out; a source that cannot be listed copies nothing. Links are copied
// as links. Folders are made only when a file goes into them.
Result<void, std::string> copy_tree(const fs::path& source, const fs::path& destination,
                                    const std::vector<std::string>& skip);
// Pretty JSON with one final line feed, written whole. "write {path}: {error}".
Result<void, std::string> write_json_pretty(const fs::path& path, const json::Value& v);
// The workspace document of the root as one value (split or single-file form), or none.
Result<std::optional<json::Value>, std::string> load_workspace_document(const fs::path& root);
// The whole export. Refuses a target that is not empty or lies inside the
// projects folder (as given, and with links resolved).
Result<ExportV1Report, std::string> export_v1(const fs::path& root, const fs::path& target);

}  // namespace rez::upgrade

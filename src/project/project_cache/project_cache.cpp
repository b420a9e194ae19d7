/*
 * Supplies two of the values that make up a cache entry's stamp: the write count and the
 * fingerprint of a project's files. The counts are passed through to the file-activity table,
 * while both fingerprint overloads share one template, so views and owned strings give the same
 * hash. With a database pool the fingerprint is a constant 0, which leaves the counts and the
 * store generation to reveal changes.
 */
#include "project/project_cache/project_cache.hpp"

#include <vector>

#include "storedb/db_client/db.hpp"
#include "storedb/fingerprint/fingerprint.hpp"
#include "storedb/razud/razud.hpp"
#include "store/handle/handle.hpp"
#include "v2/layout/legacy_path.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::project_cache {

namespace fs = std::filesystem;

namespace {

template <class Name>
std::uint64_t fingerprint_of(const fs::path& root, std::string_view id, std::span<const Name> names) {
  if (db::pool_present()) return 0;
  // Checked before the id is joined to the root, so "../ok" never becomes a path.
  if (!project::validate_id(id)) return 0;
  const fs::path dir = root / std::string(id);
  const bool split = store::projects::has_project_file(root, id);
  std::vector<fs::path> paths;
  paths.reserve(names.size());
  // In the split layout "records/ask_questions.json" turns into the folder
  // "records/ask_questions", whose modification time moves when a question file is added.
  for (const auto& name : names)
    paths.push_back(split ? dir / layout_v2::legacy_path(name) : dir / std::string_view(name));
  return fingerprint::of_paths_compact(paths);
}

}  // namespace

void bump_write(const fs::path& folder, std::string_view name) { razud::note_file_activity(folder, name); }

std::uint64_t write_count(const fs::path& folder, std::string_view name) { return razud::file_activity(folder, name); }

std::uint64_t files_fingerprint(const fs::path& root, std::string_view project_id,
                                std::span<const std::string_view> names) {
  return fingerprint_of(root, project_id, names);
}

std::uint64_t files_fingerprint(const fs::path& root, std::string_view project_id,
                                std::span<const std::string> names) {
  return fingerprint_of(root, project_id, names);
}

}  // namespace rez::project_cache

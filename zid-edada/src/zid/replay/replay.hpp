#pragma once
// Brings a project's database in line with its graph files (<project>/.rez/
// graph): every valid node file the database does not reflect yet, then the
// last log entry about each edge or node. Replaying unchanged files changes
// nothing.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"
#include "zid/sqlite_store/sqlite_store.hpp"

namespace rez::replay {

struct ReplayReport {
  std::uint64_t nodes = 0, links = 0, unlinks = 0, removes = 0, changed = 0;
  std::vector<std::string> warnings;
  static const json::Record<ReplayReport>& json_record();
};

// The key of the last-entry map: "e" U+0001 src U+0001 rel U+0001 dst for
// links and unlinks, "n" U+0001 id for removes.
std::string entry_key(const model::LogEntry& e);

Result<ReplayReport> replay(sqlite_store::GraphStore& s, const std::filesystem::path& graph_dir);

}  // namespace rez::replay

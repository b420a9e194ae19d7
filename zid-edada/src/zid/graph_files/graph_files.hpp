#pragma once
// The graph files folder of a project, <project>/.rez/graph: one node file
// per node in `nodes` (named from the id, odd bytes written ~XX) and the
// append-only link log `links.jsonl`. Nothing is written or read through a
// symbolic link. Failures are texts.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "zid/model/model.hpp"

namespace rez::graph_files {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxStem = 200;
inline constexpr std::size_t kMaxNodeFile = 262144;
inline constexpr std::size_t kMaxLogLine = 65536;
inline constexpr std::uint64_t kMaxLog = 134217728;

// <folder>/.rez/graph.
fs::path graph_dir(const fs::path& project);
// links.jsonl is a regular file, or nodes lists at least one entry.
bool has_files(const fs::path& dir);
// The node file's name without ".md", or the refusal of the id.
Result<std::string> file_stem(std::string_view id);
// nodes/<stem>.md under the folder.
Result<fs::path> node_path(const fs::path& dir, std::string_view id);
// The first of the folder's parent, the folder, nodes and links.jsonl that
// is a symbolic link, as the refusal.
std::optional<std::string> refuse_symbolic_links(const fs::path& dir);
// Creates the folder and its missing ancestors.
std::optional<std::string> create_folder(const fs::path& dir);
// Replaces the file through a new sibling temporary file, synced.
std::optional<std::string> write_synced(const fs::path& path, std::string_view bytes);
// Writes the node's file whole.
std::optional<std::string> write_node(const fs::path& dir, const model::NodeDoc& doc);
// Appends one line to links.jsonl (a line feed first when the last line
// was left unfinished), synced.
std::optional<std::string> append_link(const fs::path& dir, const model::LogEntry& entry);

struct GraphFilesRead {
  std::vector<model::NodeDoc> nodes;  // by file name
  std::vector<model::LogEntry> links;  // in file order
  std::vector<std::string> warnings;
};
// Everything usable in the folder; what is not is skipped with a warning,
// and temporary files older than a minute are removed.
Result<GraphFilesRead> read_all(const fs::path& dir);
// 16 hexadecimal digits over the names, sizes and times of the files.
std::string fingerprint(const fs::path& dir);

}  // namespace rez::graph_files

#pragma once
// One entry of the agent-context catalogue (what an agent program can load
// into its context on this machine), and the small readers the scanners
// use: front matter, entries with their token estimate, sorted listings and
// size-capped reads that never block on a FIFO and never follow a link.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::catalog {

namespace fs = std::filesystem;

struct CatalogItem {
  std::string id;
  std::string kind;    // skill, mcp, plugin, agent, memory, hook, connector, output-style, profile
  std::string agent;   // claude, codex, antigravity, gemini
  std::string source;  // user, project, local, plugin, bundled, claude-ai, rez-bank, rez-materialized, auto-memory
  std::string scope;   // global or project
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> path;
  std::optional<std::uint64_t> tokens;  // written as null when unknown
  bool loads = true;
  json::Value detail = json::Value(json::Object{});  // always an object
  static const json::Record<CatalogItem>& json_record();
};

struct CatalogEntry {
  std::string name;
  std::optional<std::string> description;
  std::uint64_t tokens = 0;
};

CatalogItem item_new(std::string_view agent, std::string_view kind, std::string_view source, std::string_view scope,
                     std::string_view name);
CatalogItem& item_set_detail(CatalogItem& item, std::string key, json::Value value);
CatalogItem& item_with_description(CatalogItem& item, std::optional<std::string> description);
CatalogItem& item_with_path(CatalogItem& item, const fs::path& path);

std::map<std::string, std::string> parse_frontmatter(std::string_view text);
CatalogEntry entry_from_text(std::string_view text, std::string_view default_name);
// The estimate of a name and its described text: ceil((N + min(D + W, 1536)) / 4) + 4.
std::uint64_t estimate_tokens(std::string_view name, std::string_view description, std::string_view when_to_use);

std::vector<fs::path> files_with_extension(const fs::path& folder, std::string_view extension);
std::vector<fs::path> sub_folders(const fs::path& folder);

// At most 512 KiB of a regular file, opened without blocking and without
// following a final link; none for a folder, a FIFO, a larger file or text
// that is not UTF-8.
inline constexpr std::uint64_t kMaxReadBytes = 524'288;
std::optional<std::string> read_text_if_small(const fs::path& path);
std::optional<json::Value> read_json_if_small(const fs::path& path);
// The same file's front matter and what follows it up to a few KiB: the
// whole text when the front matter does not close early (what
// entry_from_text reads is the same either way).
std::optional<std::string> read_front_matter_if_small(const fs::path& path);

}  // namespace rez::catalog

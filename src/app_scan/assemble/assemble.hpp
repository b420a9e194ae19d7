#pragma once
// The application map of a scan: file, symbol and sub-item nodes with their
// contains, imports, tested_by, link, call and model edges, checked against
// each other, and the symbol-loss check against the last saved map. Pure:
// it reads its input and touches no file, network or model.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_scan/structure/structure.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::assemble {

struct MapNode {
  std::string id;
  std::string type;
  std::string name;
  std::optional<std::string> file_path;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> line_range;
  std::string summary;
  std::vector<std::string> tags;
  std::optional<std::string> complexity;
  std::optional<std::string> language_notes;
  std::optional<json::Value> domain_meta;
  std::optional<json::Value> meta;
  std::optional<std::string> source_project;
  static const json::Record<MapNode>& json_record();
};

struct MapEdge {
  std::string source;
  std::string target;
  std::string type;
  std::string direction = "forward";
  double weight = 0;
  std::optional<std::string> description;
  static const json::Record<MapEdge>& json_record();
};

struct AssembleReport {
  std::uint64_t files = 0, file_nodes = 0, symbol_nodes = 0, sub_nodes = 0, edges = 0, duplicate_edges = 0,
                dangling_edges = 0, unknown_edge_types = 0, unresolved_model_edges = 0, analysed_files = 0,
                files_without_analysis = 0;
  std::vector<std::string> lost_symbols;
  std::vector<std::string> notes;
  static const json::Record<AssembleReport>& json_record();
};
json::Value report_json(const AssembleReport& r);

// What the map reads of a configuration or document file's parsed record.
struct ParsedItem {
  std::string key, name, node_type, summary;
  std::vector<std::string> tags;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> lines;
};
struct ParsedRef {
  std::string target_key;
  std::optional<std::string> source_key;
  std::string edge_type;
};
struct Parsed {
  std::string summary;
  std::optional<std::string> title;
  std::string node_type;
  std::string format;
  std::vector<ParsedItem> items;
  std::vector<ParsedRef> refs;
  std::vector<std::string> links;
};

struct InputFile {
  std::string path;  // map path, "/" separated
  std::string name;
  std::optional<std::string> language;
  std::string category;
  std::size_t source = 0;
};

using StillDeclared = std::function<bool(const std::string& path, const std::string& name)>;

struct Input {
  std::vector<InputFile> files;
  std::vector<std::optional<std::string>> sources;  // source project by source index
  std::map<std::string, structure::FileStructure> structures;
  std::map<std::string, Parsed> parsed;
  std::map<std::string, std::vector<std::string>> imports;
  std::map<std::string, json::Value> analyses;  // path -> FileAnalysis object
  std::optional<std::map<std::string, std::vector<std::string>>> previous_symbols;
  StillDeclared still_declared;
};

// Each file's symbol ids, the files in path order and each file's ids in
// the order of its nodes. The ids' text is held once, in one block the
// value owns; the views stay valid while it lives (a move keeps them, so it
// is moved, never copied).
class SymbolIds {
 public:
  struct File {
    std::string_view path;
    std::span<const std::string_view> ids;
  };
  SymbolIds() = default;
  SymbolIds(SymbolIds&&) noexcept = default;
  SymbolIds& operator=(SymbolIds&&) noexcept = default;
  SymbolIds(const SymbolIds&) = delete;
  SymbolIds& operator=(const SymbolIds&) = delete;

  // In path order.
  std::span<const File> files() const { return files_; }
  // The file of this path, or null when the map has no structure for it.
  const File* find(std::string_view path) const;
  std::size_t id_count() const { return ids_.size(); }

  // Builds the value from each file's path and ids, the files in any order
  // (each path once); the text is copied into the value's own block as
  // each file is added.
  class Builder {
   public:
    void add(std::string_view path, std::span<const std::string_view> ids);
    SymbolIds finish();

   private:
    struct Text {
      std::size_t at = 0, size = 0;
    };
    struct Entry {
      Text path;
      std::size_t first = 0, count = 0;
    };
    std::vector<char> text_;
    std::vector<Entry> entries_;
    std::vector<Text> ids_;
  };

 private:
  std::vector<char> text_;
  std::vector<std::string_view> ids_;
  std::vector<File> files_;
};

struct AssembledMap {
  std::vector<MapNode> nodes;
  std::vector<MapEdge> edges;
  AssembleReport report;
  SymbolIds symbols;
};

AssembledMap build_map(const Input& in);

bool is_test_file(std::string_view path);
std::string count_phrase(std::uint64_t n, std::string_view noun);
std::string file_node_type(const InputFile& f, const Parsed* p);
MapEdge new_edge(std::string source, std::string target, std::string type, double weight);
// A node of the map's files: its meta holds "category".
bool is_file_node(const MapNode& n);

}  // namespace rez::assemble

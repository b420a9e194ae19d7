#pragma once
// The structure parsers of an application scan: one file's path and text in,
// one ParsedFile out (a summary sentence, the items the file declares, edges
// between them, four name lists, a declared name, a category and the parser
// kind). Deterministic and self-contained: no model, no file access, no
// network. Every reader is bounded, and parse_file never fails: a parser
// that throws on unexpected input becomes a failure record.
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_scan/yaml/yaml.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::parsers {

using Lines = std::pair<std::size_t, std::size_t>;  // first and last line, 1-based

struct StructureItem {
  std::string id;
  std::string name;
  std::string kind;
  std::optional<Lines> lines;
  std::string description;
  std::vector<std::string> tags;
  static const json::Record<StructureItem>& json_record();
};

struct StructureEdge {
  std::optional<std::string> from;  // absent: the file itself
  std::string to;
  std::string relation;
  static const json::Record<StructureEdge>& json_record();
};

struct ParsedFile {
  std::string summary;
  std::vector<StructureItem> items;
  std::vector<StructureEdge> edges;
  std::vector<std::string> references;
  std::vector<std::string> settings;
  std::vector<std::string> dependencies;
  std::vector<std::string> commands;
  std::optional<std::string> declared_name;
  std::string category;
  std::string parser;
  static const json::Record<ParsedFile>& json_record();
};

json::Value to_json(const ParsedFile& f);

// ---- entry

// The guarded entry the scan calls once per file.
ParsedFile parse_file(std::string_view path, std::string_view text);
// One kind's parser over the normalised path.
ParsedFile parse_source(std::string_view path, std::string_view kind, std::string_view text);
// The parser kind of a project-relative path, or nothing.
std::optional<std::string> detect_kind(std::string_view path);
// Backslashes to "/", every leading "./" removed.
std::string normalise_path(std::string_view path);
// The category a kind's records carry.
std::string category_of_kind(std::string_view kind);
// "The <label> could not be read: <reason>."
ParsedFile failure_record(std::string_view category, std::string_view parser, std::string_view label,
                          std::string_view reason);

// ---- the record under construction

struct StructureBuilder {
  ParsedFile file;
  std::set<std::string> taken_ids;
  bool truncated = false;
};

inline constexpr std::size_t kMaxItems = 500;
inline constexpr std::size_t kMaxEdges = 4000;
inline constexpr std::size_t kMaxListEntries = 1000;
inline constexpr std::size_t kMaxItemName = 200;

StructureBuilder new_builder(std::string_view category, std::string_view parser);
std::optional<std::string> add_item(StructureBuilder& b, std::string_view kind, std::string_view wished_id,
                                    std::string_view name, std::optional<Lines> lines, std::string description,
                                    std::vector<std::string> tags);
void add_dependency(StructureBuilder& b, std::string_view name);
void add_edge(StructureBuilder& b, std::optional<std::string> from, std::string to, std::string_view relation);
void add_reference(StructureBuilder& b, std::string_view folder, std::string_view written);
void add_setting(StructureBuilder& b, std::string_view name);
void add_command(StructureBuilder& b, std::string_view name);
void push_unique(std::vector<std::string>& list, std::string_view text);
ParsedFile finish(StructureBuilder b, std::string summary);

// ---- shared text functions

// The line tools the YAML reader owns: split_lines (20,000 lines, about
// 2,000,000 bytes, over-long lines emptied), unquote, split_key_value,
// block_scalar_header, is_dash_item, split_dash_item.
using yaml::block_scalar_header;
using yaml::is_dash_item;
using yaml::split_dash_item;
using yaml::split_key_value;
using yaml::split_lines;
using yaml::unquote;
std::string clip(std::string_view text, std::size_t n);
std::string count_phrase(std::size_t n);
// n and the singular or plural noun.
std::string counted(std::size_t n, std::string_view singular, std::string_view plural);
std::string sql_name(std::string_view text);
std::string join_limited(const std::vector<std::string>& list, std::size_t k);
std::string before_last_slash(std::string_view path);
bool has_migration_dir(std::string_view lower_path);
// Words split at Unicode white space.
std::vector<std::string_view> split_words(std::string_view text);

// ---- JSON helpers

std::vector<std::string> object_keys_sorted(const json::Value* v);
std::vector<json::Value> object_list(const json::Value* v);
std::optional<std::string> json_str_field(const json::Value* v, std::string_view key);

// ---- text scanning tools

struct MaskOptions {
  std::vector<char32_t> blanked_quotes;
  std::vector<char32_t> kept_quotes;
  bool hash_comments = false;
  bool dash_comments = false;
  bool slash_comments = false;
  bool block_comments = false;
  bool triple_quotes = false;
  bool doubled_quote_escape = false;
};
std::vector<std::string> mask_comments_and_strings(const std::vector<std::string>& lines, const MaskOptions& o);
std::size_t block_end_line(const std::vector<std::string>& lines, std::size_t start);
bool nesting_too_deep(std::string_view text);
// The root table of a TOML text as a JSON value (tables become objects), or
// none: over 2,000,000 bytes, nested too deep, or not TOML.
std::optional<json::Value> read_toml_bounded(std::string_view text);
std::vector<std::string> toml_table_keys(const json::Value* v);
std::string top_level_keys_sentence(std::string_view format, const std::vector<std::string>& keys);
std::optional<std::size_t> find_line_from(const std::vector<std::string>& lines, std::size_t start,
                                          std::string_view needle);

// ---- OpenAPI

struct OpenApiEndpoint {
  std::string path;
  std::string method;
  std::optional<Lines> lines;
  std::string summary;
  std::vector<std::string> tags;
};
struct OpenApiSchema {
  std::string name;
  std::optional<Lines> lines;
};
ParsedFile openapi_record(std::string_view version, std::optional<std::string> title,
                          const std::vector<OpenApiEndpoint>& endpoints, const std::vector<OpenApiSchema>& schemas);

}  // namespace rez::parsers

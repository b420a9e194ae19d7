#pragma once
// What razud leaves in a repository as the service reads it: the wiring
// file (files, symbols and their edges, the named folder scopes), the
// source's cursor between builds, the knowledge-graph node of one symbol,
// and the small text helpers the code and concept parts share.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record.hpp"
#include "base/result/result.hpp"
#include "zid/model/model.hpp"

namespace rez::razud {

struct WiringScope {
  std::string prefix, label;
  static const json::Record<WiringScope>& json_record();
};
struct WiringMeta {
  json::Value languages;
  std::vector<WiringScope> scopes;
  static const json::Record<WiringMeta>& json_record();
};
struct RazudCrux {
  std::string code, span;
  static const json::Record<RazudCrux>& json_record();
};
struct RazudNode {
  std::string id, name, kind, path;
  std::string span;
  std::optional<std::string> signature;
  bool exported = false;
  std::string body_hash;
  std::optional<std::uint64_t> chars;
  std::optional<std::string> owner, summary_state, summary;
  std::optional<RazudCrux> crux;
  bool from_links = false;  // added by the links step, never in the file
  static const json::Record<RazudNode>& json_record();
};
struct RazudEdge {
  std::string source, target, relation, confidence;
  static const json::Record<RazudEdge>& json_record();
};
struct Wiring {
  WiringMeta meta;
  std::vector<RazudNode> nodes;
  std::vector<RazudEdge> edges;
  static const json::Record<Wiring>& json_record();
};

struct RazudCursor {
  std::string pin;
  std::optional<std::string> wiringDigest, deepAt;
  std::map<std::string, std::string> files;
  static const json::Record<RazudCursor>& json_record();
};

// The wiring text read, or "<path> is not valid wiring JSON: <why>".
Result<Wiring> read_wiring(const std::filesystem::path& path, std::string_view text);
// None or an unreadable value: the empty cursor.
RazudCursor read_cursor(const std::optional<json::Value>& v);
// Every file node's path to its body hash, a later one winning.
std::map<std::string, std::string> file_hashes(const Wiring& w);

std::optional<std::string> file_digest(const std::filesystem::path& path);
std::filesystem::path last_build_path(const std::filesystem::path& project_dir);

// (line, endLine) of a span such as "L12-L34".
std::pair<std::uint32_t, std::uint32_t> span_lines(std::string_view span);
std::optional<std::string> scope_label(const std::vector<WiringScope>& scopes, std::string_view path);
std::string language_for_path(std::string_view path);
std::string strip_quotes(std::string_view text);
std::string markdown_section(std::string_view text, std::string_view heading);
std::pair<std::string, bool> truncate_chars(std::string_view text, std::size_t limit);

model::Node symbol_node(const RazudNode& n, const std::string& node_id, const std::vector<WiringScope>& scopes);

}  // namespace rez::razud

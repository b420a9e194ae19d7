#pragma once
// Which node the features engine and the installers the service starts run
// on: REZ_NODE when it names a file, else the path kept in engine.json, else
// the first node on the search PATH; the PATH they are started with; the
// check of a node a person names; the setting under /api/settings/node.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::api {
class Routes;
}

namespace rez::engine_node {

inline constexpr std::uint32_t kMinimum = 20;

// The major version of a text such as v22.19.0: trimmed, every leading "v"
// removed, the decimal before the first "." (a leading "+" allowed).
std::optional<std::uint32_t> major_version(std::string_view version);

struct FoundNode {
  std::string path;
  std::string version;
  static const json::Record<FoundNode>& json_record();
};

std::filesystem::path engine_json_path();
std::optional<std::string> env_node();
std::optional<std::string> configured_node();
std::optional<std::string> saved_node();
std::string search_path();
std::string path_with_node_first(const std::optional<std::string>& node, const std::string& path_value);
std::string node_path();
std::optional<std::string> which(std::string_view name, const std::string& path_value);
std::optional<std::string> run_version(const std::string& node, const std::string& path_value);
// run_version through a one-entry cache: the same path and modification
// time within 30 s answers again without starting the program.
std::optional<std::string> cached_version(const std::string& node, const std::string& path_value);
std::optional<FoundNode> found_node();
// The node of that path, or the sentence why it cannot be used.
struct Checked {
  std::optional<FoundNode> node;
  std::string problem;
};
Checked check_node(std::string_view path, bool quick);
std::optional<std::string> version_problem(const FoundNode& found);
json::Value status();
// Saves (or, with none or a blank text, clears) the setting; the sentence
// when it cannot.
std::optional<std::string> set_node(const std::optional<std::string>& path);

void router(api::Routes& routes);

}  // namespace rez::engine_node

#pragma once
// The Code map tab's page: Razud's exported map of the project (made again
// when older than the wiring file), the graph embedded in it cut down to a
// folder, and the folders worth offering as scopes.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::code_api {

struct PageError {
  std::uint16_t status = 500;
  std::string sentence;
};

// The page text for the project (its record as read, its folder).
Result<std::string, PageError> build_map_page(const std::filesystem::path& project_dir, const json::Value& meta);

bool path_is_at_or_under(std::string_view path, std::string_view prefix);
// The byte range of the JSON value after "__RAZUD_DATA__ = " … "codeGraph: ".
std::optional<std::pair<std::size_t, std::size_t>> locate_code_graph(std::string_view page);
// The page with its embedded graph cut to the prefix (500 and a sentence).
Result<std::string, PageError> scope_page_graph(std::string_view page, std::string_view prefix,
                                                std::string_view default_subtitle);
// {nodes, edges, scopes} of the page's embedded graph.
Result<json::Value, PageError> map_scopes(std::string_view page);

// The page steps; each leaves the page as it is when its anchor is missing.
std::string insert_storage_shim(std::string page);
std::string insert_control_script(std::string page);
std::string insert_viewer_handle(std::string page);
std::string fix_default_tab(std::string page);
std::string insert_theme(std::string page, std::string_view theme);

}  // namespace rez::code_api

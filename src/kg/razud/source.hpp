#pragma once
// The razud source's build: the tool run when the wiring file changed or
// is missing (its outcome in the last-build marker), the wiring read, and
// its code part as one batch with the new cursor.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "kg/razud/build.hpp"
#include "kg/razud/code_part.hpp"
#include "zid/model/model.hpp"

namespace rez::razud {

struct SourceInput {
  std::filesystem::path root;  // the projects root
  std::string project_id;
  std::optional<std::filesystem::path> repo;
  std::optional<json::Value> previous_cursor;
  std::optional<std::vector<std::string>> changed;
  BuildOptions options;  // the folders, submodules, lsp; deep off
  std::function<bool(const std::string&)> node_exists;
  // Deep summaries: wanted, the key's reference, and how to read it.
  bool deep_wanted = false;
  std::optional<std::string> deep_key_ref;
  std::string deep_provider, deep_model;
  std::optional<std::string> deep_base_url;
  std::function<Result<std::string>(const std::string&)> read_key;
};

struct SourceOutput {
  model::Batch batch;
  std::vector<std::string> warnings;
  json::Value cursor;
  bool ran_tool = false;
};

Result<SourceOutput> build_source(const SourceInput& in);

}  // namespace rez::razud

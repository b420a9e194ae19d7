#pragma once
// Plan files: a plan written out as its lossless JSON file or as a CSV of
// one row per item, and a NEW plan made from either. The import checks the
// whole file before it writes anything and takes the new plan away again
// when a making step fails.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"
#include "v2/edges/records.hpp"
#include "v2/tasks/task.hpp"

namespace rez::tasks {
struct TaskList;
}

namespace rez::plan_io {

namespace fs = std::filesystem;

// A refusal with the status it is answered with.
struct IoFailure {
  std::uint16_t status = 400;
  std::string message;
};
template <class T>
using Io = Result<T, IoFailure>;

// The plan file: {format "rez-plan", version 1, filename, exportedAt, plan,
// items, deps, fields, views, links, docs, leavesOut}.
Io<json::Value> export_json(const fs::path& root, std::string_view plan_id);
// {format "csv", filename, rows, content, leavesOut}.
Io<json::Value> export_csv(const fs::path& root, std::string_view plan_id);
// The form from the query's format: json (also absent or blank) or csv,
// exactly; anything else the 400 sentence.
Io<json::Value> export_plan(const fs::path& root, std::string_view plan_id, const std::optional<std::string>& format);

struct ImportBody {
  std::optional<std::string> format;
  json::Value data;
  std::optional<std::string> content;
  std::optional<std::string> id;
  std::optional<std::string> title;
  std::optional<std::string> parent_id;
  bool dry_run = false;
  static const json::Record<ImportBody>& json_record();
};

struct ImportedDoc {
  std::string path;
  std::string text;
};

// What a reader makes of a file, unchecked.
struct ImportedPlan {
  std::optional<std::string> plan_id;
  std::string title;
  std::optional<std::string> description;
  std::vector<v2_tasks::Task> items;
  std::vector<edges::Edge> deps;
  std::vector<json::Value> fields;
  std::vector<json::Value> views;
  std::vector<json::Value> links;
  std::vector<ImportedDoc> docs;
  std::set<std::string, std::less<>> generated;
};

Io<ImportedPlan> read_plan_file(const json::Value& file);

// A CSV row's cells by the header's column names.
using Columns = std::map<std::string, std::size_t, std::less<>>;
// The cell as it stands; none when the column or the cell is missing or
// the cell is empty.
std::optional<std::string> column_text(const std::vector<std::string>& row, const Columns& columns,
                                       std::string_view name);
// The trimmed cell as a number (none when empty), or "row n (id): name
// '<cell>' is not a number".
Io<std::optional<double>> column_number(const std::vector<std::string>& row, const Columns& columns, std::size_t n,
                                        std::string_view id, std::string_view name);
Io<ImportedPlan> read_csv(std::string_view text, const std::optional<std::string>& title);

// The whole import; `agent` when an agent is acting (its file cannot bring
// code reviews).
Io<json::Value> import_plan(const fs::path& root, const ImportBody& body, bool agent);

// Puts the items into the list with the counter past the highest id
// number among them; each generated id gets a fresh item id, parents
// following. The map from each replaced id to its new one.
Result<std::map<std::string, std::string>> renumber_items(tasks::TaskList& list, const fs::path& root,
                                                          std::string_view plan_id,
                                                          const std::vector<v2_tasks::Task>& items,
                                                          const std::set<std::string, std::less<>>& generated);

// The nearest story or epic at or above the item (32 steps up at most).
std::optional<std::string> story_or_epic_of(const std::vector<v2_tasks::Task>& items, std::string_view id);

// Replaces the new plan's dependency list with these, both ends carried
// over to renumbered items and ids given to those without one.
Status write_dependencies(const fs::path& root, std::string_view plan_id, std::vector<edges::Edge> deps,
                          const std::map<std::string, std::string>& renamed);

}  // namespace rez::plan_io

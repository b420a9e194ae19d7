#pragma once
// The rules every create and patch of a feature record passes before it is
// written: the ladder of kinds, links that name existing records of a
// fitting kind, list fields rewritten into their clean form, scan keys that
// name one node, and the marks of a write that takes a node over from the
// scan.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/json/value.hpp"
#include "project/collections/fields.hpp"

namespace rez::features {

using collections::RecordResult;
using IdSet = std::unordered_set<std::string>;

// A list of task or PRD ids: trimmed, known, first occurrences kept.
Result<std::vector<std::string>> check_id_list(std::string_view field, const json::Value& value,
                                                            const IdSet& known, std::string_view label);
// The parts map in its clean form.
Result<json::Value> normalize_parts(const json::Value& value, const IdSet& known_tasks,
                                                 const IdSet& known_prd);

struct KnownIds {
  IdSet tasks;
  IdSet prd;
};
// The project's task and PRD section ids (a store error's text on failure).
using KnownIdsLoader = std::function<Result<KnownIds>()>;

// What the checks look up in the collection: its records by id (the first
// of an id) and by scan key, and the known task and PRD ids once loaded.
// One index serves the creates of a batch, where records are only
// appended: each check first takes in the records added since the last.
struct RecordIndex {
  std::size_t seen = 0;
  std::unordered_map<std::string, std::size_t> by_id;
  std::unordered_map<std::string, std::vector<std::size_t>> by_key;
  std::optional<KnownIds> known;
  void take_in(const std::vector<json::Value>& records);
};

struct WriteCheck {
  const std::vector<json::Value>& records;  // the collection as stored
  const json::Value* stored;                 // the record before a patch; null on create
  bool title_changes;
  std::string caller;  // the acting caller's name; the window is "ui"
  KnownIdsLoader known;
  RecordIndex* index = nullptr;  // kept by the caller across a batch; none: one of its own
};
// Checks and rewrites `fields` (only the fields the write gives).
RecordResult<void> validate_write(const WriteCheck& check, json::Object& fields);

// The warning a patch that turns a realized place into a non-place gets.
std::vector<std::string> realizes_warning(const std::vector<json::Value>& after, const json::Value& patched,
                                          const json::Value& before);

// Registers these rules with the declared-collection writes.
void install_rules();

}  // namespace rez::features

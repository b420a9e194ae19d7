#pragma once
// A collection's own write rules, run by the declared-collection writes
// under the collection's lock, before the fields are checked against their
// declaration: they see the records as stored at that moment, may refuse
// with any record error (a bad request, a forbidden write, a store error)
// and may rewrite the given fields into their normal form. A patch may also
// ask for warnings once the record is written. The composition registers
// them once at start; a collection without rules writes as declared.
#include <any>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "project/collections/fields.hpp"

namespace rez::collections {

struct RuleWrite {
  const std::filesystem::path& root;
  std::string_view project;
  const std::vector<json::Value>& records;  // the collection as stored, under its lock
  const json::Value* stored;                 // the record before a patch; null on a create
  bool title_changes;                        // a patch giving a title other than the stored one
  // Where the rules may keep what they derived from `records` (an index)
  // for the next create of the same batch, under the same lock; between
  // those creates records are only appended. Null: nothing is kept.
  std::any* memo = nullptr;
};

struct CollectionRules {
  std::function<RecordResult<void>(const RuleWrite& write, json::Object& fields)> check;
  // The records after the patch, the patched record, the record before it.
  std::function<std::vector<std::string>(const std::vector<json::Value>& after, const json::Value& patched,
                                         const json::Value& before)>
      warnings;
};

void set_collection_rules(std::string collection, CollectionRules rules);
// The rules of a collection, or null when it has none.
const CollectionRules* collection_rules(std::string_view collection);

}  // namespace rez::collections

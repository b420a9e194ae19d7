#pragma once
// One collection of a copied project held against the database: items paired
// by key, equal and differing counts, a fingerprint of each side, the first
// differences, and fields the stored rows carry that the typed items never
// kept (explained, not counted as losses).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::from_pg {

struct Difference {
  std::string id;
  std::string kind;  // "different", "missing" (database only), "extra" (files only)
  std::optional<std::string> field;
  std::optional<std::string> postgres;
  std::optional<std::string> files;
  std::optional<std::string> postgres_hash;
  std::optional<std::string> files_hash;
  static const json::Record<Difference>& json_record();
  json::Value to_json() const;
};

struct CollectionComparison {
  std::string name;
  std::uint64_t postgres = 0;
  std::uint64_t files = 0;
  std::uint64_t equal = 0;
  std::uint64_t differing = 0;
  std::string postgres_hash;
  std::string files_hash;
  std::vector<Difference> differences;  // the first 25
  std::vector<std::string> explained;   // empty or one sentence
  static const json::Record<CollectionComparison>& json_record();
  json::Value to_json() const;
};

inline constexpr std::size_t kMaxDifferences = 25;

using ItemKey = std::function<std::string(const json::Value&)>;

CollectionComparison compare_collection(const std::string& name, const std::vector<json::Value>& postgres_items,
                                        const std::vector<json::Value>& file_items,
                                        const std::vector<json::Value>& raw_items, const ItemKey& key);
// The paths of members the raw item carries and the typed item lacks (empty
// values left out; numbers always noted).
std::vector<std::string> dropped_fields(const json::Value& raw, const json::Value& typed);

}  // namespace rez::from_pg

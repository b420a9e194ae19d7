#pragma once
// The records of a declared collection in a plain project: one document per
// collection (`records/<collection>.json`) holding the records in their
// kept order, the id counter and the ids of deleted records.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::records {

struct Record {
  std::string id;
  std::string title;
  json::OrderedMap<json::Value> fields;  // by field name, in their kept order
  std::string origin = "authored";
  std::string created_at;
  std::string updated_at;
  bool operator==(const Record&) const = default;
  static const json::Record<Record>& json_record();
};

struct RecordsDoc {
  std::uint64_t next = 0;
  std::vector<Record> records;
  std::vector<std::string> tombstones;
  bool operator==(const RecordsDoc&) const = default;
  static const json::Record<RecordsDoc>& json_record();
};

}  // namespace rez::records

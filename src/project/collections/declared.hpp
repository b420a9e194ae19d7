#pragma once
// The writes of a collection a project declares: create, patch, delete and
// move of one record of `records/<collection>.json` (plain) or
// `records/<collection>/<id>.md(x)` (folder store). Every value is checked
// against its field's declaration first (type, enum values, required,
// references that must name an existing record, and the human gate: an
// enum value marked humanOnly is set only by the person at the window, the
// actor "ui", unless the field's humanUnlessSet field is filled in the
// record as written). Each write holds the collection's lock
// ("records/<collection>") across its re-read, its checks, its change and
// its save, and journals one changelog entry after the save; a refused
// write writes nothing.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <map>
#include <string>
#include <unordered_set>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "project/collections/fields.hpp"

namespace rez::project {
struct CollectionSpec;
struct FieldSpec;
}  // namespace rez::project

namespace rez::collections {
struct DeclaredDoc;
}  // namespace rez::collections

namespace rez::records {

namespace fs = std::filesystem;
using collections::RecordResult;

// A field's value in the record as it will be stored (null when none).
using FieldReader = std::function<const json::Value*(std::string_view name)>;

// The ids of the collections a batch's references name, each collection
// read once for the whole batch (none: each reference reads it again).
struct RefIds {
  std::map<std::string, std::unordered_set<std::string>, std::less<>> by_collection;
};

// The value to store for one field (checklist items get ids), or the
// refusal: BadRequest for a wrong shape or a missing reference, Forbidden
// for a humanOnly value from another seat, Store when a reference cannot be
// looked up. `current` is the field's stored value, when there is one.
RecordResult<json::Value> check_value(const fs::path& root, std::string_view project_id,
                                      const project::CollectionSpec& spec, const project::FieldSpec& field,
                                      const json::Value& value, const json::Value* current,
                                      const FieldReader& as_written, RefIds* known = nullptr);

// Writes a collection's records whole: its plain file, or the project's
// folder store.
Result<void> save_records(const fs::path& root, std::string_view pid, std::string_view collection,
                                       const collections::DeclaredDoc& doc, bool from_store);
// The same for a document no longer needed: its records move into the file.
Result<void> save_records_moving(const fs::path& root, std::string_view pid, std::string_view collection,
                                 collections::DeclaredDoc&& doc, bool from_store);

// Every declared field is stored, in declaration order: the value given,
// else its default, else null ("collection '<c>' requires: <names>" lists
// required fields left without one).
RecordResult<json::Value> create_record(const fs::path& root, std::string_view project_id,
                                        const project::CollectionSpec& spec, std::optional<std::string> title,
                                        std::optional<std::string> body, const json::Object& fields);
// Many records made in one write of the collection, each checked as
// create_record checks it against the records as they stand with the ones
// made before it in the list: one answer per record in the same order, a
// refused record its own error while the others are written.
// `derived` holds values the system computes and no writer types (a
// feature's owners): stored as given once the record's checks have passed,
// for the fields the collection declares.
// `derive(i)`, when given, adds to the i-th record's `derived` (which wins
// for a name both hold), asked for once every record has been checked as
// far as it can be before the lock, and on several threads at once when
// there are many; not for a record refused before then.
struct NewRecord {
  std::optional<std::string> title;
  std::optional<std::string> body;
  json::Object fields;
  json::Object derived;
};
using Derive = std::function<json::Object(std::size_t index)>;
std::vector<RecordResult<json::Value>> create_records(const fs::path& root, std::string_view project_id,
                                                      const project::CollectionSpec& spec,
                                                      const std::vector<NewRecord>& records, const Derive& derive = {});
// request: {title?, body?, fields?, baseUpdatedAt?}; a stale baseUpdatedAt
// is a Conflict with the record as it is.
RecordResult<json::Value> patch_record(const fs::path& root, std::string_view project_id,
                                       const project::CollectionSpec& spec, std::string_view record_id,
                                       const json::Value& request);
RecordResult<void> delete_record(const fs::path& root, std::string_view project_id,
                                 const project::CollectionSpec& spec, std::string_view record_id);
// To the 0-based position (past the end: last); the ids in their new order.
// A collection ordered by creation refuses.
RecordResult<std::vector<std::string>> move_record(const fs::path& root, std::string_view project_id,
                                                   const project::CollectionSpec& spec, std::string_view record_id,
                                                   std::uint64_t to);

}  // namespace rez::records

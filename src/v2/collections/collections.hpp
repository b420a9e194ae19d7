#pragma once
// The record collections of a split-layout project: `records/<collection>/
// <id>.md`, one record per file, read through the collections' item cache
// and listed in rank-then-id order; and the machine database's mirror of
// the project's questions (the ask_questions collection).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "v2/items/items.hpp"

namespace rez::store {
struct StoreHandle;
}

namespace rez::records {

// One record file of a collection.
struct CollectionRecord {
  std::string id;
  std::string kind;
  std::string title;
  json::Object fields;
  json::Value origin;
  std::vector<std::string> body_fields;
  std::optional<std::string> rank;  // only a rank the rank rules accept
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> hlc;
  std::string body;
  json::Object extra;  // the other keys of the front matter, in their order
  // The JSON view: id, kind, title, fields, origin, bodyFields, rank,
  // createdAt, updatedAt, hlc (those present), body when not empty.
  json::Value to_json() const;
  // The JSON view followed by the other front-matter keys in their order:
  // the form that loses nothing the file's front matter said, as a whole
  // project's bundle carries it. An other key named "body" would stand
  // where the body does: such a record has no whole form.
  json::Value to_whole_json() const;
  bool has_whole_json() const { return !extra.contains("body"); }
  // The whole form's table (the members above, then the other keys).
  static const json::Record<CollectionRecord>& json_record();
};

// A record read from its whole JSON form (an object: id; then title,
// fields, origin, bodyFields, rank, createdAt, updatedAt, hlc and body when
// there; every other key one of the front matter's own); the failure is
// the reader's sentence.
Result<CollectionRecord> record_from_json(const json::Value& v);

// A record file's text to its record; the failure sentence names the file.
Result<CollectionRecord, std::string> parse_record_file(std::string_view id, std::string_view text,
                                                        std::string_view path);

}  // namespace rez::records

namespace rez::collections {

namespace fs = std::filesystem;
using RecordPtr = std::shared_ptr<const records::CollectionRecord>;
using Sorted = std::vector<std::pair<std::string, RecordPtr>>;

struct RecordsDoc {
  std::vector<records::CollectionRecord> records;
  std::vector<json::Value> tombstones;
  std::uint64_t next = 0;
  bool from_files = false;  // not part of the stored form
};

// The collections' item cache (one for every collection folder).
items::ItemCache& cache();
// <project>/records/<id>, or "'{id}' is not a collection id".
Result<fs::path, std::string> open_checked(const store::StoreHandle& h, std::string_view id);
Result<Sorted, std::string> read_sorted(store::StoreHandle& h, std::string_view id);
// The collection with every record's hlc merged into the store's clock.
Result<RecordsDoc, std::string> list_records(store::StoreHandle& h, std::string_view id);
// Merges the records' hlcs into the store's clock, as list_records does, for
// a reader of read_sorted's records that turns each into a form of its own.
void observe_stamps(store::StoreHandle& h, const Sorted& sorted);
// Lists every collection folder of the project.
void read_all(store::StoreHandle& h);
// Adds read_all to the store's revalidation (once).
void install_readers();

// The current UTC time, RFC 3339 with microseconds.
std::string now_rfc3339_micros();

}  // namespace rez::collections

namespace rez::questions {

void reindex(store::StoreHandle& h);
void reindex_if_asked(store::StoreHandle& h, std::string_view collection);
void ensure_indexed(store::StoreHandle& h);

}  // namespace rez::questions

#pragma once
// Ranks of ordered lists whose items live in files of their own: every
// item carries a rank that sorts in byte order; a write keeps the ranks of
// the longest run already in order and gives new ranks to the rest.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::store {
struct StoreHandle;
}
namespace rez::records {
struct CollectionRecord;
}

namespace rez::order {

// One rank per position, strictly increasing, keeping as many of the
// current ranks as possible; or the rank rule's error text.
Result<std::vector<std::string>, std::string> assign_ranks(const std::vector<std::optional<std::string>>& current);

// One record of a collection as a caller wants it stored. Its fields hold
// every value, the body fields' texts too; where it sits in the list gives
// its rank. A record listing no body fields takes those the project
// declares for the collection.
struct GivenRecord {
  std::string id;
  std::string title;
  json::Object fields;
  json::Value origin;
  std::vector<std::string> body_fields;  // fields whose text is the file's body
  std::string created_at;                // empty: now
  std::string updated_at;
};

// Makes the collection's record files equal to the list, under the folder
// lock: writes only the records whose content or rank changed (in one atomic
// batch with the removals of the records left out), then updates the item
// cache and the record index group "records/<collection>". An index that
// cannot take the change is logged under `store` and the group is rebuilt
// from the files on the next write or revalidation. Fails with
// "'{id}' is not a collection id", "'{id}' is not a record id", a rank error
// or "write the {collection} records: {error}", each with nothing changed.
Result<void, std::string> replace_records(store::StoreHandle& h, std::string_view collection,
                                          const std::vector<GivenRecord>& records);

// The text the store writes for a record of the collection, taking its
// values as they are (rank, stamps and the front matter's other keys
// included); what replace_records would write for it, given those.
std::string render_record_file(std::string_view collection, const records::CollectionRecord& r);

// A fresh hlc and update time for one record a person edited by hand, the
// file's other bytes kept (hand-written comments too): written only while
// the file is still the one the collections' cache last read, then the
// cache and the index group take it. False when the record is not cached
// or its file changed meanwhile (the newer edit is then a change of its own).
Result<bool> restamp_record(store::StoreHandle& h, std::string_view collection, std::string_view id);

// Rebuilds the index group "records/<collection>" from the collection's
// files; the group counts as current afterwards.
Result<void, std::string> reindex_records(store::StoreHandle& h, std::string_view collection);
// Whether the group was brought up to date by this process and no write
// has failed to reach it since.
bool records_indexed(store::StoreHandle& h, std::string_view collection);

}  // namespace rez::order

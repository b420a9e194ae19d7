/*
 * Turns a change to a collection's document into one locked step. A public function packs its edit
 * into a callback, and whole_write hands that callback to the store's locked write together with
 * the matching load and save. The callback edits the loaded document in place and cannot refuse;
 * failures come from the locked write and travel back as the error.
 */
#include "project/collections/transactions.hpp"

#include <algorithm>
#include <optional>

#include "base/text/text.hpp"
#include "project/collections/declared.hpp"
#include "project/collections/doc_store.hpp"

namespace rez::records {

namespace {

template <class Change>
collections::RecordResult<void> whole_write(const fs::path& root, std::string_view project,
                                            std::string_view collection, Change&& change) {
  const std::string name(collection);
  auto load = [&](const fs::path& r, std::string_view pid) { return collections::load_records(r, pid, name); };
  auto save = [&](const fs::path& r, std::string_view pid, const collections::DeclaredDoc& doc, bool from_store) {
    return save_records(r, pid, name, doc, from_store);
  };
  auto done = collections::doc_store::locked_write<collections::DeclaredDoc, bool>(
      root, project, name, "records/" + name, load, save, [&](collections::DeclaredDoc& doc, bool) {
        change(doc);
        return collections::RecordResult<bool>(true);
      });
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// The number after an id's last '_': an optional '+', then digits that fit.
std::optional<std::uint64_t> id_number(const json::Value& record) {
  // "plan_007" gives 7; "x" has no '_' and gives none.
  const json::Value* id = record.find("id");
  if (!id || !id->is_string()) return std::nullopt;
  const std::string& s = id->as_string();
  const std::size_t at = s.rfind('_');
  if (at == std::string::npos) return std::nullopt;
  // An id ending in '_' is still in range here: at + 1 then equals the size and substr gives an
  // empty text.
  return text::parse_u64(std::string_view(s).substr(at + 1));
}

// The record must be an object already; both callers test that first.
void set_owner(json::Value& record, json::Value owners) {
  json::Object& r = record.as_object();
  json::Value* f = r.find("fields");
  // A missing or non-object "fields" is replaced by an empty object, and f then points at the new
  // value.
  if (!f || !f->is_object()) f = &r.set("fields", json::Value(json::Object{}));
  f->as_object().set("owners", std::move(owners));
}

const std::string* record_id(const json::Value& r) {
  const json::Value* id = r.find("id");
  return id ? id->get_string() : nullptr;
}

}  // namespace

collections::RecordResult<void> replace_records(const fs::path& root, std::string_view project,
                                                std::string_view collection, std::vector<json::Value> records) {
  return whole_write(root, project, collection, [&](collections::DeclaredDoc& doc) {
    std::uint64_t top = 0;
    for (const auto& r : records)
      if (auto n = id_number(r)) top = std::max(top, *n);
    // The size has to be read before the move below empties the vector. Ids "a", "b", "c" carry no
    // number, so next is 3; "plan_007" and "x" give 7.
    doc.next = std::max<std::uint64_t>(top, records.size());
    doc.records = std::move(records);
  });
}

collections::RecordResult<void> set_owners_all(const fs::path& root, std::string_view project,
                                               std::map<std::string, json::Value> owners) {
  return whole_write(root, project, "features", [&](collections::DeclaredDoc& doc) {
    for (auto& r : doc.records) {
      const std::string* id = record_id(r);
      if (!id || !r.is_object()) continue;
      auto it = owners.find(*id);
      if (it == owners.end()) continue;
      set_owner(r, std::move(it->second));
      // A used entry is gone, so of two records with the same id only the first gets the owners.
      owners.erase(it);
    }
  });
}

collections::RecordResult<void> set_owners(const fs::path& root, std::string_view project, std::string_view id,
                                           json::Value owners) {
  return whole_write(root, project, "features", [&](collections::DeclaredDoc& doc) {
    for (auto& r : doc.records)
      if (const std::string* rid = record_id(r); rid && *rid == id && r.is_object()) {
        set_owner(r, std::move(owners));
        // Stops at the first match, as owners has been moved from.
        return;
      }
  });
}

}  // namespace rez::records

// The records of declared collections: the value checks of their fields and
// the locked create, patch, delete and move of one record.
#include "project/collections/declared.hpp"
#include "project/collections/record_hooks.hpp"
#include "project/collections/collection_rules.hpp"

#include <algorithm>
#include <any>
#include <set>
#include <unordered_set>

#include "base/json/write.hpp"
#include "base/parallel/parallel.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "control/actor/actor.hpp"
#include "project/collections/doc_store.hpp"
#include "project/collections/list.hpp"
#include "project/collections/load.hpp"
#include "project/collections/specs.hpp"
#include "project/collections/views.hpp"
#include "v2/project_records/ids.hpp"
#include "v2/project_records/records.hpp"
#include "storedb/db_client/db.hpp"
#include "v2/collections/collections.hpp"
#include "v2/order/order.hpp"

namespace rez::collections {

namespace {
// The function-local static is built on first use, so hooks can be installed from another file's
// static initialisation without depending on the order in which the files are initialised.
RecordHooks& hooks_slot() {
  static RecordHooks h;
  return h;
}
}  // namespace

// Replaces the whole set of hooks at once. record_hooks() hands out a reference to the same slot,
// so a reference taken earlier sees the new hooks; both `check` and `after` may be unset, and the
// callers below test each before calling it.
void set_record_hooks(RecordHooks hooks) { hooks_slot() = std::move(hooks); }
const RecordHooks& record_hooks() { return hooks_slot(); }

}  // namespace rez::collections

namespace rez::records {

namespace {

using collections::bad_request;
using collections::DeclaredDoc;
using collections::Loaded;
using collections::store_error;
using project::CollectionSpec;
using project::FieldSpec;
using project::FieldType;
using Err = api::RecordError;

std::string compact(const json::Value& v) { return json::write(v); }

// Lists the field names in declaration order, for the error messages that tell a caller what the
// collection accepts.
std::string names_of(const CollectionSpec& spec) {
  std::string out;
  for (const auto& f : spec.fields) {
    if (!out.empty()) out += ", ";
    out += f.name;
  }
  return out;
}

std::string joined(const std::vector<std::string>& words, std::string_view sep = ", ") {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += sep;
    out += w;
  }
  return out;
}

// The pointer goes into `spec.fields`, so it holds only as long as the spec does and its fields
// are not changed. Null means the collection does not declare the name.
const FieldSpec* field_named_declared_records(const CollectionSpec& spec, std::string_view name) {
  for (const auto& f : spec.fields)
    if (f.name == name) return &f;
  return nullptr;
}

// Completes the sentence "x must be ..." in type_error and in the refusal to clear a required
// field. A new field type needs its case here and in check_value; without one it falls through to
// the vague text after the switch.
std::string_view expected_of(FieldType t) {
  switch (t) {
    case FieldType::String: return "a string";
    case FieldType::Text:
    case FieldType::Markdown: return "a string (markdown)";
    case FieldType::Number: return "a number";
    case FieldType::Bool: return "true or false";
    case FieldType::Date: return "a date string, YYYY-MM-DD (a time may follow)";
    case FieldType::Enum: return "one of the declared values";
    case FieldType::List: return "an array of strings";
    case FieldType::Checklist: return "an array of {id?, text, done?}";
    case FieldType::Ref: return "a record id of the referenced collection";
    case FieldType::Json: return "any JSON value";
  }
  return "a value";
}

// Gives the field its full name for messages: field `owner` of collection `risks` becomes
// "risks.owner".
std::string cf(const CollectionSpec& spec, const FieldSpec& field) { return spec.id + "." + field.name; }

Err type_error(const CollectionSpec& spec, const FieldSpec& field, const json::Value& value) {
  return bad_request(cf(spec, field) + " must be " + std::string(expected_of(field.type)) + " — got " + compact(value));
}

// Tests the shape of the first ten characters only: digits, with dashes at indexes 4 and 7.
// "2024-05-01T10:00Z" passes because what follows is not read, "2024-5-01" fails at index 6, and
// the ranges of month and day are not looked at.
bool is_date(std::string_view s) {
  if (s.size() < 10) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? s[i] != '-' : (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

// Decides whether a `human_unless_set` field names somebody. A missing value, a string of blanks
// and an empty array count as not filled, and so does any number, boolean, object or null, since
// only strings and arrays can carry a name here.
bool filled(const json::Value* v) {
  if (!v) return false;
  if (const std::string* s = v->get_string()) return !text::trim(*s).empty();
  if (const json::Array* a = v->get_array()) return !a->empty();
  return false;
}

// Runs three tests in order: the value is a string, it is one of the declared values, and the
// caller may set it. The last one applies to values listed in `human_only`. `as_written` reads the
// record as it will stand after the write, so a deciding name sent in the same request counts.
RecordResult<json::Value> check_enum(const CollectionSpec& spec, const FieldSpec& field, const json::Value& value,
                                     const FieldReader& as_written) {
  const std::vector<std::string> values = field.values.value_or(std::vector<std::string>{});
  const std::string* s = value.get_string();
  if (!s) return std::unexpected(bad_request(cf(spec, field) + " must be one of: " + joined(values) + " — got " + compact(value)));
  if (std::find(values.begin(), values.end(), *s) == values.end())
    return std::unexpected(bad_request(cf(spec, field) + " '" + *s + "' must be one of: " + joined(values)));
  const auto& human = field.human_only;
  // A value is gated when `human_only` lists it, except where the field is the collection's status
  // field and is_preset_approval accepts the value for this collection. That exception is bound to
  // the status field, so the same word in another enum field stays gated.
  const bool gated = human && std::find(human->begin(), human->end(), *s) != human->end() &&
                     !(spec.status && *spec.status == field.name && collections::is_preset_approval(spec.id, *s));
  // The window caller may set any declared value; other callers go on to the `human_unless_set`
  // test.
  if (!gated || actor::caller_is_window()) return value;
  if (field.human_unless_set && filled(as_written(*field.human_unless_set))) return value;
  // Collects the declared values that are not reserved for a human, so that the refusal can offer
  // them as alternatives. With values open, proposed, accepted and only accepted reserved, the
  // text suggests "open or proposed"; with all reserved it says "nothing yet".
  std::vector<std::string> open;
  for (const auto& v : values)
    if (std::find(human->begin(), human->end(), v) == human->end()) open.push_back(v);
  std::string text = "setting " + cf(spec, field) + " to '" + *s + "' is a human act (the 017 boundary) — record it as " +
                     (open.empty() ? std::string("nothing yet") : joined(open, " or ")) +
                     " and ask the human to decide it in the " + spec.label + " tab";
  if (field.human_unless_set)
    text += " — or fill `" + *field.human_unless_set + "` with who decided it, and it binds from any seat";
  // Forbidden rather than a bad request: the value itself is valid, and the same write would pass
  // from the window or with the deciding field filled.
  return std::unexpected(Err{Err::Kind::Forbidden, std::move(text), {}});
}

// Rebuilds the whole list from the given items and gives an id to those that came without one.
// Items keep their given order, and a stored item that is not in the new list is dropped, so a
// caller must send the full checklist and not just the changed items.
RecordResult<json::Value> check_checklist(const CollectionSpec& spec, const FieldSpec& field, const json::Value& value,
                                          const json::Value* current) {
  const json::Array* items = value.get_array();
  if (!items) return std::unexpected(type_error(spec, field, value));
  struct Known {
    std::string id, text;
  };
  // The stored items that have both an id and a text, kept so that an item sent back without its
  // id can find it again by its text. On a create `current` is null and this stays empty.
  std::vector<Known> known;
  if (const json::Array* cur = current ? current->get_array() : nullptr)
    for (const auto& c : *cur) {
      const json::Value* id = c.find("id");
      const json::Value* t = c.find("text");
      if (id && id->is_string() && t && t->is_string()) known.push_back({id->as_string(), t->as_string()});
    }
  // Ids already given out in this call. Without it two incoming items with the same text would
  // both take the first stored id.
  std::set<std::string> used;
  json::Array out;
  for (std::size_t n = 0; n < items->size(); ++n) {
    const json::Value& item = (*items)[n];
    if (!item.is_object()) return std::unexpected(type_error(spec, field, value));
    const json::Value* t = item.find("text");
    if (!t || !t->is_string())
      return std::unexpected(
          bad_request(cf(spec, field) + " item " + std::to_string(n) + " needs `text` — items are {id?, text, done?}"));
    // An absent or null `done` is stored as false, even if the stored item was ticked, so a caller
    // must send true again to keep the tick.
    bool done = false;
    if (const json::Value* d = item.find("done"); d && !d->is_null()) {
      if (!d->is_bool())
        return std::unexpected(bad_request(cf(spec, field) + " item " + std::to_string(n) +
                                           ": `done` must be true or false, got " + compact(*d)));
      done = d->as_bool();
    }
    std::string id;
    if (const json::Value* i = item.find("id"); i && i->is_string()) {
      id = i->as_string();
    } else {
      // An item without an id takes the first stored id with exactly the same text that is still
      // unused. With stored items a1 "call" and a2 "call", two incoming "call" items get a1 and
      // then a2; an item whose text was edited matches nothing and gets a new id.
      for (const auto& k : known)
        if (k.text == t->as_string() && !used.contains(k.id)) {
          id = k.id;
          break;
        }
      if (id.empty()) {
        // A new id must avoid the ids used so far and also every stored one, since a later item in
        // the list may still claim a stored id by its text.
        auto taken = [&](const std::string& c) {
          return used.contains(c) || std::any_of(known.begin(), known.end(), [&](const Known& k) { return k.id == c; });
        };
        // Counting starts past the stored items and the current position, which usually finds a
        // free number at once: with two stored items, the new item at index 0 first tries 3, and
        // goes on to 4, 5 and so on if that is taken.
        for (std::uint64_t k = n + known.size() + 1;; ++k) {
          id = store::counter_id("ck", k);
          if (!taken(id)) break;
        }
      }
    }
    used.insert(id);
    // Only these three members are stored; anything else the caller put on the item is left out.
    out.push_back(json::Value(json::Object{{"id", id}, {"text", t->as_string()}, {"done", done}}));
  }
  return json::Value(std::move(out));
}

// Checks that the value is the id of an existing record in the referenced collection. There are
// three routes: a built-in collection is asked for the one record, a batch with `known` uses a set
// of ids per collection, and a single write loads the referenced collection and scans it.
RecordResult<json::Value> check_ref(const fs::path& root, std::string_view pid, const CollectionSpec& spec,
                                    const FieldSpec& field, const json::Value& value, RefIds* known) {
  const std::string* id = value.get_string();
  if (!id) return std::unexpected(type_error(spec, field, value));
  const std::string ref = field.ref.value_or("");
  // Built as a lambda because the same refusal ends all three routes below.
  auto missing = [&] {
    return bad_request(cf(spec, field) + " names '" + *id + "', which is not a record of " + ref +
                       " — list GET /api/projects/:id/c/" + ref + " for the ids that exist");
  };
  if (collections::contains(collections::BUILTIN_COLLECTIONS, ref)) {
    auto found = collections::get(root, pid, ref, *id);
    if (found) return value;
    // Only "not found" is turned into a complaint about the field's value. Other errors are passed
    // on as they are, so a failure to read is not reported as a wrong id.
    if (found.error().kind == Err::Kind::NotFound) return std::unexpected(missing());
    return std::unexpected(std::move(found.error()));
  }
  // A batch looks each collection it names up once.
  if (known) {
    // The set is filled at the first reference to a collection and not refreshed afterwards, so it
    // shows the ids present at that moment. Records of the same batch have no ids yet when their
    // drafts are checked, so one cannot refer to another. A failed load is not cached, and the
    // next reference tries again.
    auto at = known->by_collection.find(ref);
    if (at == known->by_collection.end()) {
      auto doc = collections::load_records(root, pid, ref);
      if (!doc) return std::unexpected(store_error(doc.error()));
      std::unordered_set<std::string> ids;
      // Hash lookups replace a scan of all records for each reference: 500 drafts pointing at a
      // collection of 10,000 records cost one pass over it instead of 500.
      ids.reserve(doc->doc.records.size());
      for (const auto& r : doc->doc.records)
        if (const json::Value* rid = r.find("id"); rid && rid->is_string()) ids.insert(rid->as_string());
      at = known->by_collection.emplace(ref, std::move(ids)).first;
    }
    if (at->second.contains(*id)) return value;
    return std::unexpected(missing());
  }
  auto doc = collections::load_records(root, pid, ref);
  if (!doc) return std::unexpected(store_error(doc.error()));
  for (const auto& r : doc->doc.records)
    if (const json::Value* rid = r.find("id"); rid && rid->is_string() && rid->as_string() == *id) return value;
  return std::unexpected(missing());
}

// ---- the stored document

const std::string* string_member(const json::Value& r, std::string_view key) {
  // Null stands both for a missing member and for one that is not a string; callers treat the two
  // alike.
  const json::Value* v = r.find(key);
  return v ? v->get_string() : nullptr;
}

bool has_id(const json::Value& r, std::string_view id) {
  const std::string* s = string_member(r, "id");
  return s && *s == id;
}

// Returns a reference in every case, to a shared empty object when the record has no `fields`
// object, so callers can search it without a null test. Otherwise the reference points into the
// record and ends with it.
const json::Object& fields_of_declared_records(const json::Value& r) {
  static const json::Object none;
  const json::Value* f = r.find("fields");
  return f && f->is_object() ? f->as_object() : none;
}

// The one path by which the functions below change a collection. It hands locked_write the load,
// the save and the caller's `change`, which edits the loaded document in place and returns the
// answer. An error from `change` keeps the document from being saved, which create_records relies
// on when all its drafts are refused.
template <class R, class Change>
RecordResult<R> write_records(const fs::path& root, std::string_view pid, const CollectionSpec& spec, Change&& change) {
  // The closures receive only the root and project id from locked_write, so the collection's name
  // has to be captured from here.
  const std::string collection = spec.id;
  auto load = [&](const fs::path& r, std::string_view id) { return collections::load_records(r, id, collection); };
  auto save = [&](const fs::path& r, std::string_view id, const DeclaredDoc& doc, bool from_store) {
    return save_records(r, id, collection, doc, from_store);
  };
  return collections::doc_store::locked_write<DeclaredDoc, R>(root, pid, collection, "records/" + collection, load,
                                                              save, std::forward<Change>(change));
}

// mark_mdx_bodies works on an array of views, so a single view is wrapped in one and taken out
// again. create_records calls it directly with all its views instead.
json::Value marked(const fs::path& root, std::string_view pid, std::string_view collection, json::Value view) {
  json::Array one;
  one.push_back(std::move(view));
  collections::mark_mdx_bodies(root, pid, collection, one);
  return std::move(one.front());
}

// The changelog's details, with the decision pair when the write sets the
// status field to a deciding value.
json::Value details(const CollectionSpec& spec, std::string_view id, const json::Object& written) {
  // What counts as written differs by caller: a create passes every stored field, so a status that
  // came from its default is seen too, while a patch passes only the fields it changed and an
  // untouched status adds no decision.
  json::Value d = collections::change_details(spec.id, id);
  if (!spec.status) return d;
  if (const json::Value* s = written.find(*spec.status); s && s->is_string())
    collections::stamp_decision(d, s->as_string());
  return d;
}

// A top-level body goes to the field `body`, which the collection must
// declare as a text; a `body` among the fields wins.
RecordResult<void> merge_body(const CollectionSpec& spec, const std::optional<std::string>& body, json::Object& fields) {
  // No top-level body is a success that changes nothing.
  if (!body) return {};
  const FieldSpec* f = field_named_declared_records(spec, "body");
  if (!f || (f->type != FieldType::String && f->type != FieldType::Text && f->type != FieldType::Markdown))
    return std::unexpected(bad_request("collection '" + spec.id +
                                       "' has no text field called `body` — put the text in one of its fields: " +
                                       names_of(spec)));
  // Added only when the key is absent, so a `body` given among the fields is neither overwritten
  // nor doubled.
  if (!fields.contains("body")) fields.push_back("body", *body);
  return {};
}

// Stops at the first undeclared name. It has to run before patch_record checks the values, because
// that step dereferences the result of the field lookup without a null test.
RecordResult<void> refuse_unknown_fields(const CollectionSpec& spec, const json::Object& fields) {
  for (const auto& [k, v] : fields)
    if (!field_named_declared_records(spec, k))
      return std::unexpected(
          bad_request("unknown field '" + k + "' on collection '" + spec.id + "' — accepted: " + names_of(spec)));
  return {};
}

}  // namespace

namespace {

// A collection's whole document where the loader reads it when it did not
// come from a folder store: the project's row of rez.records when the
// project is kept in the database, else records/<collection>.json.
Result<void> save_declared_value(const fs::path& root, std::string_view pid, std::string_view collection,
                                 const json::Value& doc) {
  // With a database pool the project id and the collection name become the key of a row, so both
  // are validated here before the write.
  if (db::pool_present()) {
    if (auto ok = project::validate_id(pid); !ok) return std::unexpected(ok.error());
    if (!collections::is_valid_collection_id(collection))
      return fail("'" + std::string(collection) + "' is not a collection id");
    return db::pg_write_record(std::string(pid), std::string(collection), doc);
  }
  // save_plain reports a RecordError while this function returns the general error type, hence the
  // conversion.
  auto saved = collections::doc_store::save_plain(root, pid, "records/" + std::string(collection) + ".json", doc);
  if (!saved) return std::unexpected(to_error(std::move(saved.error())));
  return {};
}

}  // namespace

// Writes a whole declared document back to where it was loaded from, which `from_store` tells.
// Outside the folder store the full document is written, tombstones and counter state included
// with whatever declared_to_value keeps; for the folder store only the records are translated and
// handed over.
Result<void> save_records(const fs::path& root, std::string_view pid, std::string_view collection,
                                       const DeclaredDoc& doc, bool from_store) {
  // declared_to_value consumes its argument and `doc` is const here, so a copy is made.
  // save_records_moving avoids that copy for a caller that no longer needs the document.
  if (!from_store) return save_declared_value(root, pid, collection, collections::declared_to_value(DeclaredDoc(doc)));
  auto h = collections::doc_store::folder_store(root, pid);
  if (!h) return std::unexpected(to_error(h.error()));
  std::vector<order::GivenRecord> given;
  given.reserve(doc.records.size());
  for (const auto& r : doc.records) {
    order::GivenRecord g;
    // Members that are missing or of another type leave the defaults of GivenRecord in place
    // rather than failing the save.
    if (const auto* s = string_member(r, "id")) g.id = *s;
    if (const auto* s = string_member(r, "title")) g.title = *s;
    g.fields = fields_of_declared_records(r);
    if (const json::Value* o = r.find("origin")) g.origin = *o;
    if (const json::Value* b = r.find("bodyFields"); b && b->is_array())
      for (const auto& e : b->as_array())
        if (e.is_string()) g.body_fields.push_back(e.as_string());
    if (const auto* s = string_member(r, "createdAt")) g.created_at = *s;
    if (const auto* s = string_member(r, "updatedAt")) g.updated_at = *s;
    given.push_back(std::move(g));
  }
  // The records go over as one full list in document order. A delete reaches the store as an
  // absence from this list and a move as a changed order, so the list must not be filtered or
  // sorted on the way.
  auto replaced = order::replace_records(**h, collection, given);
  if (!replaced) return std::unexpected(to_error(std::move(replaced.error())));
  return {};
}

// For callers that are done with the document, which must not be used afterwards. The folder store
// path still copies field by field through save_records; only the whole-document path moves.
Result<void> save_records_moving(const fs::path& root, std::string_view pid, std::string_view collection,
                                 DeclaredDoc&& doc, bool from_store) {
  if (from_store) return save_records(root, pid, collection, doc, from_store);
  return save_declared_value(root, pid, collection, collections::declared_to_value(std::move(doc)));
}

// Checks one value and returns what is to be stored, which callers must use in place of the input:
// a checklist comes back rebuilt with its ids, the other types come back unchanged. `current`
// matters only to checklists, `as_written` only to enums and `known` only to references.
RecordResult<json::Value> check_value(const fs::path& root, std::string_view pid, const CollectionSpec& spec,
                                      const FieldSpec& field, const json::Value& value, const json::Value* current,
                                      const FieldReader& as_written, RefIds* known) {
  // Null means "clear this field" and is settled before the type is looked at, so the per-type
  // checks below do not have to allow for it. A required field refuses it.
  if (value.is_null()) {
    if (field.required)
      return std::unexpected(bad_request(cf(spec, field) + " is required and cannot be cleared — it takes " +
                                         std::string(expected_of(field.type))));
    return value;
  }
  switch (field.type) {
    case FieldType::String:
    case FieldType::Text:
    case FieldType::Markdown:
      if (!value.is_string()) return std::unexpected(type_error(spec, field, value));
      return value;
    case FieldType::Number:
      if (!value.is_number()) return std::unexpected(type_error(spec, field, value));
      return value;
    case FieldType::Bool:
      if (!value.is_bool()) return std::unexpected(type_error(spec, field, value));
      return value;
    case FieldType::Date:
      if (!value.is_string() || !is_date(value.as_string())) return std::unexpected(type_error(spec, field, value));
      return value;
    case FieldType::List: {
      const json::Array* a = value.get_array();
      // An empty array passes, since all_of is true for no elements. The pointer test comes first
      // because the value may not be an array at all.
      if (!a || !std::all_of(a->begin(), a->end(), [](const json::Value& e) { return e.is_string(); }))
        return std::unexpected(type_error(spec, field, value));
      return value;
    }
    case FieldType::Enum: return check_enum(spec, field, value, as_written);
    case FieldType::Checklist: return check_checklist(spec, field, value, current);
    case FieldType::Ref: return check_ref(root, pid, spec, field, value, known);
    case FieldType::Json: return value;
  }
  return value;
}

namespace {

// One record to create, checked as far as it can be before the collection's
// lock: its title, its fields against the declaration and the hooks, and,
// for a collection without rules of its own, the values it will store.
struct CreateDraft {
  // Trimmed, and not empty in any draft that draft_create returns.
  std::string title;
  json::Object fields;   // as given, with the body merged in
  json::Object written;  // every declared field as it is stored
  json::Object derived;  // computed by the system, set once the checks passed
};

// Every given field against its declaration, then the defaults and the
// required fields.
RecordResult<json::Object> stored_fields(const fs::path& root, std::string_view pid, const CollectionSpec& spec,
                                         const json::Object& fields, RefIds* known = nullptr) {
  // A new record has no stored values, so the reader sees only what was given. A
  // `human_unless_set` field that would be filled by its default does not count; it must come with
  // the request.
  const FieldReader reader = [&](std::string_view name) { return fields.find(name); };
  json::Object written;
  std::vector<std::string> missing;
  for (const auto& f : spec.fields) {
    // A field given as null takes this branch and not the default: an optional field is stored as
    // null, and a required one is refused by check_value.
    if (const json::Value* v = fields.find(f.name)) {
      auto checked = check_value(root, pid, spec, f, *v, nullptr, reader, known);
      if (!checked) return std::unexpected(std::move(checked.error()));
      written.push_back(f.name, std::move(*checked));
    } else if (f.default_value) {
      // The default is stored as the declaration has it, without a pass through check_value.
      written.push_back(f.name, *f.default_value);
    } else {
      // A field with neither value nor default is still stored, as null, so that `written` names
      // every declared field. add_created depends on this when it tests whether a derived name is
      // declared.
      written.push_back(f.name, json::Value());
      // Gathered over the whole loop, so a request lacking `owner` and `due` hears of both in one
      // answer.
      if (f.required) missing.push_back(f.name);
    }
  }
  if (!missing.empty()) return std::unexpected(bad_request("collection '" + spec.id + "' requires: " + joined(missing)));
  return written;
}

// Does the part of a create that needs no lock. The order matters: the body is merged before the
// names are checked, and unknown names are refused before the hooks and the value checks see the
// fields.
RecordResult<CreateDraft> draft_create(const fs::path& root, std::string_view pid, const CollectionSpec& spec,
                                       const std::optional<std::string>& title, const std::optional<std::string>& body,
                                       const json::Object& given, RefIds* known = nullptr) {
  CreateDraft d;
  // A missing title and one made only of blanks end in the same refusal.
  d.title = title ? std::string(text::trim(*title)) : std::string();
  if (d.title.empty()) return std::unexpected(bad_request("title is required — the " + spec.item + " in one line"));
  d.fields = given;
  if (auto ok = merge_body(spec, body, d.fields); !ok) return std::unexpected(ok.error());
  if (auto ok = refuse_unknown_fields(spec, d.fields); !ok) return std::unexpected(ok.error());
  // The null record and empty id tell the hook that this is a create; patch_record passes the
  // stored fields and the id instead. A returned text is the reason for a refusal.
  if (const auto& hooks = collections::record_hooks(); hooks.check)
    if (auto refused = hooks.check(spec.id, d.fields, nullptr, std::nullopt)) return std::unexpected(bad_request(*refused));
  const collections::CollectionRules* rules = collections::collection_rules(spec.id);
  // When the collection has its own rule check, `written` stays empty here and add_created fills
  // it under the lock, after that check has run.
  if (!rules || !rules->check) {
    auto written = stored_fields(root, pid, spec, d.fields, known);
    if (!written) return std::unexpected(std::move(written.error()));
    d.written = std::move(*written);
  }
  return d;
}

// Under the lock: a collection with rules of its own runs them first,
// against the records as they are then, and the draft's record joins the
// document under a new id.
RecordResult<json::Value> add_created(const fs::path& root, std::string_view pid, const CollectionSpec& spec,
                                      CreateDraft& d, DeclaredDoc& doc, bool from_store, std::any* memo = nullptr,
                                      std::unordered_set<std::string>* ids = nullptr) {
  if (const collections::CollectionRules* rules = collections::collection_rules(spec.id); rules && rules->check) {
    // The null pointer stands for "no stored record yet" and false for "no title change", where a
    // patch passes the record and the outcome of its comparison. `memo` lets the rules keep what
    // they worked out from the document between the records of one batch.
    if (auto ok = rules->check(collections::RuleWrite{root, pid, doc.records, nullptr, false, memo}, d.fields); !ok)
      return std::unexpected(std::move(ok.error()));
    // No `known` is passed, so references are looked up afresh here rather than taken from the
    // batch's earlier sets.
    auto written = stored_fields(root, pid, spec, d.fields);
    if (!written) return std::unexpected(std::move(written.error()));
    d.written = std::move(*written);
  }
  // A derived value replaces whatever is there, be it null, a default or a value the caller gave.
  // A name the collection does not declare is absent from `written` and is dropped.
  for (const auto& [k, v] : d.derived)
    if (d.written.contains(k)) d.written.set(k, v);
  // An id is taken if a record holds it or a tombstone remembers it, so the id of a deleted record
  // is not given to a new one. A batch passes `ids` to replace the scan of the records with a hash
  // lookup.
  auto taken = [&](const std::string& candidate) {
    return (ids ? ids->contains(candidate)
                : std::any_of(doc.records.begin(), doc.records.end(),
                              [&](const json::Value& r) { return has_id(r, candidate); })) ||
           std::any_of(doc.tombstones.begin(), doc.tombstones.end(),
                       [&](const json::Value& t) { return t.is_string() && t.as_string() == candidate; });
  };
  auto id_of = [](const json::Value& r) -> std::string_view {
    const std::string* s = string_member(r, "id");
    return s ? std::string_view(*s) : std::string_view();
  };
  std::string id;
  // An id for a folder store is accepted as it comes. Otherwise the loop asks again until a
  // candidate is free, which relies on new_record_id offering a different one on each call.
  do {
    if (ids)
      id = collections::doc_store::new_record_id(spec.id, from_store, doc.next, doc.records, id_of,
                                                 [&](std::string_view x) { return ids->contains(std::string(x)); });
    else
      id = collections::doc_store::new_record_id(spec.id, from_store, doc.next, doc.records, id_of);
  } while (!from_store && taken(id));
  // Makes this id visible to the next record of the batch, since with `ids` given the records
  // themselves are not scanned.
  if (ids) ids->insert(id);
  // `updatedAt` is taken in microseconds because patch_record compares it as exact text to detect
  // concurrent edits; a coarse stamp could make two quick writes look like one.
  json::Value r(json::Object{{"id", id},
                             {"title", d.title},
                             {"fields", json::Value(d.written)},
                             {"origin", "authored"},
                             {"createdAt", time::now_rfc3339()},
                             {"updatedAt", collections::now_rfc3339_micros()}});
  // The document gets a copy and the caller keeps the record, so the journal and the view need not
  // search for it after the lock is released.
  doc.records.push_back(r);
  return r;
}

// After the save and its changelog entry: the hooks' step and the view (its
// body's format not yet marked).
RecordResult<json::Value> view_created(const fs::path& root, std::string_view pid, const CollectionSpec& spec,
                                       const json::Value& made) {
  // By now the record is saved and journalled. If the hook fails the caller gets an error, but the
  // record stays.
  if (const auto& hooks = collections::record_hooks(); hooks.after)
    if (auto failed = hooks.after(root, pid, spec.id, made)) return std::unexpected(store_error(*failed));
  return collections::record_view(spec.id, made);
}

}  // namespace

// Drafts outside the lock, adds and saves under it, then journals, runs the hook and builds the
// view. Keeping the draft checks outside means a request with a bad title or unknown field is
// refused without locking or loading the collection.
RecordResult<json::Value> create_record(const fs::path& root, std::string_view pid, const CollectionSpec& spec,
                                        std::optional<std::string> title, std::optional<std::string> body,
                                        const json::Object& given) {
  auto d = draft_create(root, pid, spec, title, body, given);
  if (!d) return std::unexpected(std::move(d.error()));
  auto made = write_records<json::Value>(root, pid, spec, [&](DeclaredDoc& doc, bool from_store) {
    return add_created(root, pid, spec, *d, doc, from_store);
  });
  if (!made) return made;
  // The id can be dereferenced because add_created sets it as a string. `written` must be read
  // after the locked write, since for a collection with its own rules it is only filled there.
  if (auto ok = collections::doc_store::journal(root, pid, "record_create",
                                                details(spec, *string_member(*made, "id"), d->written));
      !ok)
    return std::unexpected(ok.error());
  auto view = view_created(root, pid, spec, *made);
  if (!view) return view;
  return marked(root, pid, spec.id, std::move(*view));
}

// Answers with one result per wanted record, at the same index. Records fail on their own up to
// the save; a failure of the save or of the journal is shared by all that got that far. The phases
// are draft, derive, one locked write, one journal append, then hooks and views.
std::vector<RecordResult<json::Value>> create_records(const fs::path& root, std::string_view pid, const CollectionSpec& spec,
                                                      const std::vector<NewRecord>& wanted, const Derive& derive) {
  // `out` and `drafts` run in step with `wanted`. An empty draft marks a record refused early,
  // whose error is already in `out`; later loops skip it and so leave that error alone.
  std::vector<RecordResult<json::Value>> out;
  std::vector<std::optional<CreateDraft>> drafts;
  out.reserve(wanted.size());
  drafts.reserve(wanted.size());
  bool any = false;
  RefIds known;
  for (const NewRecord& w : wanted) {
    auto d = draft_create(root, pid, spec, w.title, w.body, w.fields, &known);
    if (d) {
      d->derived = w.derived;
      drafts.emplace_back(std::move(*d));
      // A placeholder success that keeps the indexes in step; the locked write replaces it with
      // the record or its refusal.
      out.emplace_back(json::Value());
      any = true;
    } else {
      drafts.emplace_back();
      out.emplace_back(std::unexpected(std::move(d.error())));
    }
  }
  // With every draft refused there is nothing to derive, lock or save.
  if (!any) return out;
  // What the system derives for the records that passed so far, asked for
  // only now: what it waits on has been waited for beside the checks above.
  if (derive) {
    // The indexes of the drafts that passed, packed so that the parallel loop has no gaps. If the
    // second of three records was refused this is 0, 2, and step 1 of the loop works on record 2.
    std::vector<std::size_t> drafted;
    for (std::size_t i = 0; i < drafts.size(); ++i)
      if (drafts[i]) drafted.push_back(i);
    // Each step touches only its own draft, so the drafts need no lock, but `derive` itself may be
    // called from several threads at once and must allow that. Up to 63 drafts run on one thread;
    // from 64 on the default number is used.
    parallel::for_each_index(
        drafted.size(),
        [&](std::size_t k) {
          CreateDraft& d = *drafts[drafted[k]];
          // `derive` is given the index into `wanted`, not the position in the packed list. A
          // value that came with the NewRecord wins over a derived one of the same name.
          for (auto& [name, value] : derive(drafted[k]))
            if (!d.derived.contains(name)) d.derived.push_back(name, std::move(value));
        },
        drafted.size() < 64 ? 1 : parallel::default_threads());
  }
  // One load and one save of the collection; a record its checks refuse is
  // its own error and the others are written.
  std::size_t added = 0;
  auto saved = write_records<bool>(root, pid, spec, [&](DeclaredDoc& doc, bool from_store) -> RecordResult<bool> {
    // What the rules index of this document serves the whole batch, and the
    // ids its records hold, against which each new id is checked.
    std::any memo;
    std::unordered_set<std::string> ids;
    ids.reserve(doc.records.size() + drafts.size());
    for (const json::Value& r : doc.records)
      if (const std::string* s = string_member(r, "id")) ids.insert(*s);
    // Added in the order of `wanted`, each against the document as the ones before it left it, so
    // a rule check also sees the records just added.
    for (std::size_t i = 0; i < drafts.size(); ++i) {
      if (!drafts[i]) continue;
      // A refusal is kept as this record's own result and the loop goes on; the document then
      // simply lacks that record.
      out[i] = add_created(root, pid, spec, *drafts[i], doc, from_store, &memo, &ids);
      if (out[i]) ++added;
    }
    // Returning an error keeps an unchanged document from being saved. The text does not reach a
    // caller: every drafted record already holds its own error, and the loop after the failed
    // write only overwrites successes.
    if (added == 0) return std::unexpected(bad_request("nothing to create"));
    return true;
  });
  if (!saved) {
    // Nothing was saved: a failure of the write itself (the lock, the load,
    // the save) is the answer of every record not refused on its own.
    for (std::size_t i = 0; i < drafts.size(); ++i)
      if (drafts[i] && out[i]) out[i] = std::unexpected(saved.error());
    return out;
  }
  // Each record its own "record_create" entry, all in one append.
  std::vector<changelog::Entry> entries;
  for (std::size_t i = 0; i < drafts.size(); ++i)
    if (drafts[i] && out[i])
      entries.push_back({"record_create", details(spec, *string_member(*out[i], "id"), drafts[i]->written)});
  // The records are already saved at this point. If the append fails, each of them answers with
  // the journal's error, and neither hooks nor views are run.
  if (auto logged = collections::doc_store::journal_many(root, pid, entries); !logged) {
    for (std::size_t i = 0; i < drafts.size(); ++i)
      if (drafts[i] && out[i]) out[i] = std::unexpected(logged.error());
    return out;
  }
  // The views' body formats from one look at the record folder.
  json::Array views;
  // Remembers which record each view belongs to, since refused records and failed hooks leave
  // gaps. With results at 0 and 2, `viewed` is 0, 2 and the second view goes back to index 2.
  std::vector<std::size_t> viewed;
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    if (!drafts[i] || !out[i]) continue;
    out[i] = view_created(root, pid, spec, *out[i]);
    if (!out[i]) continue;
    views.push_back(std::move(*out[i]));
    viewed.push_back(i);
  }
  collections::mark_mdx_bodies(root, pid, spec.id, views);
  // Relies on mark_mdx_bodies leaving the views in the same number and order.
  for (std::size_t k = 0; k < viewed.size(); ++k) out[viewed[k]] = std::move(views[k]);
  return out;
}

// Changes the title, the fields or both of one record. The shape of the request is checked before
// the lock; everything that depends on the stored record (the conflict guard, hooks, rules and
// values) is checked under it, before the record is touched.
RecordResult<json::Value> patch_record(const fs::path& root, std::string_view pid, const CollectionSpec& spec,
                                       std::string_view rid, const json::Value& request) {
  json::Object fields;
  if (const json::Value* f = request.find("fields")) {
    if (!f->is_object()) return std::unexpected(bad_request("fields must be an object, got " + compact(*f)));
    fields = f->as_object();
  }
  if (const json::Value* b = request.find("body"); b && b->is_string())
    if (auto ok = merge_body(spec, b->as_string(), fields); !ok) return std::unexpected(ok.error());
  // The presence of the key counts, not its value, so a null title goes on to the title check and
  // is refused there. A request holding only `baseUpdatedAt` is turned away here.
  const json::Value* title_v = request.find("title");
  if (!title_v && fields.size() == 0)
    return std::unexpected(bad_request(
        "nothing recognisable to change — accepted: title, fields.{" + names_of(spec) +
        "} (body is also taken at the top level when the collection declares a text field called body, and "
        "baseUpdatedAt guards against concurrent edits)"));
  if (auto ok = refuse_unknown_fields(spec, fields); !ok) return std::unexpected(ok.error());
  std::optional<std::string> title;
  if (title_v) {
    const std::string* s = title_v->get_string();
    if (!s || text::trim(*s).empty())
      return std::unexpected(bad_request("title must be a non-empty string, got " + compact(*title_v)));
    title = std::string(text::trim(*s));
  }
  const json::Value* base_v = request.find("baseUpdatedAt");
  const std::string* base = base_v ? base_v->get_string() : nullptr;
  // Declared outside the locked change because the journal needs `written`, and the view needs
  // `warnings`, after the lock is released.
  json::Object written;
  const collections::CollectionRules* rules = collections::collection_rules(spec.id);
  std::vector<std::string> warnings;
  auto changed = write_records<json::Value>(root, pid, spec, [&](DeclaredDoc& doc, bool) -> RecordResult<json::Value> {
    auto it = std::find_if(doc.records.begin(), doc.records.end(), [&](const json::Value& r) { return has_id(r, rid); });
    if (it == doc.records.end()) return std::unexpected(collections::no_record(rid, spec.id));
    const std::string* updated = string_member(*it, "updatedAt");
    // The stamps must match as exact text, and a record without `updatedAt` conflicts with any
    // given base. The error carries the record's present view, so the caller can merge and try
    // again without another read.
    if (base && (!updated || *updated != *base))
      return std::unexpected(collections::conflict(marked(root, pid, spec.id, collections::record_view(spec.id, *it))));
    // A reference into the stored record. It must not be used once `fields` is replaced further
    // down, which is why `next` is copied from it first.
    const json::Object& current = fields_of_declared_records(*it);
    if (const auto& hooks = collections::record_hooks(); hooks.check)
      if (auto refused = hooks.check(spec.id, fields, &current, rid)) return std::unexpected(bad_request(*refused));
    if (rules && rules->check) {
      const std::string* stored_title = string_member(*it, "title");
      // Sending the stored title again is not a change, so the rules are not told of one.
      const bool title_changes = title && (!stored_title || *stored_title != *title);
      if (auto ok = rules->check(collections::RuleWrite{root, pid, doc.records, &*it, title_changes}, fields); !ok)
        return std::unexpected(std::move(ok.error()));
    }
    // Shows the record as it will be: a field in the patch hides the stored one, even when it is
    // null, and the others come from the record. So a `human_unless_set` field filled earlier
    // still allows a gated value now, unless this patch clears it.
    const FieldReader reader = [&](std::string_view name) -> const json::Value* {
      if (const json::Value* v = fields.find(name)) return v;
      return current.find(name);
    };
    // All values are checked into `written` before the record is changed, so a refusal at the
    // third field leaves the first two unapplied. The stored value goes along for checklists,
    // which match their ids against it.
    for (const auto& [k, v] : fields) {
      auto checked = check_value(root, pid, spec, *field_named_declared_records(spec, k), v, current.find(k), reader);
      if (!checked) return std::unexpected(std::move(checked.error()));
      written.push_back(k, std::move(*checked));
    }
    // Starts from the stored fields so that those the patch does not name survive. A cleared field
    // stays in the object as null.
    json::Object next = current;
    for (const auto& [k, v] : written) next.set(k, v);
    // The copy is made only when there is a rule to compare the two states, and it has to come
    // before the record is edited in place.
    json::Value before = rules && rules->warnings ? *it : json::Value();
    json::Object& r = it->as_object();
    r.set("fields", json::Value(std::move(next)));
    if (title) r.set("title", *title);
    r.set("updatedAt", collections::now_rfc3339_micros());
    // Called after the edit, so the rules see the new record in its place among the others, with
    // `before` as the old one. Warnings do not stop the write.
    if (rules && rules->warnings) warnings = rules->warnings(doc.records, *it, before);
    return *it;
  });
  if (!changed) return changed;
  if (auto ok = collections::doc_store::journal(root, pid, "record_patch", details(spec, rid, written)); !ok)
    return std::unexpected(ok.error());
  if (const auto& hooks = collections::record_hooks(); hooks.after)
    if (auto failed = hooks.after(root, pid, spec.id, *changed)) return std::unexpected(store_error(*failed));
  json::Value view = marked(root, pid, spec.id, collections::record_view(spec.id, *changed));
  // Added to the answer only; the record was saved without them.
  if (!warnings.empty() && view.is_object()) {
    json::Array list;
    for (auto& w : warnings) list.emplace_back(std::move(w));
    view.as_object().set("warnings", json::Value(std::move(list)));
  }
  return view;
}

RecordResult<void> delete_record(const fs::path& root, std::string_view pid, const CollectionSpec& spec,
                                 std::string_view rid) {
  auto gone = write_records<bool>(root, pid, spec, [&](DeclaredDoc& doc, bool from_store) -> RecordResult<bool> {
    auto it = std::find_if(doc.records.begin(), doc.records.end(), [&](const json::Value& r) { return has_id(r, rid); });
    if (it == doc.records.end()) return std::unexpected(collections::no_record(rid, spec.id));
    doc.records.erase(it);
    // Outside a folder store the deleted id is remembered once, and add_created then skips it when
    // it picks new ids. The test for an existing entry keeps the list free of repeats.
    if (!from_store && std::none_of(doc.tombstones.begin(), doc.tombstones.end(), [&](const json::Value& t) {
          return t.is_string() && t.as_string() == rid;
        }))
      doc.tombstones.emplace_back(std::string(rid));
    return true;
  });
  if (!gone) return std::unexpected(std::move(gone.error()));
  // Uses the plain change details, since a delete writes no status and so has no decision to
  // record.
  return collections::doc_store::journal(root, pid, "record_delete", collections::change_details(spec.id, rid));
}

// Puts a record at position `to`, counted from 0, and returns the ids in their new order. Only
// manually ordered collections allow it, which is tested before the lock is taken. `updatedAt` is
// not changed here, so a move alone does not set off a patch's conflict guard.
RecordResult<std::vector<std::string>> move_record(const fs::path& root, std::string_view pid,
                                                   const CollectionSpec& spec, std::string_view rid, std::uint64_t to) {
  if (spec.order != project::CollectionOrder::Manual)
    return std::unexpected(bad_request("collection '" + spec.id +
                                       "' is ordered by creation — there is no position to move to; declare `order: "
                                       "\"manual\"` on the collection to reorder it"));
  auto order = write_records<std::vector<std::string>>(
      root, pid, spec, [&](DeclaredDoc& doc, bool) -> RecordResult<std::vector<std::string>> {
        auto it =
            std::find_if(doc.records.begin(), doc.records.end(), [&](const json::Value& r) { return has_id(r, rid); });
        if (it == doc.records.end()) return std::unexpected(collections::no_record(rid, spec.id));
        // The record is moved out before its slot is erased, because erase invalidates the
        // iterator.
        json::Value moving = std::move(*it);
        doc.records.erase(it);
        // The position counts in the list without the moved record, and too large a value means
        // the end. Moving a in [a, b, c] to 1 gives [b, a, c]; to 9 is cut to 2 and gives [b, c,
        // a]. The minimum is taken in 64 bits so that the cast cannot cut off a large value first.
        const std::size_t at = static_cast<std::size_t>(std::min<std::uint64_t>(to, doc.records.size()));
        doc.records.insert(doc.records.begin() + static_cast<std::ptrdiff_t>(at), std::move(moving));
        std::vector<std::string> ids;
        for (const auto& r : doc.records)
          if (const std::string* s = string_member(r, "id")) ids.push_back(*s);
        return ids;
      });
  if (!order) return order;
  json::Value d = collections::change_details(spec.id, rid);
  // The changelog gets the position as it was asked for, not as it was cut to the list: a request
  // for 9 in a list of three is logged as 9.
  d.as_object().push_back("to", json::Value(static_cast<unsigned long long>(to)));
  if (auto ok = collections::doc_store::journal(root, pid, "record_move", d); !ok) return std::unexpected(ok.error());
  return order;
}

}  // namespace rez::records

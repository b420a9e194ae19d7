// The feature collection's declaration and its ladder of kinds.
#include "project/collections/feature_spec.hpp"

#include <algorithm>

#include "base/fault/fault.hpp"
#include "base/json/record.hpp"
#include "v2/project_records/records.hpp"

namespace rez::features {

namespace {

// Takes `auto` because the word arrays of the header differ in length and so in type; each only
// has to yield items that convert to a string_view.
json::Array words_spec(auto const& list) {
  json::Array out;
  for (std::string_view w : list) out.emplace_back(w);
  return out;
}

// Gives an object that holds just these two keys, so callers append `values`, `default` or `ref`
// after them and the key order stays fixed.
json::Value field_spec(std::string_view name, std::string_view type) {
  return json::Value(json::Object{{"name", name}, {"type", type}});
}

}  // namespace

bool is_kind(std::string_view text) { return std::find(KINDS.begin(), KINDS.end(), text) != KINDS.end(); }

bool is_place(std::string_view kind) {
  return std::find(PLACE_KINDS.begin(), PLACE_KINDS.end(), kind) != PLACE_KINDS.end();
}

// An empty list means the kind has no parent kind at all. Page, section, block and area list
// themselves and so can nest. Since an unknown word also gets a filled list, a caller that must
// refuse one has to ask is_kind first.
std::vector<std::string_view> allowed_parents(std::string_view kind) {
  if (kind == "application" || kind == "product") return {};
  if (kind == "surface") return {"application"};
  if (kind == "page") return {"application", "surface", "page", "section"};
  if (kind == "tab") return {"page"};
  if (kind == "section") return {"page", "tab", "application", "section"};
  if (kind == "block") return {"section", "block"};
  if (kind == "element") return {"block", "section"};
  if (kind == "area") return {"product", "area"};
  if (kind == "capability") return {"feature"};
  // Reached by "feature" and by any word not named above, so a kind added to KINDS without its own
  // branch silently gets this list.
  return {"product", "area", "application", "page", "tab", "section"};
}

// Looks only at the first character and only for a lower-case vowel: "element" gives "an element",
// "page" gives "a page", and an empty text gives "a " alone.
std::string with_article(std::string_view text) {
  const bool vowel = !text.empty() && std::string_view("aeiou").find(text.front()) != std::string_view::npos;
  return std::string(vowel ? "an " : "a ") + std::string(text);
}

// The order of the push_back calls is the order of the declared fields. canonical_spec parses this
// value and asserts on failure, so a field type or key the parser refuses stops the program there.
json::Value spec_json() {
  json::Array fields;
  {
    json::Value kind = field_spec("kind", "enum");
    kind.as_object().push_back("values", json::Value(words_spec(KINDS)));
    kind.as_object().push_back("default", "feature");
    kind.as_object().push_back("required", true);
    fields.push_back(std::move(kind));
  }
  {
    json::Value parent = field_spec("parent", "ref");
    // The parent refers to the same collection, which is what makes the records a tree.
    parent.as_object().push_back("ref", "features");
    fields.push_back(std::move(parent));
  }
  fields.push_back(field_spec("summary", "markdown"));
  {
    json::Value status = field_spec("status", "enum");
    status.as_object().push_back("values", json::Value(words_spec(STATUSES)));
    status.as_object().push_back("default", "planned");
    fields.push_back(std::move(status));
  }
  fields.push_back(field_spec("route", "string"));
  fields.push_back(field_spec("parts", "json"));
  fields.push_back(field_spec("tasks", "list"));
  fields.push_back(field_spec("prd", "list"));
  fields.push_back(field_spec("commits", "list"));
  fields.push_back(field_spec("realizes", "list"));
  fields.push_back(field_spec("owners", "json"));
  {
    json::Value source = field_spec("source", "enum");
    source.as_object().push_back("values", json::Value(words_spec(SOURCES)));
    fields.push_back(std::move(source));
  }
  {
    json::Value locked = field_spec("locked", "bool");
    locked.as_object().push_back("default", false);
    fields.push_back(std::move(locked));
  }
  fields.push_back(field_spec("key", "string"));
  fields.push_back(field_spec("confidence", "number"));
  fields.push_back(field_spec("via", "json"));
  fields.push_back(field_spec("meta", "json"));
  fields.push_back(field_spec("navigatesTo", "list"));
  // `status`, `groupBy` and `badge` name fields declared above, so renaming one of those fields
  // means changing it here too.
  return json::Value(json::Object{
      {"id", "features"},
      {"label", "Features"},
      {"item", "feature"},
      {"fields", json::Value(std::move(fields))},
      {"status", "status"},
      {"order", "manual"},
      {"hints", json::Value(json::Object{{"presentation", "list"}, {"groupBy", "kind"}, {"badge", "status"}})},
  });
}

// Parsed once, on the first call, and kept in a static. Each caller gets its own copy and may
// change it without touching the shared one.
project::CollectionSpec canonical_spec() {
  static const project::CollectionSpec spec = [] {
    auto parsed = json::from_value<project::CollectionSpec>(spec_json());
    REZ_ASSERT(parsed, "the canonical feature spec parses");
    return std::move(*parsed);
  }();
  return spec;
}

// Only adds: a field's type, its defaults and its extra enum values stay as the project declared
// them. A second run finds everything present and changes nothing.
void ensure_preset_collection(std::vector<project::CollectionSpec>& specs, std::optional<std::string_view> type_id) {
  auto it = std::find_if(specs.begin(), specs.end(), [](const project::CollectionSpec& c) { return c.id == "features"; });
  if (it == specs.end()) {
    if (type_id && *type_id == "coding") specs.push_back(canonical_spec());
    return;
  }
  const project::CollectionSpec canon = canonical_spec();
  for (const project::FieldSpec& want : canon.fields) {
    // Fields are matched by name alone. The push_back below may move the vector's storage, so
    // `have` is looked up afresh for each wanted field.
    auto have = std::find_if(it->fields.begin(), it->fields.end(),
                             [&](const project::FieldSpec& f) { return f.name == want.name; });
    if (have == it->fields.end()) {
      it->fields.push_back(want);
      continue;
    }
    // A project that declared the name with another type keeps it; values are merged only where
    // both sides are enums.
    if (have->type != project::FieldType::Enum || want.type != project::FieldType::Enum) continue;
    // An enum without a value list gets an empty one first, as the loop below dereferences it.
    // Missing words go after the project's own: "done, paused" for status becomes "done, paused,
    // planned, building, retired".
    if (!have->values) have->values.emplace();
    for (const std::string& v : want.values.value_or(std::vector<std::string>{}))
      if (std::find(have->values->begin(), have->values->end(), v) == have->values->end()) have->values->push_back(v);
  }
  // The loop above has made sure that a field of this name exists; a status field the project
  // chose itself is kept.
  if (!it->status) it->status = "status";
}

}  // namespace rez::features

/*
 * Holds the declaration of decisions as JSON text and reads it in two stages, each done once on
 * first use: to a JSON value, and from that to a typed record. A project's own declaration is then
 * completed from the typed record in memory. The upgrade only adds what is missing and never
 * replaces a project's own choice, so running it twice gives the same result as running it once.
 */
#include "project/collections/adr_spec.hpp"

#include <algorithm>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"

namespace rez::decisions {

namespace {

// The order of the fields matters, since missing ones are appended to a project's declaration in
// this order.
constexpr std::string_view kCanonical = R"({"id":"adr","label":"Decisions","item":"decision","fields":[
{"name":"question","type":"string"},
{"name":"context","type":"markdown"},
{"name":"options","type":"json"},
{"name":"decision","type":"markdown"},
{"name":"consequences","type":"markdown"},
{"name":"decidedBy","type":"string"},
{"name":"decidedAt","type":"date"},
{"name":"decidedVia","type":"string"},
{"name":"status","type":"enum","values":["proposed","accepted","superseded","rejected","deprecated"],"default":"proposed"},
{"name":"revisit","type":"date"},
{"name":"supersedes","type":"ref","ref":"adr"},
{"name":"supersededBy","type":"ref","ref":"adr"},
{"name":"links","type":"json"}],
"status":"status","order":"manual","hints":{"presentation":"list"},"bodyFields":["context","decision","consequences"]})";

const project::CollectionSpec& canonical_record() {
  static const project::CollectionSpec spec = [] {
    auto read = json::from_value<project::CollectionSpec>(canonical_spec());
    // The text is a constant, so a failure here means a broken edit of it and is thrown instead of
    // being returned to callers.
    if (!read) throw std::logic_error("the canonical decision spec parses");
    return std::move(*read);
  }();
  return spec;
}

}  // namespace

const json::Value& canonical_spec() {
  static const json::Value v = [] {
    auto parsed = json::parse(kCanonical);
    if (!parsed) throw std::logic_error("the canonical decision spec parses");
    return std::move(*parsed);
  }();
  return v;
}

void upgrade_adr_spec(project::CollectionSpec& spec) {
  if (spec.id != "adr") return;
  for (const auto& canon : canonical_record().fields) {
    auto it = std::find_if(spec.fields.begin(), spec.fields.end(),
                           [&](const project::FieldSpec& f) { return f.name == canon.name; });
    if (it == spec.fields.end()) {
      // Appending can move the vector's storage and leave the iterator dangling, so the loop goes
      // straight on to the next field.
      spec.fields.push_back(canon);
      continue;
    }
    // A field the project already has is kept as it is, except an enum status; a status declared
    // with another type is left alone as well.
    if (it->name != "status" || it->type != project::FieldType::Enum) continue;
    if (!it->values) it->values.emplace();
    // Missing values go at the end, so a project's own order and extras survive: proposed, done
    // becomes proposed, done, accepted, superseded, rejected, deprecated.
    for (const auto& v : *canon.values)
      if (std::find(it->values->begin(), it->values->end(), v) == it->values->end()) it->values->push_back(v);
    // Applies only where the project itself reserved "accepted" for people and named no field that
    // lifts the gate.
    if (it->human_only && std::find(it->human_only->begin(), it->human_only->end(), "accepted") != it->human_only->end() &&
        !it->human_unless_set)
      it->human_unless_set = "decidedBy";
  }
  if (!spec.status) spec.status = "status";
  // An empty list counts as missing and is filled with context, decision and consequences.
  if (spec.body_fields.empty()) spec.body_fields = canonical_record().body_fields;
}

}  // namespace rez::decisions

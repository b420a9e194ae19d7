/*
 * Maps the registry's JSON onto C++ records and answers questions about its vocabulary. Each
 * json_record() lists one type's keys; parse reads a text through the Registry record, which
 * reaches the nested types through its fields, and get() runs parse once over the built-in text
 * and keeps the result. The free lookups and the check functions go through get(), so they share
 * that one read-only object, and the pointers the lookups return point into it. The check
 * functions answer nullopt for an accepted input and a finished sentence for a refusal.
 */
#include "zid/registry/registry.hpp"

#include <algorithm>

#include "base/fault/fault.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"

namespace rez::registry {

// Without extern, a const pointer at namespace scope would be local to this file. The text has to
// be NUL-terminated, since parse receives it as a string_view built from a bare pointer.
extern const char* const kBuiltinRegistry;

namespace {
bool registry_holds(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}
// Compares the member that key points to, so one helper serves both ids and actor prefixes. The
// result points into list itself: it is valid only until that vector is changed or destroyed, and
// it is null when no entry matches.
template <class T, class Key>
const T* registry_first(const std::vector<T>& list, std::string_view id, Key key) {
  for (const T& e : list)
    if (e.*key == id) return &e;
  return nullptr;
}
}  // namespace

const json::Record<Family>& Family::json_record() {
  static const auto r = json::record<Family>("Family", json::field("id", &Family::id),
                                             json::field("label", &Family::label).defaulted(),
                                             json::field("color", &Family::color).defaulted());
  return r;
}

const json::Record<Kind>& Kind::json_record() {
  // A field with neither defaulted() nor defaults_to() must be present, here id and family. The
  // order of the fields matters too: a kind may be written as an array, and ["task","Task","spec"]
  // fills id, label and family by position.
  static const auto r = json::record<Kind>(
      "Kind", json::field("id", &Kind::id), json::field("label", &Kind::label).defaulted(),
      json::field("family", &Kind::family), json::field("icon", &Kind::icon).defaults_to("circle"),
      json::field("statuses", &Kind::statuses).defaulted());
  return r;
}

const json::Record<Rel>& Rel::json_record() {
  // An absent from or to reads as an empty list, and an empty list is not written, so a relation
  // without limits survives a round trip.
  static const auto r = json::record<Rel>(
      "Rel", json::field("id", &Rel::id), json::field("label", &Rel::label).defaulted(),
      json::field("directed", &Rel::directed).defaults_to(true),
      json::field("expand", &Rel::expand).defaults_to(1.0f),
      json::field("from", &Rel::from).defaulted().skip_if_empty(),
      json::field("to", &Rel::to).defaulted().skip_if_empty());
  return r;
}

const json::Record<Lens>& Lens::json_record() {
  static const auto r = json::record<Lens>("Lens", json::field("id", &Lens::id),
                                           json::field("label", &Lens::label).defaulted(),
                                           json::field("kinds", &Lens::kinds).defaulted(),
                                           json::field("rels", &Lens::rels).defaulted());
  return r;
}

const json::Record<EdgePropDef>& EdgePropDef::json_record() {
  static const auto r = json::record<EdgePropDef>(
      "EdgePropDef", json::field("id", &EdgePropDef::id), json::field("label", &EdgePropDef::label).defaulted(),
      json::field("values", &EdgePropDef::values), json::field("rels", &EdgePropDef::rels).defaulted());
  return r;
}

const json::Record<ActorDef>& ActorDef::json_record() {
  static const auto r = json::record<ActorDef>(
      "ActorDef", json::field("prefix", &ActorDef::prefix), json::field("label", &ActorDef::label).defaulted(),
      json::field("confidence", &ActorDef::confidence), json::field("lockable", &ActorDef::lockable).defaulted(),
      json::field("mayRemove", &ActorDef::may_remove).defaulted());
  return r;
}

const json::Record<LocatorDef>& LocatorDef::json_record() {
  static const auto r = json::record<LocatorDef>(
      "LocatorDef", json::field("id", &LocatorDef::id), json::field("label", &LocatorDef::label).defaulted(),
      json::field("fields", &LocatorDef::fields), json::field("required", &LocatorDef::required));
  return r;
}

const json::Record<ProvenanceDef>& ProvenanceDef::json_record() {
  static const auto r =
      json::record<ProvenanceDef>("ProvenanceDef", json::field("actors", &ProvenanceDef::actors).defaulted(),
                                  json::field("locators", &ProvenanceDef::locators).defaulted());
  return r;
}

const json::Record<StatusVocab>& StatusVocab::json_record() {
  static const auto r = json::record<StatusVocab>("StatusVocab",
                                                  json::field("pending", &StatusVocab::pending).defaulted(),
                                                  json::field("done", &StatusVocab::done).defaulted(),
                                                  json::field("closed", &StatusVocab::closed).defaulted());
  return r;
}

const json::Record<Registry>& Registry::json_record() {
  // edgeProps and provenance may be absent, but status must be there, if only as an empty object,
  // which gives three empty groups.
  static const auto r = json::record<Registry>(
      "Registry", json::field("version", &Registry::version), json::field("families", &Registry::families),
      json::field("kinds", &Registry::kinds), json::field("rels", &Registry::rels),
      json::field("lenses", &Registry::lenses), json::field("edgeProps", &Registry::edge_props).defaulted(),
      json::field("provenance", &Registry::provenance).defaulted(), json::field("status", &Registry::status));
  return r;
}

bool StatusVocab::is_pending(std::string_view s) const { return registry_holds(pending, s); }
bool StatusVocab::is_done(std::string_view s) const { return registry_holds(done, s); }
bool StatusVocab::is_closed(std::string_view s) const { return registry_holds(closed, s); }

const Kind* Registry::kind(std::string_view id) const { return registry_first(kinds, id, &Kind::id); }
const Rel* Registry::rel(std::string_view id) const { return registry_first(rels, id, &Rel::id); }
const Lens* Registry::lens(std::string_view id) const { return registry_first(lenses, id, &Lens::id); }
const ActorDef* Registry::actor(std::string_view prefix) const {
  return registry_first(provenance.actors, prefix, &ActorDef::prefix);
}
const LocatorDef* Registry::locator(std::string_view id) const {
  return registry_first(provenance.locators, id, &LocatorDef::id);
}

Result<Registry, json::ReadError> parse(std::string_view text) { return json::read<Registry>(text); }

const Registry& get() {
  // The lambda keeps parsing, checking and moving inside the one-time initialisation, so no caller
  // sees a half-built registry.
  static const Registry r = [] {
    auto parsed = parse(kBuiltinRegistry);
    // A fault of the build, never of input: nothing sound can run without it.
    REZ_ASSERT(parsed, ("kg-registry.json failed to parse: " + parsed.error().text()).c_str());
    return std::move(*parsed);
  }();
  return r;
}

const Kind* kind(std::string_view id) { return get().kind(id); }
const Rel* rel(std::string_view id) { return get().rel(id); }
const Lens* lens(std::string_view id) { return get().lens(id); }
const ActorDef* actor(std::string_view prefix) { return get().actor(prefix); }
const LocatorDef* locator(std::string_view id) { return get().locator(id); }

std::optional<std::string> check_rel_ends(std::string_view rel_id, std::string_view from_kind,
                                          std::string_view to_kind) {
  const Rel* r = rel(rel_id);
  if (!r) return "unknown relation '" + std::string(rel_id) + "'";
  // An empty list sets no limit, so emptiness is tested before membership, which would otherwise
  // refuse every kind. The kind itself is not looked up: for 'committed', which limits only its
  // end, a start kind of 'anything' passes. When both ends are wrong, the start is the one
  // reported.
  if (!r->from.empty() && !registry_holds(r->from, from_kind))
    return "'" + r->id + "' cannot start from a " + std::string(from_kind) + " (it starts from: " +
           text::join(r->from) + ")";
  if (!r->to.empty() && !registry_holds(r->to, to_kind))
    return "'" + r->id + "' cannot end at a " + std::string(to_kind) + " (it ends at: " + text::join(r->to) + ")";
  return std::nullopt;
}

std::optional<std::string> check_edge_props(std::string_view rel_id, const json::Value& props) {
  const json::Object* o = props.get_object();
  if (!o) return std::nullopt;
  for (const EdgePropDef& d : get().edge_props) {
    if (!d.rels.empty() && !registry_holds(d.rels, rel_id)) continue;
    const json::Value* v = o->find(d.id);
    // A definition limits the value of a property but does not demand that the edge carries it.
    if (!v) continue;
    const std::string* s = v->get_string();
    // A value that is not a string goes on to the refusal as well. json::write quotes strings, so
    // "UI" appears in quotes and the number 1 bare.
    if (s && registry_holds(d.values, *s)) continue;
    return "the edge property '" + d.id + "' is one of " + text::join(d.values) + ", not " + json::write(*v);
  }
  return std::nullopt;
}

std::optional<std::string> check_kind_status(std::string_view kind_id, std::string_view status) {
  const Kind* k = kind(kind_id);
  if (!k || k->statuses.empty() || registry_holds(k->statuses, status)) return std::nullopt;
  return "a " + k->id + " is " + text::join(k->statuses) + ", not '" + std::string(status) + "'";
}

std::optional<StatusGroup> status_group(std::optional<std::string_view> status) {
  if (!status) return std::nullopt;
  // Only the incoming word is lower-cased, so a vocabulary word containing capitals would not
  // match. 'In-Progress' becomes 'in-progress' and is found in pending.
  const std::string s = text::to_lower(*status);
  const StatusVocab& v = get().status;
  // The order decides for a word listed in more than one group: done wins over pending, and
  // pending over closed.
  if (v.is_done(s)) return StatusGroup::Done;
  if (v.is_pending(s)) return StatusGroup::Pending;
  if (v.is_closed(s)) return StatusGroup::Closed;
  return std::nullopt;
}

json::Value to_json(const Registry& r) { return json::to_value(r); }

}  // namespace rez::registry

REZ_JSON_RECORD(rez::registry::Registry);

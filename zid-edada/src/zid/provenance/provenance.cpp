/*
 * Reads actor texts and locators by the registry's rules. The registry decides whether a text has
 * a prefix at all: parse_actor looks up the part before the first colon, and normalize_actor joins
 * the resulting pair again. check_locator lets locator_shape pick a shape, then holds the object's
 * members against that shape's field list.
 */
#include "zid/provenance/provenance.hpp"

#include <algorithm>

#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "zid/registry/registry.hpp"

namespace rez::provenance {

Result<Actor> parse_actor(std::string_view text) {
  const std::string_view t = text::trim(text);
  if (t.empty()) return fail(std::string("an actor cannot be empty"));
  const auto colon = t.find(':');
  // The first colon decides alone: 'doc:agent:x' is looked up as 'doc', which is no actor, so the
  // whole text becomes the scanner's name.
  if (colon == std::string_view::npos || !registry::actor(t.substr(0, colon)))
    return Actor{"scan", std::string(t)};
  if (colon + 1 == t.size()) return fail("the actor '" + std::string(t) + "' has no name after the prefix");
  return Actor{std::string(t.substr(0, colon)), std::string(t.substr(colon + 1))};
}

std::string normalize_actor(std::string_view text) {
  auto a = parse_actor(text);
  if (!a) return std::string(text);
  return a->prefix + ":" + a->name;
}

double actor_confidence(std::string_view prefix) {
  const registry::ActorDef* a = registry::actor(prefix);
  return a ? a->confidence : 1.0;
}

std::string_view strip_scan_prefix(std::string_view text) {
  return text.starts_with("scan:") ? text.substr(5) : text;
}

std::optional<std::string> locator_shape(const json::Value& locator) {
  const json::Object* o = locator.get_object();
  if (!o || o->empty()) return std::nullopt;
  // Registry order matters, since the first shape that fits wins. An object with both 'path' and
  // 'url' is taken as a file, and check_locator then refuses 'url'.
  for (const registry::LocatorDef& l : registry::get().provenance.locators) {
    const bool fits = std::all_of(l.required.begin(), l.required.end(), [&](const std::string& k) {
      const json::Value* v = o->find(k);
      return v && !v->is_null();
    });
    if (fits) return l.id;
  }
  return std::nullopt;
}

std::optional<std::string> check_locator(const json::Value& locator) {
  if (locator.is_null()) return std::nullopt;
  const json::Object* o = locator.get_object();
  if (!o) return "a locator is an object";
  if (o->empty()) return std::nullopt;
  const auto shape = locator_shape(locator);
  if (!shape)
    return "the locator " + json::write(locator) + " fits no known shape (file, record, commit, url, session, ref, person)";
  const registry::LocatorDef* def = registry::locator(*shape);
  for (const auto& [k, _] : *o)
    if (std::find(def->fields.begin(), def->fields.end(), k) == def->fields.end())
      return "the " + *shape + " locator has no field '" + k + "'";
  return std::nullopt;
}

}  // namespace rez::provenance

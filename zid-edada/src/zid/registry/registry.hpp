#pragma once
// The graph registry: the one vocabulary of the knowledge graph, built into
// the program as kg-registry.json and read once per process on first use.
// Ids compare byte for byte; lookups answer the first entry in document
// order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::registry {

struct Family {
  std::string id, label, color;
  static const json::Record<Family>& json_record();
};

struct Kind {
  std::string id, label, family, icon = "circle";
  std::vector<std::string> statuses;  // empty: any status
  static const json::Record<Kind>& json_record();
};

struct Rel {
  std::string id, label;
  bool directed = true;
  float expand = 1.0f;
  std::vector<std::string> from, to;  // empty: any kind
  static const json::Record<Rel>& json_record();
};

struct Lens {
  std::string id, label;
  std::vector<std::string> kinds, rels;  // empty: no restriction
  static const json::Record<Lens>& json_record();
};

struct EdgePropDef {
  std::string id, label;
  std::vector<std::string> values, rels;  // rels empty: every relation
  static const json::Record<EdgePropDef>& json_record();
};

struct ActorDef {
  std::string prefix, label;
  double confidence = 1.0;
  bool lockable = false, may_remove = false;
  static const json::Record<ActorDef>& json_record();
};

struct LocatorDef {
  std::string id, label;
  std::vector<std::string> fields, required;
  static const json::Record<LocatorDef>& json_record();
};

struct ProvenanceDef {
  std::vector<ActorDef> actors;
  std::vector<LocatorDef> locators;
  static const json::Record<ProvenanceDef>& json_record();
};

struct StatusVocab {
  std::vector<std::string> pending, done, closed;
  // Exact membership of the word in one group.
  bool is_pending(std::string_view s) const;
  bool is_done(std::string_view s) const;
  bool is_closed(std::string_view s) const;
  static const json::Record<StatusVocab>& json_record();
};

enum class StatusGroup { Pending, Done, Closed };

struct Registry {
  std::uint32_t version = 0;
  std::vector<Family> families;
  std::vector<Kind> kinds;
  std::vector<Rel> rels;
  std::vector<Lens> lenses;
  std::vector<EdgePropDef> edge_props;
  ProvenanceDef provenance;
  StatusVocab status;

  const Kind* kind(std::string_view id) const;
  const Rel* rel(std::string_view id) const;
  const Lens* lens(std::string_view id) const;
  const ActorDef* actor(std::string_view prefix) const;
  const LocatorDef* locator(std::string_view id) const;
  static const json::Record<Registry>& json_record();
};

// Reads a registry document (the whole text); the reader's sentence with
// its line and column otherwise.
Result<Registry, json::ReadError> parse(std::string_view text);

// The process's registry, parsed from the built-in document on first use;
// a built-in document that does not parse stops the process with
// "kg-registry.json failed to parse: ...".
const Registry& get();

// Lookups in the process's registry.
const Kind* kind(std::string_view id);
const Rel* rel(std::string_view id);
const Lens* lens(std::string_view id);
const ActorDef* actor(std::string_view prefix);
const LocatorDef* locator(std::string_view id);

// Whether a `rel` link may run from a node of from_kind to one of to_kind;
// the refusal's sentence otherwise.
std::optional<std::string> check_rel_ends(std::string_view rel, std::string_view from_kind,
                                          std::string_view to_kind);
// Whether an edge's props satisfy every edge-property definition that
// applies to its relation; the first refusal otherwise. A props value that
// is not an object has no keys.
std::optional<std::string> check_edge_props(std::string_view rel, const json::Value& props);
// Whether a status fits the kind's own status list (an empty list, or an
// unknown kind, sets no limit): "a <kind> is <statuses>, not '<status>'".
std::optional<std::string> check_kind_status(std::string_view kind, std::string_view status);
// The group of a status, after full Unicode lower-casing; none for no
// status and for a word of no group.
std::optional<StatusGroup> status_group(std::optional<std::string_view> status);

// The registry's JSON form: every record's keys in declaration order, a
// relation's `from` and `to` only when not empty.
json::Value to_json(const Registry& r);

}  // namespace rez::registry

/*
 * Keeps the tool-set catalogue as JSON text inside the program and answers which ids it holds.
 * catalogue_ids reads a catalogue text through the two records; parse_builtin_catalogue runs it
 * once over the built-in text and hands out copies. is_known takes its own list from there on its
 * first call, so later lookups parse nothing. sorted_unique works on any list of names and does
 * not consult the catalogue.
 */
#include "governance/toolsets/toolsets.hpp"

#include <algorithm>

#include "base/json/record.hpp"

namespace rez::toolsets {
namespace {

// The catalogue, one JSON document built into the program: each set's id
// and label, "core" first.
constexpr std::string_view kCatalogue = R"json({"$comment":"The tool sets of the system's MCP server, in catalogue order.","sets":[
{"id":"core","label":"Core"},
{"id":"planning","label":"Planning"},
{"id":"planning-plans","label":"Plans"},
{"id":"planning-prd","label":"PRD authoring"},
{"id":"technology","label":"Technology"},
{"id":"design","label":"Design"},
{"id":"build","label":"Build"},
{"id":"process","label":"Process"},
{"id":"git","label":"Git"},
{"id":"review","label":"Code review"},
{"id":"verify","label":"Verify"},
{"id":"browser","label":"Browser"},
{"id":"run","label":"Run"},
{"id":"release","label":"Release"},
{"id":"health","label":"Health"},
{"id":"files","label":"Files"},
{"id":"artifacts","label":"Artifacts"},
{"id":"canvas","label":"Canvas"},
{"id":"db","label":"Database"},
{"id":"voice","label":"Voice"},
{"id":"hardware","label":"Hardware"},
{"id":"automation","label":"Automation"},
{"id":"automations","label":"Automations"},
{"id":"memory","label":"Memory"},
{"id":"handbook","label":"Handbook"},
{"id":"github","label":"GitHub"},
{"id":"asana","label":"Asana"},
{"id":"logs","label":"Logs"},
{"id":"sessions","label":"Sessions"},
{"id":"agent-sessions","label":"Agent session history"},
{"id":"publish","label":"Publish"},
{"id":"layout","label":"Layout"},
{"id":"agents","label":"Agents"},
{"id":"services","label":"Services"},
{"id":"vault","label":"Secrets vault"},
{"id":"cloud","label":"Cloud"},
{"id":"knowledge","label":"Knowledge graph"},
{"id":"knowledge-edit","label":"Knowledge graph, edit"},
{"id":"features","label":"Feature tree"},
{"id":"loop","label":"Task loop"},
{"id":"code-map","label":"Code map"},
{"id":"ai","label":"AI service"},
{"id":"workflow","label":"Workflow"},
{"id":"orchestration","label":"Orchestration"},
{"id":"machines","label":"Machines"},
{"id":"ssh","label":"SSH connections"},
{"id":"history","label":"Project history"},
{"id":"history-edit","label":"Project history, edit"},
{"id":"dodezidov","label":"Agent memory (Dodezidov)"},
{"id":"zuzaro","label":"Agent daemon"},
{"id":"sync","label":"Data sync"}
]})json";

}  // namespace

// `id` is the one field declared, and it is required: an entry with only a label fails the read of
// the whole document.
const json::Record<ToolSetEntry>& ToolSetEntry::json_record() {
  static const auto r = json::record<ToolSetEntry>("ToolSetEntry", json::field("id", &ToolSetEntry::id));
  return r;
}

const json::Record<ToolSetsDoc>& ToolSetsDoc::json_record() {
  static const auto r = json::record<ToolSetsDoc>("ToolSetsDoc", json::field("sets", &ToolSetsDoc::sets));
  return r;
}

std::string_view builtin_catalogue_text() { return kCatalogue; }

std::vector<std::string> catalogue_ids(std::string_view text) {
  auto doc = json::read<ToolSetsDoc>(text);
  // There is no partial result: {"sets":[{"id":"core"},{"label":"x"}]} gives no ids, not "core"
  // alone. A caller cannot tell a failed read from a catalogue without sets.
  if (!doc) return {};
  std::vector<std::string> ids;
  ids.reserve(doc->sets.size());
  // The document is local, so its ids can be moved out; the reference must stay non-const for
  // that.
  for (auto& s : doc->sets) ids.push_back(std::move(s.id));
  return ids;
}

std::vector<std::string> parse_builtin_catalogue() {
  // Returned by value, so a caller may sort or edit its list without disturbing the shared one.
  static const std::vector<std::string> ids = catalogue_ids(kCatalogue);
  return ids;
}

bool is_known(std::string_view id) {
  static const std::vector<std::string> ids = parse_builtin_catalogue();
  // An exact, case-sensitive match by linear search; the ids stand in catalogue order, which is
  // not sorted, so a binary search would miss some.
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::vector<std::string> sorted_unique(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  // std::unique drops only neighbouring repeats, so the sort must come first: {b, a, b} becomes
  // {a, b, b}, then {a, b}.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace rez::toolsets

REZ_JSON_RECORD(rez::toolsets::ToolSetEntry);
REZ_JSON_RECORD(rez::toolsets::ToolSetsDoc);

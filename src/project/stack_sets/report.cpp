/*
 * Works out what a stack needs from this machine and turns the answer into JSON for a report or a
 * list. report_items puts its questions to a StackEnv and gives each item a state, a reason and a
 * fix; the summary, the report object and the list entry are all built from those rows. MachineEnv
 * answers from the skills bank, the services catalogue, PATH and the process-wide probes, which
 * must be set before they are needed. It reads its lists at the first question and keeps them, so
 * a later change shows only in a new MachineEnv. For a stack already applied, report_object also
 * compares version and settings hash to say whether an update is available.
 */
#include "project/stack_sets/report.hpp"

#include <mutex>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/env/env.hpp"
#include "proc/launch/launch.hpp"
#include "project/services/services.hpp"
#include "project/skills/skills.hpp"
#include "project/stack_sets/install.hpp"
#include "project/stack_sets/rows.hpp"

namespace rez::stack_sets {

// The argument only selects the overload and its value is ignored. The table is a function static,
// so it is built once, on first use, and the returned reference stays good.
const json::Words<ItemState>& json_words(ItemState) {
  static const json::Words<ItemState> w{
      {"ready", ItemState::Ready}, {"missing", ItemState::Missing}, {"unavailable", ItemState::Unavailable}};
  return w;
}
const json::Words<FixKind>& json_words(FixKind) {
  static const json::Words<FixKind> w{{"install", FixKind::Install},
                                      {"tool", FixKind::Tool},
                                      {"service", FixKind::Service},
                                      {"none", FixKind::None}};
  return w;
}
const json::Record<Fix>& Fix::json_record() {
  static const auto r = json::record<Fix>("Fix", json::field("kind", &Fix::kind), json::field("text", &Fix::text),
                                          json::field("link", &Fix::link).skip_if_empty());
  return r;
}
namespace {
// skip_if drops the field when this returns true, so a required item is written without the key;
// defaulted() lets such an item be read back.
bool not_optional(const bool& b) { return !b; }
}  // namespace
const json::Record<ReportItem>& ReportItem::json_record() {
  static const auto r = json::record<ReportItem>(
      "ReportItem", json::field("kind", &ReportItem::kind), json::field("id", &ReportItem::id),
      json::field("state", &ReportItem::state), json::field("why", &ReportItem::why),
      json::field("reason", &ReportItem::reason), json::field("fix", &ReportItem::fix),
      json::field("optional", &ReportItem::optional).defaulted().skip_if(&not_optional));
  return r;
}
const json::Record<ItemCounts>& ItemCounts::json_record() {
  static const auto r =
      json::record<ItemCounts>("ItemCounts", json::field("ready", &ItemCounts::ready),
                               json::field("missing", &ItemCounts::missing),
                               json::field("unavailable", &ItemCounts::unavailable));
  return r;
}

}  // namespace rez::stack_sets

REZ_JSON_RECORD(rez::stack_sets::ReportItem);
REZ_JSON_RECORD(rez::stack_sets::ItemCounts);

namespace rez::stack_sets {

namespace {

// Guards g_probes. It is held only while the probes are copied in or out, not while one runs, so a
// probe may itself call machine_probes without a deadlock.
std::mutex g_probes_mutex;
MachineProbes g_probes;


json::Array items_json(const std::vector<ReportItem>& items) {
  json::Array out;
  out.reserve(items.size());
  for (const auto& i : items) out.push_back(json::to_value(i));
  return out;
}

}  // namespace

// Returns a copy, so a caller can go on using its probes while set_machine_probes replaces the
// shared ones.
MachineProbes machine_probes() {
  std::lock_guard lock(g_probes_mutex);
  return g_probes;
}

void set_machine_probes(MachineProbes p) {
  std::lock_guard lock(g_probes_mutex);
  g_probes = std::move(p);
}

// The last branch takes whatever is neither ready nor missing, so the three counts add up to the
// number of items. Optional tools are counted like the rest.
ItemCounts summarise(const std::vector<ReportItem>& items) {
  ItemCounts c;
  for (const auto& i : items) {
    if (i.state == ItemState::Ready) ++c.ready;
    else if (i.state == ItemState::Missing) ++c.missing;
    else ++c.unavailable;
  }
  return c;
}

MachineEnv::MachineEnv(std::filesystem::path root) : root_(std::move(root)) {}

const std::set<std::string, std::less<>>& MachineEnv::bank_skills() {
  if (!bank_) {
    // The set is created before the bank is listed, so a failed listing leaves an empty set that
    // is kept and not retried. Skills of the stack then read as missing.
    bank_.emplace();
    if (auto listed = skills::list(skills::shared_bank(root_)))
      for (const auto& l : *listed) bank_->insert(l.slug);
  }
  return *bank_;
}

std::optional<std::optional<std::string>> MachineEnv::mcp_entry(std::string_view id) {
  if (!mcp_) {
    const auto p = machine_probes();
    // An unset probe must be tested first, since calling an empty std::function throws. The empty
    // list is kept, so a probe set later is not seen by this value.
    mcp_ = p.mcp_servers ? p.mcp_servers(root_) : std::vector<std::pair<std::string, std::optional<std::string>>>{};
  }
  // Returning the inner optional wraps it: a server listed without a program gives a filled outer
  // optional holding an empty one, while an unlisted server gives an empty outer one. Callers must
  // test the outer level first. With duplicate ids the first entry decides.
  for (const auto& [sid, requires_program] : *mcp_)
    if (sid == id) return requires_program;
  return std::nullopt;
}

bool MachineEnv::service_listed(std::string_view id) {
  if (!services_) {
    services_.emplace();
    for (auto& s : services::catalogue()) services_->insert(std::move(s));
  }
  return services_->contains(id);
}

bool MachineEnv::template_carried(std::string_view id) {
  if (!templates_) {
    templates_.emplace();
    const auto p = machine_probes();
    if (p.project_templates)
      for (auto& t : p.project_templates(root_)) templates_->insert(std::move(t));
  }
  return templates_->contains(id);
}

// Nothing is kept here, unlike the lists: the probe is fetched and called for each question, and
// an unset one answers no.
bool MachineEnv::flow_carried(std::string_view stack, std::string_view kind, std::string_view id) {
  const auto p = machine_probes();
  return p.flow_carried && p.flow_carried(stack, kind, id);
}

// PATH is read anew on each call, and an unset PATH is searched as an empty one.
bool MachineEnv::tool_on_path(std::string_view program) {
  return launch::resolve_program(program, env::raw("PATH").value_or("")).has_value();
}

// The link comes from the stack's own tools. A program that only an MCP server or a service needs,
// and that the stack does not list as a tool, gets the text without a link.
Fix tool_fix(const StackSet& stack, std::string_view program) {
  Fix f{FixKind::Tool, "Install " + std::string(program) + " and make sure it is on your PATH.", std::nullopt};
  for (const auto& t : stack.tools)
    if (t.id == program) {
      f.link = t.link;
      break;
    }
  return f;
}

// Rows follow the order of the loops below, and the stack's own order within each. A row starts as
// ready and is downgraded only when a check fails: missing means the machine does not have or list
// the item, unavailable means a program it needs is not on PATH.
std::vector<ReportItem> report_items(const StackSet& stack, StackEnv& env, const CarriedCheck& carried) {
  std::vector<ReportItem> out;
  // The reference points into the vector and is invalid after the next add, which may reallocate.
  // Each loop therefore finishes with its row before adding another.
  auto add = [&](std::string kind, const std::string& id, const std::string& why) -> ReportItem& {
    out.push_back(ReportItem{std::move(kind), id, ItemState::Ready, why, "", Fix{}, false});
    return out.back();
  };
  auto set = [](ReportItem& i, ItemState state, std::string reason, Fix fix = {}) {
    i.state = state;
    i.reason = std::move(reason);
    i.fix = std::move(fix);
  };
  // The first program not on PATH makes the item unavailable.
  auto needs = [&](ReportItem& i, const std::vector<std::string>& programs) {
    // Only one program is named per row. If two are absent, the reason names the first, and the
    // second shows up in a report made after the first is installed.
    for (const auto& p : programs)
      if (!env.tool_on_path(p)) {
        set(i, ItemState::Unavailable, p + " is not on PATH", tool_fix(stack, p));
        return;
      }
  };
  for (const auto& s : stack.skills) {
    auto& i = add("skill", s.id, s.why);
    if (env.bank_skills().contains(s.id)) continue;
    // The install fix is offered only for a skill this build carries; otherwise the fix keeps its
    // default kind, none.
    if (carried(s.id))
      set(i, ItemState::Missing, "not in the skills bank of this machine",
          Fix{FixKind::Install, "Rez installs it into the bank.", std::nullopt});
    else
      set(i, ItemState::Missing, "this build of Rez does not carry the skill yet");
  }
  for (const auto& m : stack.mcp) {
    auto& i = add("mcp", m.id, m.why);
    auto entry = env.mcp_entry(m.id);
    if (!entry) {
      set(i, ItemState::Missing, "not in this machine's MCP catalogue");
      continue;
    }
    // The program from the catalogue entry goes ahead of the stack's own needs, so it is the one
    // named when several are absent. The check above guarantees that entry is filled before it is
    // dereferenced.
    std::vector<std::string> programs;
    if (*entry) programs.push_back(**entry);
    programs.insert(programs.end(), m.needs.begin(), m.needs.end());
    needs(i, programs);
  }
  for (const auto& v : stack.services) {
    auto& i = add("service", v.id, v.why);
    if (!env.service_listed(v.id)) {
      set(i, ItemState::Missing, "not in this machine's services catalogue");
      continue;
    }
    needs(i, v.needs);
  }
  for (const auto& t : stack.project_templates.items) {
    auto& i = add("template", t.id, t.why);
    if (!env.template_carried(t.id)) set(i, ItemState::Missing, "this build of Rez does not carry the project template yet");
  }
  for (const auto& f : stack.flows) {
    auto& i = add("flow", f.id, f.why);
    if (!env.flow_carried(stack.id, f.kind, f.id)) set(i, ItemState::Missing, "this build of Rez does not carry the flow yet");
  }
  for (const auto& t : stack.tools) {
    auto& i = add("tool", t.id, t.why);
    // The mark only travels with the row: an optional tool that is absent is still unavailable.
    i.optional = t.optional;
    if (!env.tool_on_path(t.id)) set(i, ItemState::Unavailable, t.id + " is not on PATH", tool_fix(stack, t.id));
  }
  return out;
}

// Hashes just three parts of the template overrides, so changes elsewhere in them do not count as
// changed settings. A part that is absent becomes null, which keeps the shape of the document
// constant. report_object compares the result with stored hashes, so renaming or reordering these
// keys would make unchanged settings look changed.
std::string settings_fingerprint(const StackSet& stack) {
  const json::Object o = template_overrides(stack);
  auto member = [&](std::string_view key) -> json::Value {
    const json::Value* v = o.find(key);
    return v ? *v : json::Value();
  };
  json::Value services_config;
  if (const json::Value* s = o.find("services"); s && s->is_object())
    if (const json::Value* c = s->find("config")) services_config = *c;
  const json::Object doc{{"newProject", member("newProject")},
                         {"servicesConfig", std::move(services_config)},
                         {"process", member("process")}};
  return skills::sha256_hex(json::write(json::Value(doc)));
}

json::Object report_object(const StackSet& stack, const std::vector<ReportItem>& items, const Applied* applied) {
  json::Object update;
  // With nothing applied the update object has the same keys as below, so a reader meets one shape
  // in both cases.
  if (!applied) {
    update = json::Object{{"available", false},          {"appliedVersion", nullptr},
                          {"bundledVersion", stack.version}, {"settingsChanged", false},
                          {"added", json::Array{}},      {"removed", json::Array{}}};
  } else {
    // An entry without a stored hash does not count as changed. Settings can differ at equal
    // versions: applied 1, bundled 1 and another hash still give an available update, possibly
    // with nothing added or removed.
    const bool settings_changed =
        applied->template_hash && *applied->template_hash != settings_fingerprint(stack);
    // Only a lower applied version counts, so applied 3 against bundled 2 offers no update by
    // version.
    const bool available = settings_changed || applied->version < stack.version;
    json::Array added, removed;
    // Compares the two id lists in both directions. Applied [skill:a, skill:b] against the present
    // [skill:b, skill:c] gives added [skill:c] and removed [skill:a]. Without an available update
    // both lists stay empty, even if the ids differ.
    if (available) {
      const auto now = item_ids(stack);
      for (const auto& k : now)
        if (std::ranges::find(applied->items, k) == applied->items.end()) added.push_back(k);
      for (const auto& k : applied->items)
        if (std::ranges::find(now, k) == now.end()) removed.push_back(k);
    }
    update = json::Object{{"available", available},
                          {"appliedVersion", applied->version},
                          {"bundledVersion", stack.version},
                          {"settingsChanged", settings_changed},
                          {"added", std::move(added)},
                          {"removed", std::move(removed)}};
  }
  return json::Object{{"stackId", stack.id},
                      {"label", stack.label},
                      {"version", stack.version},
                      {"draft", stack.draft},
                      {"brings", brings_line(stack)},
                      {"applied", applied ? applied_json(*applied) : json::Value()},
                      {"update", std::move(update)},
                      {"summary", json::to_value(summarise(items))},
                      {"items", items_json(items)}};
}

json::Object stack_report(const std::filesystem::path& root, const StackSet& stack) {
  MachineEnv env(root);
  const auto items = report_items(stack, env, [&](std::string_view s) { return has_carried_skill(stack.id, s); });
  json::Object out = report_object(stack, items, nullptr);
  out.push_back("template", stack.template_id);
  return out;
}

json::Object list_entry(const StackSet& stack, MachineEnv& env) {
  const auto items = report_items(stack, env, [&](std::string_view s) { return has_carried_skill(stack.id, s); });
  // Stays in place when no template matches, or when the matching one has no icon, an empty one or
  // one that is not a string.
  std::string icon = "layers";
  for (const auto& t : builtin_templates()) {
    const json::Value* id = t.is_object() ? t.find("id") : nullptr;
    if (!id || !id->is_string() || id->as_string() != stack.template_id) continue;
    if (const json::Value* i = t.find("icon"); i && i->is_string() && !i->as_string().empty()) icon = i->as_string();
    // The first template with the stack's id settles the icon, even if it has none to offer.
    break;
  }
  return json::Object{{"id", stack.id},
                      {"label", stack.label},
                      {"description", stack.description},
                      {"version", stack.version},
                      {"draft", stack.draft},
                      {"template", stack.template_id},
                      {"icon", icon},
                      {"brings", brings_line(stack)},
                      {"counts", counts(stack)},
                      {"lacks", lacking_tools(items, stack)},
                      {"summary", json::to_value(summarise(items))}};
}

json::Object list_stacks(const std::filesystem::path& root) {
  // Shared by all entries, so the bank and the catalogues are read at most once for the whole
  // list, while PATH is still searched for each program.
  MachineEnv env(root);
  json::Array stacks;
  for (const auto& s : all()) stacks.push_back(list_entry(s, env));
  return json::Object{{"stacks", std::move(stacks)}};
}

}  // namespace rez::stack_sets

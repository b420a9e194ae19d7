#include "project/spaces/resolution.hpp"

#include <algorithm>
#include <type_traits>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "project/config/store.hpp"
#include "project/collections/type_of.hpp"
#include "project/project_store/project.hpp"
#include "project/projects/projects.hpp"
#include "project/spaces/membership.hpp"

namespace rez::spaces_resolve {

using json::field;

// ---- levels ----------------------------------------------------------------------

std::string_view level_word(Level level) {
  switch (level) {
    case Level::Space: return "space";
    case Level::SpaceType: return "spaceType";
    case Level::Project: return "project";
    case Level::ProjectType: return "projectType";
    case Level::Shell: return "shell";
    case Level::Global: return "global";
    case Level::Default: return "default";
  }
  return "default";
}

std::string level_label(Level level, std::string_view name) {
  const std::string named = name.empty() ? std::string("?") : std::string(name);
  switch (level) {
    case Level::Space: return "This workspace";
    case Level::SpaceType: return "Workspace type “" + named + "”";
    case Level::Project: return "This project";
    case Level::ProjectType: return "Project type “" + named + "”";
    case Level::Shell: return "The shell";
    case Level::Global: return "Global settings";
    case Level::Default: return "Built in";
  }
  return "Built in";
}

// ---- records ---------------------------------------------------------------------

const json::Record<ShadowedText>& ShadowedText::json_record() {
  static const auto r = json::record<ShadowedText>("ShadowedText", field("value", &ShadowedText::value),
                                                   field("source", &ShadowedText::source));
  return r;
}
const json::Record<ResolvedText>& ResolvedText::json_record() {
  static const auto r = json::record<ResolvedText>(
      "ResolvedText", field("value", &ResolvedText::value), field("source", &ResolvedText::source),
      field("label", &ResolvedText::label), field("shadowed", &ResolvedText::shadowed).defaulted().skip_if_empty());
  return r;
}
const json::Record<ShadowedFlag>& ShadowedFlag::json_record() {
  static const auto r = json::record<ShadowedFlag>("ShadowedFlag", field("value", &ShadowedFlag::value),
                                                   field("source", &ShadowedFlag::source));
  return r;
}
const json::Record<ResolvedFlag>& ResolvedFlag::json_record() {
  static const auto r = json::record<ResolvedFlag>(
      "ResolvedFlag", field("value", &ResolvedFlag::value), field("source", &ResolvedFlag::source),
      field("label", &ResolvedFlag::label), field("shadowed", &ResolvedFlag::shadowed).defaulted().skip_if_empty());
  return r;
}
const json::Record<ResolvedView>& ResolvedView::json_record() {
  static const auto r = json::record<ResolvedView>(
      "ResolvedView", field("id", &ResolvedView::id), field("label", &ResolvedView::label),
      field("hidden", &ResolvedView::hidden), field("source", &ResolvedView::source),
      field("shadowed", &ResolvedView::shadowed).defaulted().skip_if_empty());
  return r;
}
const json::Record<ResolvedAiItem>& ResolvedAiItem::json_record() {
  static const auto r =
      json::record<ResolvedAiItem>("ResolvedAiItem", field("id", &ResolvedAiItem::id),
                                   field("source", &ResolvedAiItem::source), field("available", &ResolvedAiItem::available));
  return r;
}
const json::Record<ResolvedAi>& ResolvedAi::json_record() {
  static const auto r = json::record<ResolvedAi>("ResolvedAi", field("skills", &ResolvedAi::skills),
                                                 field("mcp", &ResolvedAi::mcp));
  return r;
}
const json::Record<ResolvedOpenTerminal>& ResolvedOpenTerminal::json_record() {
  static const auto r = json::record<ResolvedOpenTerminal>(
      "ResolvedOpenTerminal", field("profile", &ResolvedOpenTerminal::profile),
      field("runScriptId", &ResolvedOpenTerminal::run_script_id).skip_if_empty(),
      field("label", &ResolvedOpenTerminal::label).skip_if_empty(), field("source", &ResolvedOpenTerminal::source),
      field("found", &ResolvedOpenTerminal::found));
  return r;
}
const json::Record<ResolvedOpenPreview>& ResolvedOpenPreview::json_record() {
  static const auto r = json::record<ResolvedOpenPreview>(
      "ResolvedOpenPreview", field("runScriptId", &ResolvedOpenPreview::run_script_id),
      field("label", &ResolvedOpenPreview::label).skip_if_empty(), field("source", &ResolvedOpenPreview::source),
      field("found", &ResolvedOpenPreview::found));
  return r;
}
const json::Record<ResolvedOpen>& ResolvedOpen::json_record() {
  static const auto r = json::record<ResolvedOpen>("ResolvedOpen", field("terminals", &ResolvedOpen::terminals),
                                                   field("previews", &ResolvedOpen::previews));
  return r;
}
const json::Record<ResolvedService>& ResolvedService::json_record() {
  static const auto r = json::record<ResolvedService>(
      "ResolvedService", field("id", &ResolvedService::id), field("name", &ResolvedService::name),
      field("mode", &ResolvedService::mode), field("source", &ResolvedService::source),
      field("optedIn", &ResolvedService::opted_in), field("available", &ResolvedService::available),
      field("config", &ResolvedService::config).skip_if_empty(),
      field("configSource", &ResolvedService::config_source).skip_if_empty());
  return r;
}
const json::Record<ResolvedNewProject>& ResolvedNewProject::json_record() {
  static const auto r = json::record<ResolvedNewProject>("ResolvedNewProject",
                                                         field("value", &ResolvedNewProject::value),
                                                         field("sources", &ResolvedNewProject::sources));
  return r;
}
const json::Record<UnavailableItem>& UnavailableItem::json_record() {
  static const auto r = json::record<UnavailableItem>("UnavailableItem", field("kind", &UnavailableItem::kind),
                                                      field("id", &UnavailableItem::id),
                                                      field("why", &UnavailableItem::why));
  return r;
}
const json::Record<SpaceResolution>& SpaceResolution::json_record() {
  static const auto r = json::record<SpaceResolution>(
      "SpaceResolution", field("spaceId", &SpaceResolution::space_id),
      field("projectId", &SpaceResolution::project_id), field("member", &SpaceResolution::member),
      field("defaultAgent", &SpaceResolution::default_agent), field("shell", &SpaceResolution::shell),
      field("graph", &SpaceResolution::graph), field("look", &SpaceResolution::look),
      field("views", &SpaceResolution::views), field("ai", &SpaceResolution::ai), field("open", &SpaceResolution::open),
      field("services", &SpaceResolution::services),
      field("newProject", &SpaceResolution::new_project).skip_if_empty(),
      field("process", &SpaceResolution::process), field("docFormat", &SpaceResolution::doc_format),
      field("family", &SpaceResolution::family), field("unavailable", &SpaceResolution::unavailable));
  return r;
}

// ---- pick ------------------------------------------------------------------------

namespace {

template <class Out, class Shadow, class T>
Out pick_among(const std::vector<Candidate<T>>& levels) {
  Out out{};
  auto won = std::find_if(levels.begin(), levels.end(), [](const Candidate<T>& c) { return c.value.has_value(); });
  if (won == levels.end()) return out;
  out.value = *won->value;
  out.source = std::string(level_word(won->level));
  out.label = won->label;
  for (auto it = won + 1; it != levels.end(); ++it) {
    if (!it->value || *it->value == out.value) continue;
    // An empty text names nothing (the look's built-in ""): it covers nothing.
    if constexpr (std::is_same_v<T, std::string>)
      if (it->value->empty()) continue;
    out.shadowed.push_back(Shadow{*it->value, std::string(level_word(it->level))});
  }
  return out;
}

}  // namespace

ResolvedText pick(const std::vector<Candidate<std::string>>& levels) {
  return pick_among<ResolvedText, ShadowedText>(levels);
}
ResolvedFlag pick(const std::vector<Candidate<bool>>& levels) { return pick_among<ResolvedFlag, ShadowedFlag>(levels); }

// ---- the space layer -------------------------------------------------------------

namespace {

// What the layer reads of a stored space or space type.
struct StoredHolder {
  std::string id;
  std::string name;
  std::optional<std::string> type_id;
  std::vector<MemberEntry> members;
  static const json::Record<StoredHolder>& json_record() {
    static const auto r = json::record<StoredHolder>(
        "Space", field("id", &StoredHolder::id), field("name", &StoredHolder::name).defaulted(),
        field("typeId", &StoredHolder::type_id), field("members", &StoredHolder::members).defaulted());
    return r;
  }
};

const json::Value* stored_by_id(const std::vector<json::Value>& list, std::string_view id) {
  for (const json::Value& v : list)
    if (const json::Value* i = v.find("id"); i && i->get_string() && *i->get_string() == id) return &v;
  return nullptr;
}

api::ApiError unreadable(std::string_view what, std::string_view id, const std::string& why) {
  return api::ApiError{500, std::string(what) + " '" + std::string(id) + "' is not one Rez reads: " + why};
}

void add_named(std::vector<Named>& out, const std::vector<std::string>& ids, Level level) {
  for (const std::string& id : ids)
    if (std::none_of(out.begin(), out.end(), [&](const Named& n) { return n.first == id; })) out.emplace_back(id, level);
}

template <class T>
void over(std::optional<T>& into, const std::optional<T>& from) {
  if (from) into = from;
}

}  // namespace

SpaceOverrides effective_overrides(const std::optional<SpaceOverrides>& type, const SpaceOverrides& space,
                                   std::vector<Named>* skills, std::vector<Named>* mcp) {
  SpaceOverrides e = type.value_or(SpaceOverrides{});
  // Views: the space's entries over the type's.
  if (space.views) {
    if (!e.views) e.views = ViewOverrides{};
    for (const auto& [id, hidden] : space.views->hidden) e.views->hidden[id] = hidden;
  }
  over(e.default_agent, space.default_agent);
  over(e.shell, space.shell);
  over(e.agent_ui, space.agent_ui);
  over(e.look, space.look);
  // Skills and MCP servers add up, the space's first.
  std::vector<Named> s, m;
  if (space.ai) add_named(s, space.ai->skills, Level::Space), add_named(m, space.ai->mcp, Level::Space);
  if (type && type->ai) add_named(s, type->ai->skills, Level::SpaceType), add_named(m, type->ai->mcp, Level::SpaceType);
  if (space.ai || (type && type->ai)) {
    e.ai = AiOverrides{};
    for (const Named& n : s) e.ai->skills.push_back(n.first);
    for (const Named& n : m) e.ai->mcp.push_back(n.first);
  }
  if (skills) *skills = std::move(s);
  if (mcp) *mcp = std::move(m);
  if (space.open) {
    if (!e.open) e.open = OpenOverrides{};
    over(e.open->terminals, space.open->terminals);
    over(e.open->previews, space.open->previews);
  }
  over(e.graph_enabled, space.graph_enabled);
  if (space.services) {
    if (!e.services) e.services = ServicesOverrides{};
    if (!space.services->enable.empty()) e.services->enable = space.services->enable;
    if (!space.services->offer.empty()) e.services->offer = space.services->offer;
    for (const auto& [id, c] : space.services->config) e.services->config[id] = c;
  }
  over(e.process, space.process);
  over(e.doc_format, space.doc_format);
  over(e.family, space.family);
  if (space.new_project) {
    if (!e.new_project) e.new_project = NewProjectOverrides{};
    over(e.new_project->templates, space.new_project->templates);
    over(e.new_project->theme, space.new_project->theme);
    over(e.new_project->blocks, space.new_project->blocks);
    over(e.new_project->flows, space.new_project->flows);
    over(e.new_project->options, space.new_project->options);
  }
  if (space.targets) {
    if (e.targets && e.targets->is_object() && space.targets->is_object()) {
      for (const auto& [name, line] : space.targets->as_object()) e.targets->as_object().set(name, line);
    } else {
      e.targets = space.targets;
    }
  }
  return e;
}

Result<SpaceLayer, api::ApiError> resolve_for_project(const config::Workspace& workspace,
                                                      std::span<const project::Meta> metas,
                                                      std::string_view project_id, std::string_view space) {
  std::string id(space);
  if (id == "selected") {
    const std::optional<std::string> sel = workspace.ui ? workspace.ui->selected_space_id : std::nullopt;
    id = sel && *sel != "all" && stored_by_id(workspace.spaces, *sel) ? *sel : std::string("all");
  }
  SpaceLayer layer;
  if (id == "all") return layer;
  const json::Value* stored = stored_by_id(workspace.spaces, id);
  if (!stored) return std::unexpected(api::ApiError{404, "no such workspace '" + id + "'"});
  auto holder = json::from_value<StoredHolder>(*stored);
  if (!holder) return std::unexpected(unreadable("the workspace", id, holder.error().detail()));
  auto own = overrides_of(*stored);
  if (!own) return std::unexpected(unreadable("the workspace", id, own.error().message));
  layer.space_id = id;
  std::optional<SpaceOverrides> type;
  if (holder->type_id)
    if (const json::Value* t = stored_by_id(workspace.space_types, *holder->type_id)) {
      const json::Value* name = t->find("name");
      layer.type_name = name && name->get_string() ? *name->get_string() : std::string();
      auto typed = overrides_of(*t);
      if (!typed) return std::unexpected(unreadable("the workspace type", *holder->type_id, typed.error().message));
      type = std::move(*typed);
    }
  const auto chain = chain_of(metas, project_id);
  // A project that does not exist is simply not a member.
  const bool exists = std::any_of(metas.begin(), metas.end(), [&](const project::Meta& m) { return m.id == project_id; });
  layer.member = exists && reaches(holder->members, chain);
  if (!layer.member) return layer;
  layer.effective = effective_overrides(type, *own, &layer.skills, &layer.mcp);
  layer.space = std::move(*own);
  layer.type = type.value_or(SpaceOverrides{});
  return layer;
}

// ---- shell and look ----------------------------------------------------------------

namespace {

void note_missing(std::vector<UnavailableItem>& out, std::string kind, std::string id, std::string why) {
  for (UnavailableItem& u : out)
    if (u.kind == kind && u.id == id) return;
  out.push_back(UnavailableItem{std::move(kind), std::move(id), std::move(why)});
}

// A level's shell on this OS: one text whatever the OS, else the map's
// entry for it (none: no opinion).
std::optional<std::string> shell_on(const std::optional<project::ShellChoice>& c, std::string_view os) {
  if (!c) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&*c)) return *s;
  const auto& by_os = std::get<1>(*c);
  auto it = by_os.find(std::string(os));
  if (it == by_os.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> type_label(const config::ProjectType* t) {
  if (!t) return std::nullopt;
  return t->label.empty() ? t->id : t->label;
}

}  // namespace

ShellChoiceAnswer shell_for(const config::Workspace& workspace, const SpaceLayer* layer,
                            const project::Meta* project, const config::ProjectType* project_type,
                            const ShellLookup& shells) {
  const std::string os = shells.os();
  const bool applies = layer && layer->member;
  std::optional<project::ShellChoice> type_shell;
  if (project_type && project_type->shell)
    if (auto c = read_shell_choice(*project_type->shell)) type_shell = std::move(*c);
  const std::string type_name = applies ? layer->type_name.value_or("") : std::string();
  struct Raw {
    Level level;
    std::string label;
    std::optional<std::string> value;
  };
  const std::vector<Raw> raw = {
      {Level::Space, level_label(Level::Space), applies ? shell_on(layer->space->shell, os) : std::nullopt},
      {Level::SpaceType, level_label(Level::SpaceType, type_name),
       applies ? shell_on(layer->type->shell, os) : std::nullopt},
      {Level::Project, level_label(Level::Project), project ? shell_on(project->default_shell, os) : std::nullopt},
      {Level::ProjectType, level_label(Level::ProjectType, type_label(project_type).value_or("")),
       shell_on(type_shell, os)},
      {Level::Global, level_label(Level::Global), workspace.terminal.default_shell},
      {Level::Default, level_label(Level::Default), std::string("auto")},
  };
  ShellChoiceAnswer out;
  std::vector<Candidate<std::string>> levels;
  for (const Raw& r : raw) {
    std::optional<std::string> v = r.value;
    if (v && v->empty()) v.reset();
    // "auto" and "none" stand for themselves; a shell this machine lacks is
    // passed over.
    if (v && *v != "auto" && *v != "none" && !shells.has_shell(*v)) {
      note_missing(out.unavailable, "shell", *v, shells.missing_reason(*v));
      v.reset();
    }
    levels.push_back(Candidate<std::string>{r.level, r.label, std::move(v)});
  }
  out.shell = pick(levels);
  return out;
}

LookChoiceAnswer resolve_look(const config::Workspace& workspace, const SpaceLayer* layer,
                              const project::Meta* project, const config::ProjectType* project_type,
                              const std::optional<std::string>& shell) {
  const bool applies = layer && layer->member;
  std::optional<std::string> shell_look;
  if (shell)
    if (auto it = workspace.terminal.shell_looks.find(*shell); it != workspace.terminal.shell_looks.end())
      shell_look = it->second;
  const std::string type_name = applies ? layer->type_name.value_or("") : std::string();
  const std::vector<Candidate<std::string>> raw = {
      {Level::Space, level_label(Level::Space), applies ? layer->space->look : std::nullopt},
      {Level::SpaceType, level_label(Level::SpaceType, type_name), applies ? layer->type->look : std::nullopt},
      {Level::Project, level_label(Level::Project), project ? project->look : std::nullopt},
      {Level::ProjectType, level_label(Level::ProjectType, type_label(project_type).value_or("")),
       project_type ? project_type->look : std::nullopt},
      {Level::Shell, level_label(Level::Shell), shell_look},
      {Level::Global, level_label(Level::Global), workspace.terminal.default_look},
  };
  auto known = [&](const std::string& id) {
    return std::any_of(workspace.terminal.looks.begin(), workspace.terminal.looks.end(), [&](const json::Value& l) {
      const json::Value* i = l.find("id");
      return i && i->get_string() && *i->get_string() == id;
    });
  };
  LookChoiceAnswer out;
  std::vector<Candidate<std::string>> levels;
  for (const auto& c : raw) {
    std::optional<std::string> v = c.value;
    if (v && v->empty()) v.reset();
    if (v && !known(*v)) {
      note_missing(out.unavailable, "look", *v, "'" + *v + "' is not one of terminal.looks");
      v.reset();
    }
    levels.push_back(Candidate<std::string>{c.level, c.label, std::move(v)});
  }
  levels.push_back(Candidate<std::string>{Level::Default, level_label(Level::Default), std::string()});
  out.look = pick(levels);
  return out;
}

const config::ProjectType* find_project_type(const config::Workspace& workspace, const project::Meta& project) {
  const std::string id = layout::project_type_id(project);
  for (const config::ProjectType& t : workspace.project_types)
    if (t.id == id) return &t;
  return nullptr;
}

// ---- the whole answer --------------------------------------------------------------

namespace {

std::string view_label(const config::ProjectType* t, const std::string& id) {
  if (t) {
    for (const auto& v : t->views)
      if (v.id == id && !v.label.empty()) return v.label;
    for (const auto& s : t->sections)
      if (s.id == id && !s.label.empty()) return s.label;
  }
  return id;
}

// The format a document-format text names: "mdx", "md" or "markdown" (ASCII
// case, surrounding blanks ignored).
std::optional<std::string> format_word(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  switch (parse_doc_format(*text).format) {
    case DocFormat::Mdx: return std::string("mdx");
    case DocFormat::Md: return std::string("md");
    case DocFormat::None: break;
  }
  return std::nullopt;
}

}  // namespace

SpaceResolution resolve(const config::Workspace& workspace, const project::Project& project,
                        const config::ProjectType* project_type, const SpaceLayer& layer, const Machine& machine) {
  const project::Meta& meta = project.meta;
  SpaceResolution out;
  out.space_id = layer.space_id;
  out.project_id = meta.id;
  out.member = layer.member;
  const bool applies = layer.member && layer.space && layer.type && layer.effective;
  const SpaceOverrides none;
  const SpaceOverrides& sp = applies ? *layer.space : none;
  const SpaceOverrides& ty = applies ? *layer.type : none;
  const SpaceOverrides& eff = applies ? *layer.effective : none;
  const std::string space_label = level_label(Level::Space);
  const std::string type_label_text = level_label(Level::SpaceType, layer.type_name.value_or(""));
  const std::string ptype_label =
      level_label(Level::ProjectType, project_type ? (project_type->label.empty() ? project_type->id : project_type->label) : "");
  auto& missing = out.unavailable;

  // The default agent: what the space and its type name is checked here.
  for (const auto* a : {&sp.default_agent, &ty.default_agent})
    if (*a && machine.agent_missing)
      if (auto why = machine.agent_missing(**a)) note_missing(missing, "agent", **a, *why);
  out.default_agent = pick(std::vector<Candidate<std::string>>{
      {Level::Space, space_label, sp.default_agent},
      {Level::SpaceType, type_label_text, ty.default_agent},
      {Level::Project, level_label(Level::Project), meta.default_terminal},
      {Level::Global, level_label(Level::Global), workspace.terminal.default_profile},
      {Level::Default, level_label(Level::Default), std::string("claude-interactive")},
  });

  ShellChoiceAnswer shell;
  if (machine.shells) {
    shell = shell_for(workspace, &layer, &meta, project_type, *machine.shells);
  } else {
    struct Everything final : ShellLookup {
      std::string os() const override { return "linux"; }
      std::optional<std::string> shell_name(std::string_view id) const override { return std::string(id); }
      std::optional<std::string> default_shell() const override { return std::nullopt; }
    } everything;
    shell = shell_for(workspace, &layer, &meta, project_type, everything);
  }
  out.shell = shell.shell;
  for (UnavailableItem& u : shell.unavailable) note_missing(missing, u.kind, u.id, u.why);

  std::optional<bool> global_graph;
  if (workspace.kg && workspace.kg->is_object())
    if (const json::Value* e = workspace.kg->find("enabled"); e && e->get_bool()) global_graph = *e->get_bool();
  out.graph = pick(std::vector<Candidate<bool>>{
      {Level::Space, space_label, sp.graph_enabled},
      {Level::SpaceType, type_label_text, ty.graph_enabled},
      {Level::Project, level_label(Level::Project), meta.graph_enabled},
      {Level::ProjectType, ptype_label, project_type ? project_type->graph_enabled : std::nullopt},
      {Level::Global, level_label(Level::Global), global_graph},
      {Level::Default, level_label(Level::Default), true},
  });

  // The look of the shell the project's shell tab opens.
  std::optional<std::string> shell_id = out.shell.value;
  if (shell_id == "none") shell_id.reset();
  if (shell_id == "auto") shell_id = machine.shells ? machine.shells->default_shell() : std::nullopt;
  LookChoiceAnswer look = resolve_look(workspace, &layer, &meta, project_type, shell_id);
  out.look = look.look;
  for (UnavailableItem& u : look.unavailable) note_missing(missing, u.kind, u.id, u.why);

  if (eff.views)
    for (const auto& [id, hidden] : eff.views->hidden) {
      ResolvedView v;
      v.id = id;
      v.label = view_label(project_type, id);
      v.hidden = hidden;
      const bool by_space = sp.views && sp.views->hidden.contains(id);
      v.source = std::string(level_word(by_space ? Level::Space : Level::SpaceType));
      if (by_space && ty.views)
        if (auto t = ty.views->hidden.find(id); t != ty.views->hidden.end() && t->second != hidden)
          v.shadowed.push_back(ShadowedFlag{t->second, std::string(level_word(Level::SpaceType))});
      out.views.push_back(std::move(v));
    }

  if (applies) {
    for (const auto& [id, level] : layer.skills) {
      const bool ok = !machine.has_skill || machine.has_skill(id);
      out.ai.skills.push_back(ResolvedAiItem{id, std::string(level_word(level)), ok});
      if (!ok) note_missing(missing, "skill", id, "not in the skills bank of this machine");
    }
    for (const auto& [id, level] : layer.mcp) {
      const bool ok = !machine.has_mcp || machine.has_mcp(id);
      out.ai.mcp.push_back(ResolvedAiItem{id, std::string(level_word(level)), ok});
      if (ok) continue;
      std::optional<std::string> problem = machine.mcp_problem ? machine.mcp_problem(id) : std::nullopt;
      auto at = std::find_if(missing.begin(), missing.end(),
                             [&](const UnavailableItem& u) { return u.kind == "mcp" && u.id == id; });
      if (at != missing.end()) {
        if (problem) at->why = *problem;
      } else {
        missing.push_back(UnavailableItem{"mcp", id, problem.value_or("not among the MCP servers of this machine")});
      }
    }
  }

  // What opens with the project: the highest level's list.
  auto script_found = [&](const std::optional<std::string>& id) {
    return !id || !machine.has_run_script || machine.has_run_script(meta.id, *id);
  };
  if (applies) {
    const bool space_terminals = sp.open && sp.open->terminals;
    const auto* terminals = space_terminals ? &*sp.open->terminals
                            : ty.open && ty.open->terminals ? &*ty.open->terminals
                                                            : nullptr;
    if (terminals)
      for (const OpenTerminal& t : *terminals)
        out.open.terminals.push_back(ResolvedOpenTerminal{
            t.profile, t.run_script_id, t.label,
            std::string(level_word(space_terminals ? Level::Space : Level::SpaceType)), script_found(t.run_script_id)});
    const bool space_previews = sp.open && sp.open->previews;
    const auto* previews = space_previews ? &*sp.open->previews
                           : ty.open && ty.open->previews ? &*ty.open->previews
                                                          : nullptr;
    if (previews)
      for (const OpenPreview& p : *previews)
        out.open.previews.push_back(ResolvedOpenPreview{
            p.run_script_id, p.label, std::string(level_word(space_previews ? Level::Space : Level::SpaceType)),
            script_found(p.run_script_id)});
  }

  if (eff.services) {
    std::vector<std::string> seen;
    auto names = [](const SpaceOverrides& o, bool enable, const std::string& id) {
      if (!o.services) return false;
      const auto& list = enable ? o.services->enable : o.services->offer;
      return std::find(list.begin(), list.end(), id) != list.end();
    };
    for (const bool enable : {true, false})
      for (const std::string& id : enable ? eff.services->enable : eff.services->offer) {
        if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
        seen.push_back(id);
        ResolvedService s;
        s.id = id;
        s.mode = enable ? "enable" : "offer";
        s.source = std::string(level_word(names(sp, enable, id) ? Level::Space : Level::SpaceType));
        std::optional<std::string> name = machine.service_name ? machine.service_name(id) : std::optional(id);
        s.available = name.has_value();
        s.name = name.value_or(id);
        if (!name) note_missing(missing, "service", id, "not in the services catalogue of this machine");
        s.opted_in = std::find(meta.enabled_services.begin(), meta.enabled_services.end(), id) !=
                     meta.enabled_services.end();
        if (sp.services && sp.services->config.contains(id)) {
          s.config = sp.services->config.at(id);
          s.config_source = std::string(level_word(Level::Space));
        } else if (ty.services && ty.services->config.contains(id)) {
          s.config = ty.services->config.at(id);
          s.config_source = std::string(level_word(Level::SpaceType));
        }
        out.services.push_back(std::move(s));
      }
  }

  if (eff.new_project) {
    ResolvedNewProject np;
    np.value = *eff.new_project;
    const NewProjectOverrides* own = sp.new_project ? &*sp.new_project : nullptr;
    auto source = [&](bool by_space) { return std::string(level_word(by_space ? Level::Space : Level::SpaceType)); };
    if (np.value.templates) np.sources["templates"] = source(own && own->templates);
    if (np.value.theme) np.sources["theme"] = source(own && own->theme);
    if (np.value.blocks) np.sources["blocks"] = source(own && own->blocks);
    if (np.value.flows) np.sources["flows"] = source(own && own->flows);
    if (np.value.options) np.sources["options"] = source(own && own->options);
    if (np.value.templates && machine.has_template)
      for (const std::string& id : np.value.templates->ids)
        if (!machine.has_template(id))
          note_missing(missing, "template", id, "not in this machine's template catalogue");
    out.new_project = std::move(np);
  }

  for (const auto* p : {&sp.process, &ty.process})
    if (*p && machine.has_preset && !machine.has_preset(**p))
      note_missing(missing, "process", **p, "not a process on this machine");
  std::optional<std::string> own_process;
  if (project.process) own_process = project.process->profile.empty() ? std::string("custom") : project.process->profile;
  out.process = pick(std::vector<Candidate<std::string>>{
      {Level::Space, space_label, sp.process},
      {Level::SpaceType, type_label_text, ty.process},
      {Level::Project, level_label(Level::Project), own_process},
      {Level::Default, level_label(Level::Default), std::string("none")},
  });

  std::optional<std::string> own_format;
  if (meta.doc_format && (*meta.doc_format == "md" || *meta.doc_format == "mdx")) own_format = meta.doc_format;
  out.doc_format = pick(std::vector<Candidate<std::string>>{
      {Level::Space, space_label, format_word(sp.doc_format)},
      {Level::SpaceType, type_label_text, format_word(ty.doc_format)},
      {Level::Project, level_label(Level::Project), own_format},
      {Level::Global, level_label(Level::Global),
       std::string(workspace.planning.doc_format == config::DocFormat::Md ? "md" : "mdx")},
      {Level::Default, level_label(Level::Default), std::string("mdx")},
  });

  const std::string type_id = layout::project_type_id(meta);
  out.family = pick(std::vector<Candidate<std::string>>{
      {Level::Space, space_label, sp.family},
      {Level::SpaceType, type_label_text, ty.family},
      {Level::ProjectType, ptype_label, project_type ? project_type->family : std::nullopt},
      {Level::Default, level_label(Level::Default), type_id},
  });
  return out;
}

Result<SpaceResolution, api::ApiError> resolve(const std::filesystem::path& root, std::string_view project_id,
                                               std::string_view space, const Machine& machine) {
  auto project = project::get(root, project_id);
  if (!project) {
    const std::string& why = project.error().message;
    if (why.find("no such") != std::string::npos || why.find("No such file") != std::string::npos)
      return std::unexpected(api::ApiError{404, "no such project: " + std::string(project_id)});
    return std::unexpected(api::ApiError{400, why});
  }
  auto workspace = config::load_workspace(config::store_for(root));
  if (!workspace) return std::unexpected(api::ApiError{500, workspace.error().message});
  auto metas = projects::list_meta(root);
  if (!metas) return std::unexpected(api::ApiError{500, metas.error().message});
  auto layer = resolve_for_project(*workspace, *metas, project_id, space);
  if (!layer) return std::unexpected(layer.error());
  return resolve(*workspace, *project, find_project_type(*workspace, project->meta), *layer, machine);
}

// ---- the readers ---------------------------------------------------------------------

std::optional<SpaceLayer> selected_layer(const std::filesystem::path& root, const config::Workspace& workspace,
                                         std::string_view project_id,
                                         const std::function<bool(const SpaceOverrides&)>& wants) {
  if (project_id.empty() || project_id == "__settings__" || workspace.spaces.empty()) return std::nullopt;
  const std::optional<std::string> sel = workspace.ui ? workspace.ui->selected_space_id : std::nullopt;
  if (!sel || *sel == "all") return std::nullopt;
  const json::Value* stored = stored_by_id(workspace.spaces, *sel);
  if (!stored) return std::nullopt;
  auto own = overrides_of(*stored);
  if (!own) return std::nullopt;
  bool wanted = wants(*own);
  if (!wanted)
    if (auto holder = json::from_value<StoredHolder>(*stored); holder && holder->type_id)
      if (const json::Value* t = stored_by_id(workspace.space_types, *holder->type_id))
        if (auto typed = overrides_of(*t)) wanted = wants(*typed);
  if (!wanted) return std::nullopt;
  auto metas = projects::list_meta(root);
  if (!metas) return std::nullopt;
  auto layer = resolve_for_project(workspace, *metas, project_id, "selected");
  if (!layer || !layer->member) return std::nullopt;
  return std::move(*layer);
}

FormatChoice parse_doc_format(std::string_view text) {
  std::string word(text::trim(text));
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (word == "mdx") return {DocFormat::Mdx, std::nullopt};
  if (word == "md" || word == "markdown") return {DocFormat::Md, std::nullopt};
  return {};
}

FormatChoice project_flags(const std::filesystem::path& root, const config::Workspace& workspace,
                           std::string_view project_id) {
  auto layer = selected_layer(root, workspace, project_id,
                              [](const SpaceOverrides& o) { return o.doc_format.has_value(); });
  if (!layer || !layer->space || !layer->type) return {};
  for (const auto& [level, text] : {std::pair{Level::Space, &layer->space->doc_format},
                                    std::pair{Level::SpaceType, &layer->type->doc_format}})
    if (*text)
      if (FormatChoice c = parse_doc_format(**text); c.format != DocFormat::None) return {c.format, level};
  return {};
}

AiAdditions ai_additions(const std::filesystem::path& root, const config::Workspace& workspace,
                         std::string_view project_id) {
  auto layer =
      selected_layer(root, workspace, project_id, [](const SpaceOverrides& o) { return o.ai.has_value(); });
  if (!layer) return {};
  return AiAdditions{layer->skills, layer->mcp};
}

Result<std::optional<ViewOverrides>, api::ApiError> views_for(const std::filesystem::path& root,
                                                              std::string_view project_id, std::string_view space) {
  if (space.empty() || space == "all") return std::optional<ViewOverrides>();
  auto workspace = config::load_workspace(config::store_for(root));
  if (!workspace) return std::unexpected(api::ApiError{500, workspace.error().message});
  auto metas = projects::list_meta(root);
  if (!metas) return std::unexpected(api::ApiError{500, metas.error().message});
  auto layer = resolve_for_project(*workspace, *metas, project_id, space);
  if (!layer) {
    if (layer.error().status == 404) return std::optional<ViewOverrides>();
    return std::unexpected(layer.error());
  }
  if (!layer->member || !layer->effective || !layer->effective->views) return std::optional<ViewOverrides>();
  return std::optional<ViewOverrides>(*layer->effective->views);
}

std::optional<std::string> chosen_shell(const std::filesystem::path& root, std::string_view project_id,
                                        const ShellLookup& shells) {
  auto project = project::get(root, project_id);
  if (!project) return std::nullopt;
  auto workspace = config::load_workspace(config::store_for(root));
  if (!workspace) return std::nullopt;
  auto metas = projects::list_meta(root);
  if (!metas) return std::nullopt;
  auto layer = resolve_for_project(*workspace, *metas, project_id, "selected");
  const ShellChoiceAnswer s = shell_for(*workspace, layer ? &*layer : nullptr, &project->meta,
                                        find_project_type(*workspace, project->meta), shells);
  if (s.shell.value.empty() || s.shell.value == "auto" || s.shell.value == "none") return std::nullopt;
  return s.shell.value;
}

Result<json::Value, api::ApiError> look_answer(const std::filesystem::path& root,
                                               const std::optional<std::string>& project_q,
                                               const std::optional<std::string>& space_q,
                                               const std::optional<std::string>& shell_q, const ShellLookup& shells) {
  const std::string shell(text::trim(shell_q.value_or("")));
  if (!shell.empty() && shell != "none" && shell != "auto" && !project::is_valid_shell_id(shell))
    return std::unexpected(
        api::ApiError{400, "shell: '" + shell + "' is not a shell id; use a shell id, auto or none."});
  const std::string project_id(text::trim(project_q.value_or("")));
  std::optional<project::Project> project;
  if (!project_id.empty() && project_id != "__settings__") {
    auto got = project::get(root, project_id);
    if (!got) {
      const std::string& why = got.error().message;
      if (why.find("no such") != std::string::npos || why.find("No such file") != std::string::npos)
        return std::unexpected(api::ApiError{404, "no such project: " + project_id});
      return std::unexpected(api::ApiError{400, why});
    }
    project = std::move(*got);
  }
  auto workspace = config::load_workspace(config::store_for(root));
  if (!workspace) return std::unexpected(api::ApiError{500, workspace.error().message});
  std::optional<SpaceLayer> layer;
  const config::ProjectType* type = nullptr;
  if (project) {
    auto metas = projects::list_meta(root);
    if (!metas) return std::unexpected(api::ApiError{500, metas.error().message});
    std::string space(text::trim(space_q.value_or("")));
    if (space.empty()) space = "selected";
    auto l = resolve_for_project(*workspace, *metas, project_id, space);
    if (!l) return std::unexpected(l.error());
    layer = std::move(*l);
    type = find_project_type(*workspace, project->meta);
  }
  // The shell level: none for an agent tab, the shell a new shell tab opens
  // for "auto", else the id given.
  std::optional<std::string> shell_level;
  if (shell == "auto") {
    ShellChoiceAnswer s =
        shell_for(*workspace, layer ? &*layer : nullptr, project ? &project->meta : nullptr, type, shells);
    if (s.shell.value == "auto") {
      shell_level = shells.default_shell();
    } else if (s.shell.value != "none") {
      shell_level = s.shell.value;
    }
  } else if (!shell.empty() && shell != "none") {
    shell_level = shell;
  }
  LookChoiceAnswer look =
      resolve_look(*workspace, layer ? &*layer : nullptr, project ? &project->meta : nullptr, type, shell_level);
  json::Value definition;
  for (const json::Value& l : workspace->terminal.looks)
    if (const json::Value* i = l.find("id"); i && i->get_string() && *i->get_string() == look.look.value) {
      definition = l;  // the body as the document keeps it
      break;
    }
  json::Array unavailable;
  for (const UnavailableItem& u : look.unavailable) unavailable.push_back(json::to_value(u));
  json::Object o;
  o.push_back("look", json::to_value(look.look));
  o.push_back("definition", std::move(definition));
  o.push_back("shell", shell_level ? json::Value(*shell_level) : json::Value());
  o.push_back("unavailable", json::Value(std::move(unavailable)));
  return json::Value(std::move(o));
}

}  // namespace rez::spaces_resolve

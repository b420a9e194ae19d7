/*
 * Supplies the views and icons that project types are given, adds missing views in place, works
 * out where a new view belongs and answers questions about the widget catalogue. The ensure
 * functions edit the view lists they are handed and do nothing once the view exists, so they can
 * be run again. The position functions only compute an index and leave the insertion to the
 * caller. The icon tables, the legacy preset and the catalogue index are built on first use and
 * then shared read-only for the life of the process.
 */
#include "project/config/views.hpp"
#include "project/config/builders.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <utility>

#include "base/fault/fault.hpp"
#include "base/json/parse.hpp"
#include "base/json/record_fwd.hpp"
#include "v2/layout_records/components.hpp"

namespace rez::config {

// The frozen coding preset of the four early sections, built in as text.
extern const char* const kLegacyCodingPreset;

namespace {
using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;



const Pairs& section_icons() {
  static const Pairs p{{"planning", "compass"}, {"spec", "file-text"}, {"tech", "cpu"},   {"ai", "sparkles"},
                       {"uiux", "palette"},     {"files", "folder"},   {"guide", "book-open"}, {"build", "hammer"}};
  return p;
}

const Pairs& view_icons() {
  static const Pairs p{
      {"scope", "target"},        {"tasks", "list-checks"},       {"decisions", "scale"},
      {"brainstorm", "message-circle"}, {"prd", "file-text"},     {"review", "check-circle"},
      {"instructions", "book-open"}, {"project", "milestone"},    {"technology", "layers"},
      {"git", "git-branch"},      {"preview", "play"},            {"agents", "bot"},
      {"skills", "graduation-cap"}, {"mcp", "server"},            {"reference", "book-open"},
      {"styling", "palette"},     {"branding", "palette"},        {"files", "folder"},
      {"talk", "messages-square"}, {"conversation", "messages-square"}, {"memory", "brain"},
      {"knowledge", "library"},   {"steps", "list-ordered"},      {"guide", "list-ordered"},
      {"parts", "package"},       {"code", "code"},               {"serial", "terminal"},
      {"monitor", "terminal"},    {"camera", "camera"},           {"bench", "camera"},
      {"vision", "camera"},       {"visuals", "image"},           {"podcast", "podcast"},
      {"audio", "headphones"},    {"progress", "gauge"}};
  return p;
}

// Linear scan, first match wins. The result points at the literals of the static tables, so it
// stays valid after the call.
std::optional<std::string_view> lookup(const Pairs& p, std::string_view k) {
  for (const auto& [a, b] : p)
    if (a == k) return b;
  return std::nullopt;
}



bool has_section_views(const ProjectType& t, std::string_view id) {
  return std::any_of(t.sections.begin(), t.sections.end(), [&](const SectionSpec& s) { return s.id == id; });
}
// Looks through the views of the whole type, whatever section they sit in.
bool has_view_views(const ProjectType& t, std::string_view id) {
  return std::any_of(t.views.begin(), t.views.end(), [&](const View& v) { return v.id == id; });
}
// A view without a section belongs to none, so this is false for it whatever name is asked.
bool in_section_views(const View& v, std::string_view s) { return v.section && *v.section == s; }

// Ends the process through the fault module. Being noreturn, it lets a caller use a value after a
// failed check without a further return path.
[[noreturn]] void stop(const char* why) { ::rez::fault::assertion_failed("shipped data", __FILE__, __LINE__, why); }
}  // namespace

// Overwrites the icon of each section and view whose id is in the tables, even one that was
// already set; ids not listed keep what they have.
void apply_builtin_icons(Workspace& w) {
  for (ProjectType& t : w.project_types) {
    for (SectionSpec& s : t.sections)
      if (auto i = lookup(section_icons(), s.id)) s.icon = std::string(*i);
    for (View& v : t.views)
      if (auto i = lookup(view_icons(), v.id)) v.icon = std::string(*i);
  }
}

View overview_view(bool with_section) {
  return make_view("overview", "Overview", "gauge", with_section ? std::optional<std::string>("overview") : std::nullopt,
              {make_widget("v_overview_main", "overview")});
}

bool ensure_overview_view(std::vector<View>& views) {
  if (std::any_of(views.begin(), views.end(), [](const View& v) { return v.id == "overview"; })) return true;
  views.insert(views.begin(), overview_view(false));
  return false;
}

// Only types with an "ai" section get the view, and one with the id "reference" in another section
// counts as present. It goes right after the memory view of that section, else after the section's
// last view, else at the end of the list.
void ensure_reference_view(Workspace& w) {
  for (ProjectType& t : w.project_types) {
    if (!has_section_views(t, "ai") || has_view_views(t, "reference")) continue;
    std::size_t pos = t.views.size();
    auto mem = std::find_if(t.views.begin(), t.views.end(),
                            [](const View& v) { return v.id == "memory" && in_section_views(v, "ai"); });
    if (mem != t.views.end()) {
      pos = static_cast<std::size_t>(mem - t.views.begin()) + 1;
    } else {
      // Walks backwards so that the first hit is the section's last view. The test comes before
      // the decrement, which keeps the unsigned index from wrapping on an empty list.
      for (std::size_t i = t.views.size(); i-- > 0;)
        if (in_section_views(t.views[i], "ai")) {
          pos = i + 1;
          break;
        }
    }
    t.views.insert(t.views.begin() + static_cast<std::ptrdiff_t>(pos),
                   make_view("reference", "Reference", "book-open", "ai", {make_widget("v_reference_main", "reference")}));
  }
}

void ensure_skills_and_mcp_views(Workspace& w) {
  for (ProjectType& t : w.project_types) {
    if (!has_section_views(t, "ai")) continue;
    // The move has to come before the position search below, which looks for instructions in "ai"
    // first. With instructions (spec), tasks, agents (ai), memory (ai) the result is tasks,
    // agents, instructions, memory; skills and mcp then land at 3 and 4.
    if (t.id == "coding") {
      auto ins = std::find_if(t.views.begin(), t.views.end(),
                              [](const View& v) { return v.id == "instructions" && in_section_views(v, "spec"); });
      if (ins != t.views.end()) {
        const std::size_t old = static_cast<std::size_t>(ins - t.views.begin());
        // Taken out before the erase, which destroys the element and invalidates the iterator. The
        // agents view is searched for only afterwards, so its index already fits the shortened
        // list.
        View moved = std::move(*ins);
        t.views.erase(ins);
        moved.section = "ai";
        auto agents = std::find_if(t.views.begin(), t.views.end(), [](const View& v) { return v.id == "agents"; });
        // Without an agents view the moved one returns to its old index, changing only its
        // section.
        const std::size_t at = agents != t.views.end() ? static_cast<std::size_t>(agents - t.views.begin()) + 1 : old;
        t.views.insert(t.views.begin() + static_cast<std::ptrdiff_t>(std::min(at, t.views.size())), std::move(moved));
      }
    }
    // Tried in order: after instructions, after agents, before the first view of the section, end
    // of the list.
    auto find_pos = [&]() -> std::size_t {
      for (std::size_t i = 0; i < t.views.size(); ++i)
        if (t.views[i].id == "instructions" && in_section_views(t.views[i], "ai")) return i + 1;
      for (std::size_t i = 0; i < t.views.size(); ++i)
        if (t.views[i].id == "agents" && in_section_views(t.views[i], "ai")) return i + 1;
      for (std::size_t i = 0; i < t.views.size(); ++i)
        if (in_section_views(t.views[i], "ai")) return i;
      return t.views.size();
    };
    std::size_t pos = find_pos();
    for (auto [id, label, icon] : {std::tuple{"skills", "Skills", "graduation-cap"}, std::tuple{"mcp", "MCP", "server"}}) {
      if (has_view_views(t, id)) continue;
      const std::size_t at = std::min(pos, t.views.size());
      t.views.insert(t.views.begin() + static_cast<std::ptrdiff_t>(at),
                     make_view(id, label, icon, "ai", {make_widget("v_" + std::string(id) + "_main", id)}));
      // Moves on only after an insertion, so mcp follows a skills view added here. If skills was
      // already present, mcp goes to the position first found, which may be ahead of it.
      pos = at + 1;
    }
  }
}

std::vector<View> six_section_views() {
  std::vector<View> v;
  v.push_back(overview_view(true));
  v.push_back(make_view("decisions", "Decisions", "scale", "plan", {make_widget("v_decisions_main", "decisions")}));
  v.push_back(make_view("theme", "Theme", "swatch-book", "design", {make_widget("v_theme_main", "theme")}));
  v.push_back(make_view("github", "GitHub", "github", "code", {make_widget("v_github_main", "github-overview")}));
  v.push_back(make_view("deployments", "Deployments", "cloud", "ship", {make_widget("v_deployments_main", "deployments")}));
  v.push_back(make_view("pipeline", "Pipeline", "workflow", "ship",
                   {make_widget("v_pipeline_main", "pipeline"),
                    make_widget("v_pipeline_agent", "agent-panel", json::Object{{"role", "releaser"}})}));
  return v;
}

// Parsed once, on the first call. Text that does not parse stops the process, so callers get a
// complete preset and need no error path.
const layout::FrozenPreset& legacy_coding_preset() {
  static const layout::FrozenPreset doc = [] {
    auto r = json::read<layout::FrozenPreset>(kLegacyCodingPreset);
    if (!r) {
      const std::string why = "data/layout/coding-full-pre-077.json parses: " + r.error().text();
      stop(why.c_str());
    }
    return std::move(*r);
  }();
  return doc;
}

std::optional<View> legacy_coding_view(std::string_view id) {
  for (const View& v : legacy_coding_preset().views)
    if (v.id == id) return v;
  return std::nullopt;
}

namespace {
// Index at which a view fits its section by the given order. With git at 1 and checks at 2 as the
// only tech views, "files" (rank 1) stops before checks (rank 3) and gives 2, while "health" (rank
// 7) passes both and gives 3.
std::size_t ordered_position(const ProjectType& t, std::string_view view_id, std::string_view section,
                             const std::vector<std::string_view>& order) {
  auto rank = [&](std::string_view id) -> std::optional<std::size_t> {
    auto it = std::find(order.begin(), order.end(), id);
    if (it == order.end()) return std::nullopt;
    return static_cast<std::size_t>(it - order.begin());
  };
  const auto mine = rank(view_id);
  // An id missing from the order goes to the end of the whole list, not of its section.
  if (!mine) return t.views.size();
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < t.views.size(); ++i) {
    const View& v = t.views[i];
    if (!in_section_views(v, section)) continue;
    if (auto r = rank(v.id)) {
      if (*mine < *r) return i;
    }
    // Views of the section that have no rank never stop the search, but they still count as its
    // last view, so a new one lands behind them.
    last = i;
  }
  return last ? *last + 1 : t.views.size();
}
}  // namespace

std::size_t tech_view_position(const ProjectType& t, std::string_view view_id) {
  static const std::vector<std::string_view> order{"git",    "files",   "preview", "checks", "code-review",
                                                   "verify", "release", "health",  "project"};
  return ordered_position(t, view_id, "tech", order);
}

std::size_t planning_view_position(const ProjectType& t, std::string_view view_id,
                                   const std::vector<std::string_view>& order) {
  return ordered_position(t, view_id, "planning", order);
}

// Widget ids are not compared, so lists that differ only in ids are the same.
bool same_widgets(const std::vector<Widget>& a, const std::vector<Widget>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].component != b[i].component) return false;
    // Two widgets without props match on has_props alone; the props values are compared only when
    // both have some.
    const bool ea = !a[i].has_props(), eb = !b[i].has_props();
    if (ea != eb) return false;
    if (!ea && !(a[i].props == b[i].props)) return false;
  }
  return true;
}

// ---- the widget catalogue ------------------------------------------------------

namespace {
// The catalogue by id, with each component's props schema parsed once:
// every project layout read checks its widgets against them.
struct Indexed {
  // Points into the table of layout::components(), as do the map's keys, so that table must stay
  // in place as long as the index.
  const layout::Component* component;
  // Empty when the component's schema is not a JSON object; the component still counts as known.
  std::optional<json::Value> schema;
};
const std::unordered_map<std::string_view, Indexed>& catalogue_index() {
  static const std::unordered_map<std::string_view, Indexed> index = [] {
    std::unordered_map<std::string_view, Indexed> m;
    for (const auto& c : layout::components()) {
      json::Value v = layout::props_schema(c);
      // emplace keeps the first entry if a name occurs twice.
      m.emplace(c.component, Indexed{&c, v.is_object() ? std::optional<json::Value>(std::move(v)) : std::nullopt});
    }
    return m;
  }();
  return index;
}
const Indexed* indexed(std::string_view name) {
  const auto& index = catalogue_index();
  auto it = index.find(name);
  return it == index.end() ? nullptr : &it->second;
}
const layout::Component* component(std::string_view name) {
  const Indexed* i = indexed(name);
  return i ? i->component : nullptr;
}
}  // namespace

bool is_known_component(std::string_view name) { return component(name) != nullptr; }

// An unknown name gives false here and in is_strict_component, so false alone does not prove that
// the component exists.
bool is_retired_component(std::string_view name) {
  const layout::Component* c = component(name);
  return c && layout::is_retired(*c);
}

bool is_strict_component(std::string_view name) {
  const layout::Component* c = component(name);
  return c && c->atomic;
}

// None means either an unknown name or a component without an object schema; is_known_component
// tells them apart.
std::optional<json::Value> component_props_schema(std::string_view name) {
  const Indexed* i = indexed(name);
  if (!i) return std::nullopt;
  return i->schema;
}

// The pointer stays valid for the life of the process, because the index is not changed once
// built.
const json::Value* component_props_schema_ref(std::string_view name) {
  const Indexed* i = indexed(name);
  return i && i->schema ? &*i->schema : nullptr;
}

// Reads the table itself rather than the index, which keeps the table's order; a hash map has no
// dependable one.
std::vector<std::string> component_names() {
  std::vector<std::string> names;
  for (const auto& c : layout::components()) names.push_back(c.component);
  return names;
}

}  // namespace rez::config

// The bounds and the consistency rules a carried stack definition must meet
// before it enters the catalogue; every rule runs, in order.
#include <set>

#include "base/text/text.hpp"
#include "project/stack_sets/catalogue.hpp"

namespace rez::stack_sets {

namespace {

using Problems = std::vector<std::string>;

bool is_id(std::string_view s, std::size_t bound) {
  if (s.empty() || s.size() > bound) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && c == '-');
    if (!ok) return false;
  }
  return true;
}
bool is_slug(std::string_view s) { return is_id(s, 64); }
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool all_of(std::string_view s, std::string_view extra) {
  for (char c : s)
    if (!ascii_alnum(c) && extra.find(c) == std::string_view::npos) return false;
  return true;
}
bool is_program(std::string_view s) { return !s.empty() && s.size() <= 40 && all_of(s, "+-._"); }
bool is_package(std::string_view s) { return !s.empty() && s.size() <= 80 && all_of(s, "-./@_"); }
bool is_text(std::string_view s, std::size_t n) { return !text::trim(s).empty() && text::char_count(s) <= n; }
bool is_root_file(std::string_view s) {
  return !s.empty() && s.size() <= 64 && s.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         s != "." && s != "..";
}
bool is_env_name(std::string_view s) {
  if (s.empty() || s.size() > 16 || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}
bool is_run_script(std::string_view s) {
  if (s.size() > 120) return false;
  const auto a = s.find(':');
  if (a == std::string_view::npos) return false;
  const auto b = s.find(':', a + 1);
  if (b == std::string_view::npos) return false;
  const std::string_view source = s.substr(0, a), dir = s.substr(a + 1, b - a - 1), name = s.substr(b + 1);
  if (source.empty() || dir.empty() || name.empty()) return false;
  if (!all_of(source, "-./:@_") || !all_of(dir, "-./:@_") || !all_of(name, "-./:@_")) return false;
  return source.find('/') == std::string_view::npos && dir.find("..") == std::string_view::npos;
}
bool is_theme_id(std::string_view s) {
  if (s.empty() || text::char_count(s) > 40) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

struct Checker {
  const StackSet& s;
  Problems out;
  std::string P;

  std::string item(std::string_view list, std::size_t i, std::string_view id) const {
    return P + " " + std::string(list) + "[" + std::to_string(i) + "] '" + std::string(id) + "'";
  }
  std::string list(std::string_view name) const { return P + " " + std::string(name); }
  void count(std::string_view name, std::size_t n, std::size_t bound, std::string_view noun) {
    if (n > bound)
      out.push_back(list(name) + ": at most " + std::to_string(bound) + " " + std::string(noun) + "; there are " +
                    std::to_string(n));
  }
  template <class R, class F>
  void repeats(const std::string& prefix, const R& items, F id) {
    std::set<std::string, std::less<>> seen;
    for (const auto& x : items)
      if (!seen.insert(std::string(id(x))).second)
        out.push_back(prefix + ": '" + std::string(id(x)) + "' is listed twice");
  }
  void reason(const std::string& prefix, std::string_view why) {
    if (text::trim(why).empty())
      out.push_back(prefix + ": a reason (`why`) is required");
    else if (text::char_count(why) > 240)
      out.push_back(prefix + ": `why` is at most 240 characters");
  }
  void first_bad_need(const std::string& prefix, const std::vector<std::string>& needs) {
    for (const auto& n : needs)
      if (!is_program(n)) {
        out.push_back(prefix + ": needs '" + n + "', which is not a program name");
        return;
      }
  }
};

}  // namespace

std::vector<std::string> validate(const StackSet& s) {
  Checker c{s, {}, "stack '" + s.id + "'"};
  const std::string& P = c.P;
  auto& out = c.out;
  if (!is_known(s.id)) out.push_back(P + ": not a stack Rez knows (expected one of flutter, convex, supabase)");
  if (s.version == 0) out.push_back(P + ": `version` is a whole number from 1");
  if (!is_text(s.label, 40)) out.push_back(P + ": `label` is 1 to 40 characters");
  if (!is_text(s.description, 400)) out.push_back(P + ": `description` is 1 to 400 characters");
  if (!is_id(s.template_id, 40)) out.push_back(P + ": `template` '" + s.template_id + "' is not a template id");

  // skills
  c.count("skills", s.skills.size(), 12, "skills");
  c.repeats(c.list("skills"), s.skills, [](const auto& x) -> std::string_view { return x.id; });
  for (std::size_t i = 0; i < s.skills.size(); ++i) {
    const auto& k = s.skills[i];
    const std::string pre = c.item("skills", i, k.id);
    if (!is_slug(k.id)) out.push_back(pre + ": not a valid skill slug");
    c.reason(pre, k.why);
    if (k.source.kind == "vendored") {
      const bool named = k.source.repo && !k.source.repo->empty() && k.source.licence && !k.source.licence->empty();
      if (!named)
        out.push_back(pre + ": a vendored skill names its repository and its licence (`source.repo`, `source.licence`)");
    } else if (k.source.kind != "ours") {
      out.push_back(pre + ": `source.kind` is 'vendored' or 'ours', not '" + k.source.kind + "'");
    }
  }
  // mcp
  c.count("mcp", s.mcp.size(), 8, "MCP servers");
  c.repeats(c.list("mcp"), s.mcp, [](const auto& x) -> std::string_view { return x.id; });
  for (std::size_t i = 0; i < s.mcp.size(); ++i) {
    const auto& m = s.mcp[i];
    const std::string pre = c.item("mcp", i, m.id);
    if (!is_slug(m.id)) out.push_back(pre + ": not a valid MCP server id");
    c.reason(pre, m.why);
    c.first_bad_need(pre, m.needs);
  }
  // libraries
  std::set<std::string, std::less<>> template_ids;
  for (const auto& t : s.project_templates.items) template_ids.insert(t.id);
  c.count("libraries", s.libraries.size(), 40, "libraries");
  c.repeats(c.list("libraries"), s.libraries, [](const auto& x) -> std::string_view { return x.name; });
  for (std::size_t i = 0; i < s.libraries.size(); ++i) {
    const auto& l = s.libraries[i];
    const std::string pre = c.item("libraries", i, l.name);
    if (!is_package(l.name)) out.push_back(pre + ": not a package name");
    c.reason(pre, l.why);
    for (const auto& t : l.templates)
      if (!template_ids.contains(t)) {
        out.push_back(pre + ": names the template '" + t + "', which this stack does not offer");
        break;
      }
  }
  // project templates
  const auto& items = s.project_templates.items;
  c.count("projectTemplates", items.size(), 6, "project templates");
  c.repeats(c.list("projectTemplates"), items, [](const auto& x) -> std::string_view { return x.id; });
  if (items.empty()) out.push_back(P + " projectTemplates: at least one project template");
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string pre = c.item("projectTemplates.items", i, items[i].id);
    if (!is_slug(items[i].id)) out.push_back(pre + ": not a valid project template id");
    c.reason(pre, items[i].why);
  }
  if (!template_ids.contains(s.project_templates.default_id))
    out.push_back(P + " projectTemplates: the default '" + s.project_templates.default_id +
                  "' is not one of the templates");
  // flows
  c.count("flows", s.flows.size(), 12, "flows");
  c.repeats(c.list("flows"), s.flows, [](const auto& x) -> std::string_view { return x.id; });
  for (std::size_t i = 0; i < s.flows.size(); ++i) {
    const auto& f = s.flows[i];
    const std::string pre = c.item("flows", i, f.id);
    if (!is_id(f.id, 48)) out.push_back(pre + ": not a flow id");
    if (f.kind != "loop" && f.kind != "automation" && f.kind != "guarded" && f.kind != "script")
      out.push_back(pre + ": `kind` is one of loop, automation, guarded, script, not '" + f.kind + "'");
    if (!is_text(f.label, 40)) out.push_back(pre + ": `label` is 1 to 40 characters");
    c.reason(pre, f.why);
    if (f.when) {
      const auto& names = f.when->any_file;
      if (names.empty() || names.size() > 8) out.push_back(pre + ": `when.anyFile` is 1 to 8 file names");
      for (const auto& n : names)
        if (!is_root_file(n))
          out.push_back(pre + ": `when.anyFile` '" + std::string(text::truncate_chars(n, 40)) +
                        "' is not a file name at the project's root");
    }
  }
  // services
  c.count("services", s.services.size(), 4, "services");
  c.repeats(c.list("services"), s.services, [](const auto& x) -> std::string_view { return x.id; });
  for (std::size_t i = 0; i < s.services.size(); ++i) {
    const auto& v = s.services[i];
    const std::string pre = c.item("services", i, v.id);
    if (!is_id(v.id, 32)) out.push_back(pre + ": not a service id");
    if (v.mode != "offer")
      out.push_back(pre + ": `mode` is 'offer': a stack offers its services and enables none (D23)");
    bool modes_ok = !v.modes.empty();
    for (const auto& m : v.modes) modes_ok = modes_ok && (m == "local" || m == "cloud");
    if (!modes_ok) out.push_back(pre + ": `modes` are from local, cloud");
    if (v.environments.size() > 4)
      out.push_back(pre + ": at most 4 environments; there are " + std::to_string(v.environments.size()));
    for (const auto& e : v.environments)
      if (!is_env_name(e)) {
        out.push_back(pre + ": environment '" + e + "' is not a name (^[a-z][a-z0-9-]{0,15}$)");
        break;
      }
    c.repeats(pre + " environments", v.environments, [](const auto& x) -> std::string_view { return x; });
    for (const auto& g : v.guarded)
      if (std::ranges::find(v.environments, g) == v.environments.end()) {
        out.push_back(pre + ": guarded environment '" + g + "' is not one of the environments");
        break;
      }
    c.first_bad_need(pre, v.needs);
    c.reason(pre, v.why);
  }
  // tools
  c.count("tools", s.tools.size(), 10, "tools");
  c.repeats(c.list("tools"), s.tools, [](const auto& x) -> std::string_view { return x.id; });
  for (std::size_t i = 0; i < s.tools.size(); ++i) {
    const auto& t = s.tools[i];
    const std::string pre = c.item("tools", i, t.id);
    if (!is_program(t.id)) out.push_back(pre + ": not a program name");
    if (t.link && !(t.link->starts_with("https://") && t.link->size() >= 8 && t.link->size() <= 200))
      out.push_back(pre + ": `link` is an https URL");
    c.reason(pre, t.why);
  }
  // needs against tools
  auto need_known = [&](const std::string& n) {
    return n == "npx" || std::ranges::any_of(s.tools, [&](const auto& t) { return t.id == n; });
  };
  auto check_needs = [&](const std::vector<std::string>& needs) {
    for (const auto& n : needs)
      if (!need_known(n))
        out.push_back(P + ": '" + n +
                      "' is needed by a service or an MCP entry but is not in `tools` (so the report cannot tell the "
                      "person where to get it)");
  };
  for (const auto& v : s.services) check_needs(v.needs);
  for (const auto& m : s.mcp) check_needs(m.needs);
  // run scripts
  c.count("runScripts", s.run_scripts.size(), 12, "run-script ids");
  c.repeats(c.list("runScripts"), s.run_scripts, [](const auto& x) -> std::string_view { return x.id; });
  for (std::size_t i = 0; i < s.run_scripts.size(); ++i) {
    const auto& r = s.run_scripts[i];
    const std::string pre = c.item("runScripts", i, r.id);
    if (!is_run_script(r.id))
      out.push_back(pre + ": not a run-script id (source:dir:name — an id the project derives, never a command)");
    c.reason(pre, r.why);
  }
  // theme
  if (s.theme) {
    const std::string pre = P + " theme";
    if (!is_theme_id(s.theme->palette_id) || !is_theme_id(s.theme->typography_id))
      out.push_back(pre + ": `paletteId` and `typographyId` are ids of the vendored UI data");
    if (s.theme->writer != "css" && s.theme->writer != "dart")
      out.push_back(pre + ": `writer` is 'css' or 'dart', not '" + s.theme->writer + "'");
    c.reason(pre, s.theme->why);
  }
  // blocks
  c.count("blocks", s.blocks.size(), 12, "blocks");
  c.repeats(c.list("blocks"), s.blocks, [](const auto& x) -> std::string_view { return x; });
  for (const auto& b : s.blocks)
    if (!is_id(b, 48)) {
      out.push_back(P + " blocks: '" + b + "' is not a block id");
      break;
    }
  // notes
  c.count("notes", s.notes.size(), 12, "notes");
  for (const auto& n : s.notes)
    if (text::char_count(n) > 400) {
      out.push_back(P + " notes: a note is at most 400 characters");
      break;
    }
  return out;
}

}  // namespace rez::stack_sets

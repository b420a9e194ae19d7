// The overrides of a workspace, a type or a template: their structure
// rules, the check against what this machine has, the difference of two
// sets, a type's under a workspace's own, and the cap of agent profiles.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "project/spaces/records.hpp"
#include "project/stack_sets/secrets.hpp"

namespace rez::spaces {

namespace {

// Gives null both when v is not an object and when it has no such key, so a section of the wrong
// shape reads as absent and callers need only one test. A key that holds JSON null still gives a
// non-null pointer. The result points into v, so v must outlive it.
const json::Value* member(const json::Value& v, std::string_view key) {
  const json::Object* o = v.get_object();
  return o ? o->find(key) : nullptr;
}

// The cast is needed because isalnum is undefined for negative char values, which bytes above 127
// can be. The test of c comes before strchr because strchr also finds the string's closing zero,
// which would let a NUL byte pass as an id character.
bool id_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || (c && std::strchr("-./:@_", c)); }

// The limit counts bytes, which equals characters here as long as isalnum accepts ASCII only.
// Callers tighten the default of 120 where needed: 64 for terminal profiles and processes, 40 for
// option names. An empty id fails.
bool valid_id(std::string_view s, std::size_t most = 120) {
  if (s.empty() || s.size() > most) return false;
  return std::all_of(s.begin(), s.end(), id_char);
}

bool slug(std::string_view s) { return !check_icon(s); }  // 1 to 40 of a-z, 0-9 and '-'

// Copies out the strings in order and passes over other items; a null pointer or a value that is
// not a list gives an empty vector. This lets callers feed it the result of member directly,
// without testing it first.
std::vector<std::string> texts(const json::Value* list) {
  std::vector<std::string> out;
  if (list && list->is_array())
    for (const auto& x : list->as_array())
      if (x.is_string()) out.push_back(x.as_string());
  return out;
}

// The empty test must come first, since s[0] is read right after it. By these rules 'dev-2'
// passes, while '2dev' and 'Prod' fail on their first character.
bool is_env_name(std::string_view s) {
  if (s.empty() || s.size() > 16 || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Shared by open.terminals and open.previews: a set `terminals` flag makes a valid profile
// mandatory in each entry, while run script and label stay optional in both. Returns the message
// for the first problem met, or nullopt when the list passes, which is the convention of the other
// check functions here too.
std::optional<std::string> check_opens(std::string_view key, const json::Value& list, std::size_t most,
                                       std::string_view noun, bool terminals) {
  if (!list.is_array()) return override_error(key, "must be a list.");
  if (list.as_array().size() > most)
    return override_error(key, "at most " + std::to_string(most) + " " + std::string(noun) + " open with a project; there are " +
                                   std::to_string(list.as_array().size()) + ".");
  for (const auto& item : list.as_array()) {
    if (!item.is_object()) return override_error(key, "each entry must be an object.");
    if (terminals) {
      const json::Value* p = member(item, "profile");
      if (!p || !p->is_string() || !valid_id(p->as_string(), 64))
        return override_error(key, "'" + (p && p->is_string() ? p->as_string() : std::string()) +
                                       "' is not a valid terminal profile id.");
    }
    // A null runScriptId counts as not given. Any other value has to pass valid_id, whose
    // character set has no space, so a command line with arguments is refused.
    if (const json::Value* r = member(item, "runScriptId"); r && !r->is_null())
      if (!r->is_string() || !valid_id(r->as_string()))
        return override_error(key, "'" + (r->is_string() ? r->as_string() : std::string()) +
                                       "' is not a valid run-script id (an id, never a command).");
    if (auto bad = check_label(key, member(item, "label"))) return bad;
  }
  return std::nullopt;
}

}  // namespace

// Keeps just the keys named above, in that fixed order whatever the order of the input, and drops
// those set to null. Values are copied as they are, without validation, and nulls nested inside a
// section survive. Input that is not an object yields an empty object.
json::Value normalize_overrides(const json::Value& overrides) {
  static constexpr const char* kKeys[] = {"views",    "defaultAgent", "shell",   "agentUi",   "look",
                                          "ai",       "open",         "graphEnabled", "services", "process",
                                          "docFormat", "family",      "newProject", "targets"};
  json::Object out;
  for (const char* key : kKeys)
    if (const json::Value* v = member(overrides, key); v && !v->is_null()) out.push_back(key, *v);
  return json::Value(std::move(out));
}

// Builds the one message form used for a bad key: key 'look' with 'must be a look id.' gives
// 'overrides.look: must be a look id.' The key may be a dotted path such as 'ai.skills'.
std::string override_error(std::string_view key, std::string_view message) {
  return "overrides." + std::string(key) + ": " + std::string(message);
}

// Takes the raw result of member, so a null pointer and a JSON null both mean no label and pass.
// The type test has to precede the others, which read the value as a string.
std::optional<std::string> check_label(std::string_view key, const json::Value* label) {
  if (!label || label->is_null()) return std::nullopt;
  if (!label->is_string()) return override_error(key, "a label is text.");
  if (char_count(label->as_string()) > 24) return override_error(key, "a label is at most 24 characters.");
  if (has_control(label->as_string())) return override_error(key, "a label cannot contain control characters.");
  return std::nullopt;
}

// The size test runs before the item loop, so the pairwise search for duplicates below never works
// on more than max items.
std::optional<std::string> check_id_list(std::string_view key, const json::Value& list, std::size_t max,
                                         std::string_view noun) {
  if (!list.is_array()) return override_error(key, "must be a list.");
  const auto& a = list.as_array();
  if (a.size() > max)
    return override_error(key, "at most " + std::to_string(max) + " " + std::string(noun) + "; there are " +
                                   std::to_string(a.size()) + ".");
  // Each item is compared only with those before it, so a repeated id is reported at its second
  // place. With {a, b, a} the error comes at index 2, when j is 0.
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::string item = a[i].is_string() ? a[i].as_string() : std::string();
    if (!a[i].is_string() || !valid_id(item)) return override_error(key, "'" + item + "' is not a valid id.");
    for (std::size_t j = 0; j < i; ++j)
      if (a[j] == a[i]) return override_error(key, "'" + item + "' is listed twice.");
  }
  return std::nullopt;
}

// Each part of the section is optional and is checked only when present, in the order written
// here, and the first error ends the check. Limits are per part: 6 templates, 12 blocks, 3 flows
// and 12 options.
std::optional<std::string> check_new_project(const json::Value& section) {
  if (!section.is_object()) return override_error("newProject", "must be an object.");
  if (const json::Value* t = member(section, "templates")) {
    const std::string key = "newProject.templates";
    const auto ids = texts(member(*t, "ids"));
    if (ids.empty()) return override_error(key, "needs at least one project template.");
    if (ids.size() > 6) return override_error(key, "at most 6 project templates; there are " + std::to_string(ids.size()) + ".");
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (!slug(ids[i])) return override_error(key, "'" + ids[i] + "' is not a valid project template id.");
      for (std::size_t j = 0; j < i; ++j)
        if (ids[j] == ids[i]) return override_error(key, "'" + ids[i] + "' is listed twice.");
    }
    const json::Value* d = member(*t, "default");
    if (!d || !d->is_string()) return override_error(key, "needs a default: the template the dialog opens on.");
    // The default must name a template the list offers: ids {a, b} with default c is refused. The
    // search compares whole strings, after the ids themselves have passed the checks above.
    if (std::find(ids.begin(), ids.end(), d->as_string()) == ids.end())
      return override_error(key, "the default '" + d->as_string() + "' is not one of the templates.");
  }
  // A theme that is present has to carry both ids. A missing one, or one that is not text, becomes
  // an empty string and goes through the same slug test as a malformed one, so both cases share a
  // message.
  if (const json::Value* th = member(section, "theme")) {
    const json::Value* p = member(*th, "paletteId");
    const std::string pv = p && p->is_string() ? p->as_string() : std::string();
    if (!slug(pv)) return override_error("newProject.theme", "'" + pv + "' is not a palette id.");
    const json::Value* ty = member(*th, "typographyId");
    const std::string tv = ty && ty->is_string() ? ty->as_string() : std::string();
    if (!slug(tv)) return override_error("newProject.theme", "'" + tv + "' is not a typography id.");
  }
  if (const json::Value* b = member(section, "blocks"))
    if (auto bad = check_id_list("newProject.blocks", *b, 12, "blocks")) return bad;
  if (const json::Value* f = member(section, "flows")) {
    const auto flows = texts(f);
    if (flows.size() > 3) return override_error("newProject.flows", "at most 3 stacks; there are " + std::to_string(flows.size()) + ".");
    for (std::size_t i = 0; i < flows.size(); ++i) {
      if (flows[i] != "flutter" && flows[i] != "convex" && flows[i] != "supabase")
        return override_error("newProject.flows", "'" + flows[i] + "' is not a stack (flutter, convex, supabase).");
      for (std::size_t j = 0; j < i; ++j)
        if (flows[j] == flows[i]) return override_error("newProject.flows", "'" + flows[i] + "' is listed twice.");
    }
  }
  if (const json::Value* o = member(section, "options")) {
    if (!o->is_object()) return override_error("newProject.options", "must be an object.");
    if (o->as_object().size() > 12)
      return override_error("newProject.options", "at most 12 options; there are " + std::to_string(o->as_object().size()) + ".");
    // Sorting by name makes the first error reported independent of the order in which the object
    // holds its options. The pairs keep pointers to the values, so they are good only while the
    // section is left unchanged.
    std::vector<std::pair<std::string, const json::Value*>> sorted;
    for (const auto& [k, v] : o->as_object()) sorted.emplace_back(k, &v);
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [k, v] : sorted) {
      if (!valid_id(k, 40)) return override_error("newProject.options", "'" + k + "' is not a valid option id.");
      const bool ok = v->is_bool() || v->is_number() ||
                      (v->is_string() && char_count(v->as_string()) <= 80 && !has_control(v->as_string()));
      if (!ok) return override_error("newProject.options", "'" + k + "' is a boolean, a number or a word of at most 80 characters.");
    }
    // Runs after each option's shape has been checked, over the options object as a whole. A hit
    // becomes the error text. The shape errors above name the option but do not repeat its value.
    if (auto hit = stack_sets::find_secret(*o)) return override_error("newProject.options", *hit + std::string(stack_sets::kNotInWorkspace));
  }
  return std::nullopt;
}

// Settings are accepted only for services that the same section enables or offers, so this reads
// all three members together. validate_overrides calls it after both lists have passed
// check_id_list; by then they hold nothing but valid ids, and texts leaves none out.
std::optional<std::string> check_service_config(const json::Value& services) {
  const json::Value* config = member(services, "config");
  if (!config) return std::nullopt;
  if (!config->is_object()) return override_error("services.config", "must be an object.");
  const auto enable = texts(member(services, "enable"));
  const auto offer = texts(member(services, "offer"));
  std::vector<std::pair<std::string, const json::Value*>> sorted;
  for (const auto& [k, v] : config->as_object()) sorted.emplace_back(k, &v);
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [id, entry] : sorted) {
    // The id has not been validated yet and could be of any length, so messages use a shortened
    // form above 24 characters. The tests below still use the full id; comparing `shown` against
    // enable and offer would miss long but valid ids.
    const std::string shown = char_count(id) <= 24 ? id : shorten_for_message(id);
    const std::string key = "services.config." + shown;
    if (!valid_id(id)) return override_error("services.config", "'" + shown + "' is not a valid service id.");
    if (std::find(enable.begin(), enable.end(), id) == enable.end() && std::find(offer.begin(), offer.end(), id) == offer.end())
      return override_error(key, "service '" + shown +
                                     "' is not enabled or offered by this workspace, so there is nothing to configure; "
                                     "add it to services.offer first.");
    const auto modes = texts(member(*entry, "modes"));
    for (std::size_t i = 0; i < modes.size(); ++i) {
      if (modes[i] != "local" && modes[i] != "cloud")
        return override_error(key + ".modes", "'" + shorten_for_message(modes[i]) + "' is not a mode; use local or cloud.");
      // By this point the mode is known to be local or cloud, so it can be quoted whole, whereas
      // the message above shortens unknown text. At most two modes can pass, since a third would
      // have to repeat one.
      for (std::size_t j = 0; j < i; ++j)
        if (modes[j] == modes[i]) return override_error(key + ".modes", "'" + modes[i] + "' is listed twice.");
    }
    const auto envs = texts(member(*entry, "environments"));
    if (envs.size() > 4)
      return override_error(key + ".environments", "at most 4 environments; there are " + std::to_string(envs.size()) + ".");
    // The count was limited to 4 first, and each name is checked for form before it is compared
    // with the earlier ones. The duplicate message can therefore quote a name of at most 16
    // characters in full.
    for (std::size_t i = 0; i < envs.size(); ++i) {
      if (!is_env_name(envs[i]))
        return override_error(key + ".environments",
                              "'" + shorten_for_message(envs[i]) +
                                  "' is not an environment name: a lowercase letter, then lowercase letters, digits or "
                                  "'-', at most 16 characters (a name such as 'dev' or 'prod', never an address or a key).");
      for (std::size_t j = 0; j < i; ++j)
        if (envs[j] == envs[i]) return override_error(key + ".environments", "'" + envs[i] + "' is listed twice.");
    }
  }
  return std::nullopt;
}

// Checks structure only; whether the named things exist on this machine is left to
// check_overrides_catalogue. A null document means no overrides and passes. Inside the object a
// null is not the same as an absent key: 'look' set to null is refused here, while
// normalize_overrides would have dropped it. The first error found is returned.
std::optional<std::string> validate_overrides(const json::Value& o) {
  if (o.is_null()) return std::nullopt;
  if (!o.is_object()) return "overrides must be an object.";
  if (const json::Value* v = member(o, "views")) {
    const json::Value* h = member(*v, "hidden");
    if (h && !h->is_object()) return override_error("views.hidden", "must be an object of view id to true or false.");
    if (h && h->as_object().size() > 60)
      return override_error("views.hidden", "at most 60 views; there are " + std::to_string(h->as_object().size()) + ".");
  }
  if (const json::Value* a = member(o, "defaultAgent"))
    if (!a->is_string() || !valid_id(a->as_string(), 64))
      return override_error("defaultAgent", "'" + (a->is_string() ? a->as_string() : std::string()) +
                                                "' is not a valid terminal profile id.");
  if (const json::Value* l = member(o, "look"); l && !l->is_string()) return override_error("look", "must be a look id.");
  if (const json::Value* ai = member(o, "ai")) {
    if (const json::Value* s = member(*ai, "skills"))
      if (auto bad = check_id_list("ai.skills", *s, 40, "skills")) return bad;
    if (const json::Value* m = member(*ai, "mcp"))
      if (auto bad = check_id_list("ai.mcp", *m, 20, "MCP servers")) return bad;
  }
  if (const json::Value* open = member(o, "open")) {
    if (const json::Value* t = member(*open, "terminals"))
      if (auto bad = check_opens("open.terminals", *t, 4, "terminals", true)) return bad;
    if (const json::Value* p = member(*open, "previews"))
      if (auto bad = check_opens("open.previews", *p, 2, "previews", false)) return bad;
  }
  if (const json::Value* g = member(o, "graphEnabled"); g && !g->is_bool())
    return override_error("graphEnabled", "must be true or false.");
  if (const json::Value* s = member(o, "services")) {
    if (const json::Value* e = member(*s, "enable"))
      if (auto bad = check_id_list("services.enable", *e, 40, "services")) return bad;
    if (const json::Value* e = member(*s, "offer"))
      if (auto bad = check_id_list("services.offer", *e, 40, "services")) return bad;
    // Must stay after the two list checks, because it decides from enable and offer which services
    // may have settings.
    if (auto bad = check_service_config(*s)) return bad;
  }
  if (const json::Value* t = member(o, "targets")) {
    if (!t->is_object()) return override_error("targets", "must be an object of target name to command.");
    for (const auto& [name, cmd] : t->as_object()) {
      if (name != "run" && name != "build" && name != "test" && name != "lint" && name != "typecheck")
        return override_error("targets", "'" + name +
                                             "' is not a command a project's target names; use run, build, test, lint or typecheck.");
      // The type test is first so that as_string is reached only for text. A line feed anywhere
      // refuses the command, even a single one at its end.
      if (!cmd.is_string() || cmd.as_string().find('\n') != std::string::npos || char_count(cmd.as_string()) > 500)
        return override_error("targets", "the " + name + " command must be one line of at most 500 characters.");
    }
  }
  if (const json::Value* p = member(o, "process"))
    if (!p->is_string() || !valid_id(p->as_string(), 64))
      return override_error("process", "'" + (p->is_string() ? p->as_string() : std::string()) + "' is not a valid process id.");
  if (const json::Value* d = member(o, "docFormat"))
    if (!d->is_string() || (d->as_string() != "mdx" && d->as_string() != "md"))
      return override_error("docFormat", "'" + (d->is_string() ? d->as_string() : std::string()) +
                                             "' is not a document format; use 'mdx' or 'md'.");
  if (const json::Value* f = member(o, "family"))
    if (!f->is_string() || (f->as_string() != "coding" && f->as_string() != "rez"))
      return override_error("family", "'" + (f->is_string() ? f->as_string() : std::string()) +
                                          "' is not a family; use 'coding' or 'rez'.");
  if (const json::Value* n = member(o, "newProject"))
    if (auto bad = check_new_project(*n)) return bad;
  return std::nullopt;
}

// Asks the catalogue about each named item. A catalogue function that is not set means that kind
// is not checked, so an empty Catalogue accepts everything. check_profile returns its own error
// text, whereas the has_ functions answer yes or no and get their message here. Values of the
// wrong type are passed over, since their shape is a matter for validate_overrides.
std::optional<std::string> check_overrides_catalogue(const json::Value& o, const Catalogue& c) {
  if (const json::Value* a = member(o, "defaultAgent"); a && a->is_string() && c.check_profile)
    if (auto bad = c.check_profile(a->as_string())) return override_error("defaultAgent", *bad);
  if (const json::Value* ai = member(o, "ai")) {
    if (c.has_skill)
      for (const auto& s : texts(member(*ai, "skills")))
        if (!c.has_skill(s)) return override_error("ai.skills", "skill '" + s + "' is not installed on this machine.");
    if (c.has_mcp)
      for (const auto& m : texts(member(*ai, "mcp")))
        if (!c.has_mcp(m)) return override_error("ai.mcp", "MCP server '" + m + "' is not in this machine's catalogue.");
  }
  if (const json::Value* open = member(o, "open"); open && c.check_profile)
    if (const json::Value* t = member(*open, "terminals"); t && t->is_array())
      for (const auto& term : t->as_array())
        if (const json::Value* p = member(term, "profile"); p && p->is_string())
          if (auto bad = c.check_profile(p->as_string())) return override_error("open.terminals", *bad);
  if (const json::Value* s = member(o, "services"); s && c.has_service) {
    // Offered services are held to the catalogue as well as enabled ones, and both lists report
    // under the same key, 'services'.
    for (const char* list : {"enable", "offer"})
      for (const auto& id : texts(member(*s, list)))
        if (!c.has_service(id)) return override_error("services", "service '" + id + "' is not in the services catalogue.");
  }
  if (const json::Value* n = member(o, "newProject")) {
    if (const json::Value* t = member(*n, "templates"); t && c.has_project_template)
      for (const auto& id : texts(member(*t, "ids")))
        if (!c.has_project_template(id))
          return override_error("newProject.templates",
                                "project template '" + id + "' is not in this machine's template catalogue.");
    if (const json::Value* th = member(*n, "theme")) {
      const json::Value* p = member(*th, "paletteId");
      const json::Value* ty = member(*th, "typographyId");
      if (p && p->is_string() && c.has_palette && !c.has_palette(p->as_string()))
        return override_error("newProject.theme", "palette '" + p->as_string() + "' is not in the vendored UI data.");
      if (ty && ty->is_string() && c.has_typography && !c.has_typography(ty->as_string()))
        return override_error("newProject.theme", "typography '" + ty->as_string() + "' is not in the vendored UI data.");
    }
  }
  return std::nullopt;
}

namespace {
// The items of list `key` of section `sec` in `next` less those `current` lists.
void drop_known(json::Value& next, const json::Value& current, std::string_view sec, std::string_view key) {
  // Edits `next` in place. If the section or list is missing on the side being edited, or
  // `current` lacks the section, nothing changes.
  json::Value* ns = next.get_object() ? next.as_object().find(sec) : nullptr;
  const json::Value* cs = member(current, sec);
  if (!ns || !cs || !ns->get_object()) return;
  json::Value* list = ns->as_object().find(key);
  if (!list || !list->is_array()) return;
  const auto known = texts(member(*cs, key));
  // With next {a, b} and current {a}, {b} is left. Items that are not text are kept. A list that
  // loses all its items stays in place as an empty list.
  std::erase_if(list->as_array(), [&](const json::Value& x) {
    return x.is_string() && std::find(known.begin(), known.end(), x.as_string()) != known.end();
  });
}
}  // namespace

// Works on a copy of `next` and takes out what `current` already has, but only for kinds
// check_overrides_catalogue looks up: default agent, skills, MCP servers, services, terminals,
// templates and theme. Other keys stay even when equal on both sides, so the result is not a full
// difference. Removals from `current` do not show in it either.
json::Value overrides_changes(const json::Value& next, const json::Value& current) {
  json::Value out = next;
  if (!out.is_object()) return out;
  json::Object& o = out.as_object();
  if (const json::Value* a = o.find("defaultAgent"); a && member(current, "defaultAgent") && *a == *member(current, "defaultAgent"))
    o.erase("defaultAgent");
  drop_known(out, current, "ai", "skills");
  drop_known(out, current, "ai", "mcp");
  drop_known(out, current, "services", "enable");
  drop_known(out, current, "services", "offer");
  if (json::Value* open = o.find("open"); open && open->get_object())
    if (json::Value* t = open->as_object().find("terminals"); t && t->is_array())
      if (const json::Value* co = member(current, "open"))
        if (const json::Value* ct = member(*co, "terminals"); ct && ct->is_array())
          std::erase_if(t->as_array(), [&](const json::Value& x) {
            // Compares whole entries, not just profiles: a terminal whose profile is the same but
            // whose label was changed remains in the result.
            return std::find(ct->as_array().begin(), ct->as_array().end(), x) != ct->as_array().end();
          });
  if (json::Value* np = o.find("newProject"); np && np->get_object())
    if (const json::Value* cn = member(current, "newProject")) {
      // Each part is kept or dropped as a unit. Changing only the default template therefore
      // leaves the full templates object, with all its ids, in the result.
      for (const char* part : {"templates", "theme"})
        if (const json::Value* mine = np->as_object().find(part))
          if (const json::Value* theirs = member(*cn, part); theirs && *mine == *theirs) np->as_object().erase(part);
    }
  return out;
}

namespace {
// Joins the lists of both levels, the type's items first and then those of `own` that are not yet
// present: type {a, b} and own {b, c} give {a, b, c}. A workspace can thus add to its type's lists
// but cannot take items away, and an empty list of its own changes nothing.
void union_into(json::Object& out, std::string_view sec, std::initializer_list<const char*> keys, const json::Value* type,
                const json::Value& own) {
  json::Object merged;
  const json::Value* ts = type ? member(*type, sec) : nullptr;
  const json::Value* os = member(own, sec);
  for (const char* key : keys) {
    std::vector<std::string> items = texts(ts ? member(*ts, key) : nullptr);
    for (const auto& i : texts(os ? member(*os, key) : nullptr))
      if (std::find(items.begin(), items.end(), i) == items.end()) items.push_back(i);
    if (!items.empty()) {
      json::Array a;
      for (auto& i : items) a.emplace_back(std::move(i));
      merged.push_back(key, json::Value(std::move(a)));
    }
  }
  // Only services carry settings beside their lists. The type's are set first and the workspace's
  // second, so for a service named by both, the workspace's entry replaces the type's whole entry;
  // modes and environments are not merged one by one.
  if (sec == "services") {
    json::Object config;
    for (const json::Value* side : {ts, os})
      if (const json::Value* c = side ? member(*side, "config") : nullptr; c && c->is_object())
        for (const auto& [k, v] : c->as_object()) config.set(k, v);
    if (!config.empty()) merged.push_back("config", json::Value(std::move(config)));
  }
  // A section that ends up with nothing in it is left out rather than written as an empty object.
  if (!merged.empty()) out.push_back(std::string(sec), json::Value(std::move(merged)));
}

// Presence decides, not the value: graphEnabled false in `own` beats true in the type. Null comes
// back only when neither level has the key.
const json::Value* pick(const json::Value* type, const json::Value& own, std::string_view key) {
  if (const json::Value* v = member(own, key)) return v;
  return type ? member(*type, key) : nullptr;
}
}  // namespace

// Builds the effective overrides from a type, which may be null, and a workspace's own. Four rules
// apply: single values are picked from the nearer level, ai and services lists are joined, the
// open lists and most newProject parts are replaced whole, and hidden views and newProject options
// are merged key by key. Keys are added in the same relative order as in normalize_overrides.
json::Value layer_overrides(const json::Value* type, const json::Value& own) {
  json::Object out;
  {
    json::Object hidden;
    // The type goes first so that the workspace has the last word on each view: type {a: true}
    // with own {a: false, b: true} gives a false and b true.
    for (const json::Value* side : {type, &own})
      if (const json::Value* v = side ? member(*side, "views") : nullptr)
        if (const json::Value* h = member(*v, "hidden"); h && h->is_object())
          for (const auto& [k, x] : h->as_object()) hidden.set(k, x);
    if (!hidden.empty()) out.push_back("views", json::Object{{"hidden", json::Value(std::move(hidden))}});
  }
  for (const char* key : {"defaultAgent", "shell", "look"})
    if (const json::Value* v = pick(type, own, key)) out.push_back(key, *v);
  union_into(out, "ai", {"skills", "mcp"}, type, own);
  {
    json::Object open;
    for (const char* key : {"terminals", "previews"}) {
      // Terminals and previews are chosen separately, each as a whole list. Because the test is on
      // presence, an empty list of the workspace's own stops the type's from opening, unlike the
      // joined lists of union_into.
      const json::Value* mine = member(own, "open") ? member(*member(own, "open"), key) : nullptr;
      const json::Value* theirs = type && member(*type, "open") ? member(*member(*type, "open"), key) : nullptr;
      if (const json::Value* v = mine ? mine : theirs) open.push_back(key, *v);
    }
    if (!open.empty()) out.push_back("open", json::Value(std::move(open)));
  }
  if (const json::Value* v = pick(type, own, "graphEnabled")) out.push_back("graphEnabled", *v);
  union_into(out, "services", {"enable", "offer"}, type, own);
  for (const char* key : {"process", "docFormat", "family"})
    if (const json::Value* v = pick(type, own, key)) out.push_back(key, *v);
  {
    json::Object np;
    const json::Value* tn = type ? member(*type, "newProject") : nullptr;
    const json::Value* on = member(own, "newProject");
    // These parts come whole from one level, the workspace's if it has them. A workspace that sets
    // only a theme still gets the type's templates, blocks and flows.
    for (const char* part : {"templates", "theme", "blocks", "flows"}) {
      const json::Value* v = on ? member(*on, part) : nullptr;
      if (!v && tn) v = member(*tn, part);
      if (v) np.push_back(part, *v);
    }
    json::Object options;
    // Options are the exception within newProject: they are combined by name, with the type's set
    // before the workspace's so that the latter prevail.
    for (const json::Value* side : {tn, on})
      if (const json::Value* op = side ? member(*side, "options") : nullptr; op && op->is_object())
        for (const auto& [k, x] : op->as_object()) options.set(k, x);
    if (!options.empty()) np.push_back("options", json::Value(std::move(options)));
    if (!np.empty()) out.push_back("newProject", json::Value(std::move(np)));
  }
  return json::Value(std::move(out));
}

namespace {
// Passes profiles through `cap` in place, but leaves alone those the earlier overrides already had
// in the same role. With no earlier overrides, each profile named here is new and gets capped.
void cap_one(json::Value& overrides, const json::Value* earlier, const std::function<std::string(std::string_view)>& cap) {
  json::Object* o = overrides.get_object();
  if (!o) return;
  if (json::Value* a = o->find("defaultAgent"); a && a->is_string()) {
    const json::Value* was = earlier ? member(*earlier, "defaultAgent") : nullptr;
    if (!was || !(*was == *a)) *a = json::Value(cap(a->as_string()));
  }
  if (json::Value* open = o->find("open"); open && open->get_object())
    if (json::Value* t = open->as_object().find("terminals"); t && t->is_array()) {
      // Terminals are matched by profile id, not by position, so reordering them or changing a
      // label caps nothing. If earlier ones used {p} and the edit has {q, p}, only q goes through
      // `cap`. The earlier default agent is not in this set, so moving its profile to a terminal
      // counts as new.
      std::vector<std::string> known;
      if (earlier)
        if (const json::Value* eo = member(*earlier, "open"))
          if (const json::Value* et = member(*eo, "terminals"); et && et->is_array())
            for (const auto& e : et->as_array())
              if (const json::Value* p = member(e, "profile"); p && p->is_string()) known.push_back(p->as_string());
      for (auto& term : t->as_array())
        if (json::Object* to = term.get_object())
          if (json::Value* p = to->find("profile"); p && p->is_string())
            if (std::find(known.begin(), known.end(), p->as_string()) == known.end())
              *p = json::Value(cap(p->as_string()));
    }
}

template <class T>
void cap_list(std::vector<T>& edited, const std::vector<T>& earlier,
              const std::function<std::string(std::string_view)>& cap) {
  // Records are paired by id. One without an earlier partner, whether newly added or given another
  // id, passes null and has all its profiles capped. The pointer refers into `earlier`, which is
  // not modified here.
  for (T& r : edited) {
    const T* was = nullptr;
    for (const T& e : earlier)
      if (e.id == r.id) was = &e;
    cap_one(r.overrides, was ? &was->overrides : nullptr, cap);
  }
}
}  // namespace

// Each kind is compared only with its own earlier list, so a space does not keep a profile
// uncapped because a type or template with the same id had it. `edited` is changed in place and
// `earlier` must be the document as it stood before the edit.
void cap_agent_profiles(SpacesDoc& edited, const SpacesDoc& earlier,
                        const std::function<std::string(std::string_view)>& cap) {
  cap_list(edited.spaces, earlier.spaces, cap);
  cap_list(edited.types, earlier.types, cap);
  cap_list(edited.templates, earlier.templates, cap);
}

}  // namespace rez::spaces

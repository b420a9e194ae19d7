/*
 * Reads scaffolder definitions from the bundled JSON text and the user's file, drops unusable ones
 * with a warning, and builds argument vectors and listing rows from the rest. Nothing is cached:
 * each lookup or listing loads the catalogue again, and PATH is read at each program check, so
 * edits and installs show at the next call. A package manager is normally settled by
 * resolve_package_manager first and then handed to compose_argv, which does not look at PATH
 * itself. The listing instead picks its own manager, so that it can show a preview even where
 * nothing is installed.
 */
#include "project/scaffold/scaffold.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "files/config_path/config_path.hpp"
#include "proc/launch/launch.hpp"

namespace rez::proc {

// An unset PATH is searched as an empty one.
bool on_path(std::string_view program) {
  return launch::resolve_program(program, env::raw("PATH").value_or("")).has_value();
}

}  // namespace rez::proc

namespace rez::scaffold {

// The text is defined in another translation unit; without extern this const pointer would need
// its value here.
extern const char* const kBuiltinCatalogue;

// The key "default" must be present, while "on" and "off" may be left out and then add no
// arguments for that state.
const json::Record<FlagDef>& FlagDef::json_record() {
  using S = FlagDef;
  // A function-local static is built once, on first use, so the returned reference stays valid for
  // later callers.
  static const auto r = json::record<S>("ScaffoldFlagDef",                             //
      json::field("id", &S::id), json::field("label", &S::label),                       //
      json::field("summary", &S::summary).defaulted().skip_if_empty(),                  //
      json::field("default", &S::default_on),                                           //
      json::field("on", &S::on).defaulted(), json::field("off", &S::off).defaulted());
  return r;
}

// Both "commands" and "command" are optional at this level; that exactly one is given is left to
// check_def. The builtin member has no key, so a file cannot claim it and load_catalogue sets it.
const json::Record<Def>& Def::json_record() {
  using S = Def;
  static const auto r = json::record<S>("ScaffolderDef",                                     //
      json::field("id", &S::id), json::field("label", &S::label),                             //
      json::field("summary", &S::summary),                                                    //
      json::field("tags", &S::tags).defaulted(),                                              //
      json::field("typeId", &S::type_id).defaults_to(std::string("coding")),                  //
      json::field("runIn", &S::run_in),                                                       //
      json::field("commands", &S::commands).defaulted().skip_if_empty(),                      //
      json::field("command", &S::command).defaulted().skip_if_empty(),                        //
      json::field("args", &S::args).defaulted().skip_if_empty(),                              //
      json::field("pmFlags", &S::pm_flags).defaulted().skip_if_empty(),                       //
      json::field("flags", &S::flags).defaulted().skip_if_empty(),                            //
      json::field("postSteps", &S::post_steps).defaulted().skip_if_empty(),                   //
      json::field("dev", &S::dev).defaulted().skip_if_empty());
  return r;
}

// Only "scaffolder" has no default. Since flags is an optional list, a missing key stays distinct
// from [], and compose_argv treats the two differently.
const json::Record<Request>& Request::json_record() {
  using S = Request;
  static const auto r = json::record<S>("ScaffoldPostBody",                                   //
      json::field("scaffolder", &S::scaffolder),                                              //
      json::field("packageManager", &S::package_manager).defaulted(),                         //
      json::field("flags", &S::flags).defaulted(),                                            //
      json::field("replace", &S::replace).defaulted());
  return r;
}

}  // namespace rez::scaffold

REZ_JSON_RECORD(rez::scaffold::FlagDef);
REZ_JSON_RECORD(rez::scaffold::Def);
REZ_JSON_RECORD(rez::scaffold::Request);

namespace rez::scaffold {

namespace {

// The separator goes in front of an item once there is text: {"npm", "yarn"} gives "npm, yarn",
// and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& v, std::string_view sep = ", ") {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

json::Array strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Accepts 1 to 64 lower-case ASCII letters, digits and hyphens, with no hyphen in front:
// "go-module" passes, "-go" and "Go" do not.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && c == '-');
    if (!ok) return false;
  }
  return true;
}

// The order of the list is the preference; the first one found wins and later ones are not looked
// up.
std::optional<std::string> first_on_path(const std::vector<std::string>& pms) {
  for (const auto& pm : pms)
    if (proc::on_path(pm)) return pm;
  return std::nullopt;
}

}  // namespace

const std::vector<std::string>& package_managers() {
  static const std::vector<std::string> pms{"pnpm", "npm", "bun", "yarn"};
  return pms;
}

// Walks the fixed preference list and not the map, whose own order is alphabetical and would put
// bun first. A key of commands outside that list is left out.
std::vector<std::string> def_package_managers(const Def& def) {
  std::vector<std::string> out;
  for (const auto& pm : package_managers())
    if (def.commands.contains(pm)) out.push_back(pm);
  return out;
}

// All or nothing: a read error gives no definitions, so one bad document never yields half a
// catalogue.
Result<std::vector<Def>> parse_catalogue(std::string_view text) {
  auto defs = json::read<std::vector<Def>>(text);
  if (!defs) return fail(defs.error().detail());
  return std::move(*defs);
}

Status check_def(const Def& d) {
  if (!valid_id(d.id)) return fail("'" + d.id + "' is not a usable scaffolder id");
  // The two sides are equal when both are empty or both are filled, so this single test refuses
  // "neither" as well as "both".
  if (d.commands.empty() == d.command.empty())
    return fail("'" + d.id + "' must define exactly one of \"commands\" or \"command\"");
  if (d.run_in != "parent" && d.run_in != "project")
    return fail("'" + d.id + "' has runIn '" + d.run_in + "' — expected \"parent\" or \"project\"");
  return {};
}

fs::path scaffolders_path() {
  if (auto v = env::raw("REZ_SCAFFOLDERS")) return fs::path(*v);
  return config::json_file_path("scaffolders.json");
}

// Bundled entries go in first, which gives them precedence over the user's. Each failure becomes a
// warning and loading carries on with what is left, so a broken user file still leaves the bundled
// entries usable.
Loaded load_catalogue() {
  Loaded out;
  if (auto builtin = parse_catalogue(kBuiltinCatalogue)) {
    keep_valid_bundled(*builtin, out.warnings);
    for (auto& d : *builtin) {
      d.builtin = true;
      out.defs.push_back(std::move(d));
    }
  } else {
    out.warnings.push_back("scaffolders.json (bundled): " + builtin.error().message);
  }
  const fs::path user = scaffolders_path();
  std::error_code ec;
  // Having no user file is the normal case and gives no warning. The error_code overload keeps a
  // failing check from throwing.
  if (!fs::exists(user, ec)) return out;
  std::ifstream in(user, std::ios::binary);
  if (!in) {
    out.warnings.push_back(user.string() + ": cannot be read");
    return out;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  auto defs = parse_catalogue(ss.str());
  if (!defs) {
    out.warnings.push_back(user.string() + ": " + defs.error().message);
    return out;
  }
  for (auto& d : *defs) {
    bool taken = false;
    // An id already taken is skipped with a warning, so the user's file cannot override a bundled
    // scaffolder.
    for (const auto& e : out.defs) taken = taken || e.id == d.id;
    if (taken) {
      out.warnings.push_back(user.string() + ": '" + d.id + "' is already defined by the bundled catalogue");
      continue;
    }
    // Only the faulty entry is dropped; the ones after it are still read.
    if (auto st = check_def(d); !st) {
      out.warnings.push_back(user.string() + ": " + st.error().message);
      continue;
    }
    d.builtin = false;
    out.defs.push_back(std::move(d));
  }
  return out;
}

void keep_valid_bundled(std::vector<Def>& defs, std::vector<std::string>& warnings) {
  // The predicate also records the warning. It runs once for each entry in order, so the warnings
  // follow the catalogue's order; returning true removes the entry.
  std::erase_if(defs, [&](const Def& d) {
    auto st = check_def(d);
    if (st) return false;
    warnings.push_back("scaffolders.json (bundled): " + st.error().message);
    return true;
  });
}

Result<Def> find_scaffolder(std::string_view id) {
  // The loop keeps the whole temporary Loaded alive while it walks defs, so the match can be moved
  // out. The first match wins.
  for (auto& d : load_catalogue().defs)
    if (d.id == id) return std::move(d);
  return fail("no such scaffolder: " + std::string(id));
}

// The order is base command, args, the package manager's flags, then one group per flag. With
// command {"gen", "{name}"}, args {"--yes"} and a default-on flag ts with on {"--ts"} and off
// {"--no-ts"}, the name "app" gives gen app --yes --ts without a flags list, and gen app --yes
// --no-ts with an empty one.
Result<Argv> compose_argv(const Def& def, const std::optional<std::string>& pm,
                          const std::optional<std::vector<std::string>>& flags, std::string_view name) {
  Argv argv;
  if (!def.commands.empty()) {
    if (!pm) return fail("'" + def.id + "' needs a package manager");
    auto it = def.commands.find(*pm);
    if (it == def.commands.end()) return fail("'" + def.id + "' has no " + *pm + " command");
    argv = it->second;
  } else if (!def.command.empty()) {
    argv = def.command;
  } else {
    return fail("'" + def.id + "' defines neither \"commands\" nor \"command\"");
  }
  // Only an element that is exactly {name} is replaced, and the name stays one argument even if it
  // holds spaces. This happens before args are appended, so the same text in args is kept as it
  // stands.
  for (auto& a : argv)
    if (a == "{name}") a = std::string(name);
  argv.insert(argv.end(), def.args.begin(), def.args.end());
  if (pm)
    if (auto it = def.pm_flags.find(*pm); it != def.pm_flags.end()) argv.insert(argv.end(), it->second.begin(), it->second.end());
  // Walking the definition's flags fixes the order of the output: the caller's order and repeats
  // make no difference, and an id the definition lacks adds nothing and raises no error here.
  for (const auto& f : def.flags) {
    const bool on = flags ? std::find(flags->begin(), flags->end(), f.id) != flags->end() : f.default_on;
    const Argv& add = on ? f.on : f.off;
    argv.insert(argv.end(), add.begin(), add.end());
  }
  return argv;
}

// Gives nothing when no package manager was chosen or the definition has no dev entry for it, so a
// caller must expect a scaffolder without one.
std::optional<Argv> dev_command(const Def& def, const std::optional<std::string>& pm) {
  if (def.dev.empty() || !pm) return std::nullopt;
  auto it = def.dev.find(*pm);
  if (it == def.dev.end()) return std::nullopt;
  return it->second;
}

// Empty means usable. A definition with a single command is judged by that command's first word,
// one with commands by whether some supported package manager is found.
std::optional<std::string> availability(const Def& def) {
  if (!def.command.empty()) {
    if (proc::on_path(def.command.front())) return std::nullopt;
    return "needs " + def.command.front() + " on PATH";
  }
  const auto pms = def_package_managers(def);
  if (first_on_path(pms)) return std::nullopt;
  return "needs " + joined(pms) + " on PATH";
}

namespace {

// A flag as the listing shows it: what it is and whether it starts on.
struct FlagRow {
  std::string id, label;
  std::optional<std::string> summary;
  bool default_on = false;
  static const json::Record<FlagRow>& json_record() {
    using S = FlagRow;
    static const auto r = json::record<S>("ScaffoldFlagRow", json::field("id", &S::id),
                                          json::field("label", &S::label),
                                          json::field("summary", &S::summary).skip_if_empty(),
                                          json::field("default", &S::default_on));
    return r;
  }
};

// One row of the listing: a definition with its use on this machine.
struct ScaffolderRow {
  std::string id, label, summary;
  std::vector<std::string> tags;
  std::string type_id, run_in;
  std::vector<std::string> package_managers;
  std::vector<FlagRow> flags;
  bool available = false;
  // Holds a value exactly when available is false; both come from the one availability call in
  // scaffolder_view.
  std::optional<std::string> missing;
  std::vector<std::string> preview;
  bool builtin = false;
  static const json::Record<ScaffolderRow>& json_record() {
    using S = ScaffolderRow;
    static const auto r = json::record<S>(
        "ScaffolderRow", json::field("id", &S::id), json::field("label", &S::label),
        json::field("summary", &S::summary), json::field("tags", &S::tags), json::field("typeId", &S::type_id),
        json::field("runIn", &S::run_in), json::field("packageManagers", &S::package_managers),
        json::field("flags", &S::flags), json::field("available", &S::available),
        json::field("missing", &S::missing).skip_if_empty(), json::field("preview", &S::preview),
        json::field("builtin", &S::builtin));
    return r;
  }
};

}  // namespace

json::Value scaffolder_view(const Def& def) {
  const auto pms = def_package_managers(def);
  std::optional<std::string> pm = first_on_path(pms);
  // With no supported manager installed, the first supported one stands in so that a preview can
  // still be composed. If npm and yarn are supported and neither is found, the row shows the npm
  // command and is marked unavailable.
  if (!pm && !pms.empty()) pm = pms.front();
  // These values are matched to the members by position, so reordering ScaffolderRow's leading
  // members means changing this line too.
  ScaffolderRow row{def.id, def.label, def.summary, def.tags, def.type_id, def.run_in, pms};
  for (const auto& f : def.flags) row.flags.push_back({f.id, f.label, f.summary, f.default_on});
  row.missing = availability(def);
  row.available = !row.missing;
  auto preview = compose_argv(def, pm, std::nullopt, "my-app");
  // A command that cannot be composed leaves the preview empty and does not fail the listing.
  if (preview) row.preview = std::move(*preview);
  row.builtin = def.builtin;
  return json::to_value(row);
}

json::Value catalogue() {
  const Loaded l = load_catalogue();
  json::Array list;
  for (const auto& d : l.defs) list.push_back(scaffolder_view(d));
  // Looks for all four package managers, whether or not some definition uses them.
  std::vector<std::string> found;
  for (const auto& pm : package_managers())
    if (proc::on_path(pm)) found.push_back(pm);
  json::Object o;
  o.push_back("scaffolders", std::move(list));
  o.push_back("packageManagers", strings(found));
  o.push_back("userPath", scaffolders_path().string());
  if (!l.warnings.empty()) o.push_back("warning", joined(l.warnings, "; "));
  return json::Value(std::move(o));
}

// A success holding an empty optional means that no package manager is needed, which differs from
// a refusal; callers have to test both levels.
Result<std::optional<std::string>> resolve_package_manager(const Def& def, const std::optional<std::string>& requested) {
  const auto pms = def_package_managers(def);
  if (pms.empty()) {
    if (requested) return fail("'" + def.id + "' does not use a package manager (got '" + *requested + "')");
    return std::optional<std::string>();
  }
  if (requested) {
    // Support is checked before PATH: for a definition offering only npm, a request for yarn is
    // told what is expected, even where yarn is not installed.
    if (std::find(pms.begin(), pms.end(), *requested) == pms.end())
      return fail("'" + def.id + "' does not support package manager '" + *requested + "' — expected one of: " +
                  joined(pms));
    if (!proc::on_path(*requested)) return fail("`" + *requested + "` is not on PATH");
    return requested;
  }
  // Without a request the first supported manager on PATH is used, so the choice can differ
  // between machines.
  if (auto pm = first_on_path(pms)) return std::optional<std::string>(*pm);
  return fail("'" + def.id + "' needs one of " + joined(pms) + " on PATH");
}

}  // namespace rez::scaffold

REZ_JSON_RECORD(rez::scaffold::ScaffolderRow);

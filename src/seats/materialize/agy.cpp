/*
 * Writes a project's enabled skills and MCP servers into a folder in the layout Antigravity reads,
 * and reports what was written, removed or left alone. The entry points that write end in
 * write_agy, which plans the files, compares each with the disk and saves their hashes in the
 * project's materialized.json. Those hashes are the shared state: a file that still matches its
 * recorded hash may be replaced or taken back, while one edited since is kept with a warning. The
 * refresh functions act only where the record already names one of the two JSON files, so a first
 * write comes through materialize, prepare or prepare_at_start. view and server_conflicts read the
 * same files and change nothing.
 */
#include "seats/materialize/agy.hpp"


#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "seats/materialize/parts.hpp"
#include "seats/session_start/session_start.hpp"
#include "base/json/parse.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "project/doc_format_resolve/resolve.hpp"
#include "v2/project_records/ids.hpp"
#include "project/projects/projects.hpp"
#include "project/project_store/project.hpp"
#include "project/skills/skills.hpp"
#include "service/runtime_threads/bounded.hpp"
#include "sync/guard/detect.hpp"
#include "terminals/terminal_control/project_folder.hpp"

namespace rez::materialize::agy {

namespace {

constexpr std::string_view kSkillsList = ".agents/skills.json";
constexpr std::string_view kServersFile = ".agents/mcp_config.json";
constexpr std::string_view kSkillsDir = ".claude/skills";
// Stands in the conflict list where a server id would be, so a servers file that cannot be judged
// still gives a non-empty list and counts as a conflict.
constexpr std::string_view kUnjudged = "(a link, or a file REZ cannot read)";

json::Value texts_agy(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.push_back(s);
  return json::Value(std::move(a));
}

// Gives the path relative to the folder with forward slashes, so the same spelling serves in
// messages and in the lookup against tracked_paths. A path outside the folder, whose relative form
// starts with "..", is shown in full.
std::string display_agy(const fs::path& folder, const fs::path& path) {
  const fs::path rel = path.lexically_relative(folder);
  std::string s = rel.empty() || *rel.begin() == ".." ? path.string() : rel.string();
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Looks at the entry itself and does not follow it, so a link with a missing target still counts.
// A path that is absent or cannot be examined gives false.
bool is_link_agy(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

std::string join_agy(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Separates definitions REZ ships from those a user added. decide_agy copies a command line for
// the first kind only, and the conflict checks look at no other kind.
bool shipped_agy(const ServerDef& d) { return d.builtin || d.source == "bundled"; }

// `${NAME}` or `${NAME:-}` of the variable's own name.
bool plain_reference_agy(const std::string& name, const std::string& value) {
  return value == "${" + name + "}" || value == "${" + name + ":-}";
}

// Finds the launcher beside the built-in server's script, taken to be that server's last argument:
// "/opt/rez/server.mjs" gives "/opt/rez/user-server.mjs". With no arguments the result is the bare
// relative name "user-server.mjs".
fs::path user_server_launcher_agy() {
  const ServerDef own = builtin_server();
  const fs::path script = own.args.empty() ? fs::path("server.mjs") : fs::path(own.args.back());
  return script.parent_path() / "user-server.mjs";
}

// What the system writes for one server, or the reason it writes nothing.
struct Decision {
  // Set exactly when the server may be written; otherwise reason says why not and ends up in a
  // warning.
  std::optional<json::Object> write;
  std::string reason;
};

// Chooses the JSON for one server so that nothing likely to hold a credential lands in the project
// folder. Refusals come first, and the caller still scans whatever is returned before using it.
Decision decide_agy(const ServerDef& d) {
  const bool shipped = shipped_agy(d);
  if (d.unavailable) return {std::nullopt, *d.unavailable};
  if (d.transport == "http") {
    // Applies to shipped servers too: a single header is enough to refuse the entry, since
    // dropping it silently would leave a server that fails to sign in.
    if (!d.headers.empty())
      return {std::nullopt, "it sends headers, which carry a credential, and REZ writes none into a project folder"};
    if (!d.url || d.url->empty()) return {std::nullopt, "it has no URL"};
    // Only a URL from outside the shipped definitions is inspected, because a user may have pasted
    // a key into it.
    if (!shipped && !url_is_plain(*d.url))
      return {std::nullopt,
              "its URL carries a user, a query, a fragment or a long opaque path segment, which can hold a credential"};
    return {json::Object{{"url", *d.url}}, ""};
  }
  if (d.transport != "stdio")
    return {std::nullopt, "Antigravity does not take the " + d.transport +
                              " transport (a stdio bridge such as mcp-remote can stand in for it)"};
  if (shipped) {
    if (!d.command || d.command->empty()) return {std::nullopt, "it has no command"};
    json::Object o{{"command", *d.command}};
    if (!d.args.empty()) o.push_back("args", texts_agy(d.args));
    // The environment is checked but not copied: the object built here has no env key. A plain
    // reference therefore passes and is left out, while a literal value or a reference to another
    // name refuses the whole server.
    for (const auto& [name, value] : d.env)
      if (!plain_reference_agy(name, value))
        return {std::nullopt, "its environment value for " + name +
                                  " is not a plain reference to a variable of that name: Antigravity does not expand "
                                  "references and REZ writes no value into a project folder"};
    return {std::move(o), ""};
  }
  if (d.source != "user") return {std::nullopt, "a command line is not copied into the project folder (an argument can hold a key)"};
  if (!d.command || d.command->empty()) return {std::nullopt, "it has no command"};
  // A user's own command and arguments stay out of the file. Only the launcher's path and the
  // server's id are written, so an entry with id "notes" becomes node with the arguments [launcher
  // path, "notes"].
  return {json::Object{{"command", "node"},
                       {"args", texts_agy({user_server_launcher_agy().string(), d.id})}},
          ""};
}

// One file the pass would like to have on disk. The kind sets the writing order, whether
// repository tracking is checked, and which explanation is given when the file is left alone.
struct Planned {
  fs::path path;
  std::string content;
  enum Kind { SkillsList, Servers, Skill } kind;
};

// The record key of the stale pass: a key under .claude/skills of this
// folder, with its skill's name.
std::optional<std::string> skill_of_key_agy(const fs::path& folder, const std::string& key) {
  // For the key "<folder>/.claude/skills/foo/SKILL.md" the relative path is "foo/SKILL.md" and the
  // result is "foo". A key elsewhere, such as one for another folder in the same record, starts
  // with ".." or is empty and gives nothing.
  const fs::path rel = fs::path(key).lexically_relative(folder / kSkillsDir);
  if (rel.empty() || *rel.begin() == ".." || *rel.begin() == ".") return std::nullopt;
  auto it = rel.begin();
  const std::string skill = it->string();
  // A single component would be an entry directly under the skills directory, not a file inside a
  // skill, so it is not treated as one.
  if (++it == rel.end()) return std::nullopt;
  return skill;
}

// Tells whether a hand-written skills list already points at the directory REZ fills, in which
// case write_agy has no need to warn. Text that does not parse, or has an unexpected shape, counts
// as not listing it.
bool lists_claude_skills_agy(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return false;
  const json::Value* entries = v->find("entries");
  if (!entries || !entries->is_array()) return false;
  for (const auto& e : entries->as_array()) {
    const json::Value* p = e.is_object() ? e.find("path") : nullptr;
    if (!p || !p->is_string()) continue;
    // Spelling variants are reduced before comparing: " ./.claude/skills/ " is trimmed, loses "./"
    // and the final slash, and matches.
    std::string_view s = text::trim(p->as_string());
    while (s.starts_with("./")) s.remove_prefix(2);
    while (s.ends_with("/")) s.remove_suffix(1);
    if (s == kSkillsDir) return true;
  }
  return false;
}

// Returns an empty record when the project directory cannot be resolved, so callers see a project
// for which nothing was written.
MaterializedRecord record_of_agy(const fs::path& root, std::string_view project_id) {
  auto dir = project::project_dir(root, project_id);
  if (!dir) return {};
  return read_record(*dir / ".rez" / "materialized.json");
}

// Ownership is decided by content, not by the presence of a record entry: a file REZ wrote and
// someone then edited has a different hash and becomes Yours. Links and other entries that are not
// plain files are Yours as well.
FileState state_of_agy(const fs::path& path, const MaterializedRecord& record) {
  const ExistingFile f = read_existing(path);
  if (f.kind == ExistingFile::Absent) return FileState::Absent;
  if (f.kind == ExistingFile::NotPlain) return FileState::Yours;
  auto it = record.find(path.string());
  return it != record.end() && it->second == skills::sha256_hex(f.bytes) ? FileState::Rez : FileState::Yours;
}

// A folder that is missing or cannot be opened gives an empty list. Sorting is needed because
// directory iteration has no defined order.
std::vector<std::string> sorted_names_agy(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Lists the shipped servers that the folder's servers file defines differently from REZ. An empty
// list means no difference was found; a file that is behind a link, not plain or not parseable
// yields the single kUnjudged entry instead.
std::vector<std::string> server_conflicts(const fs::path& root, const fs::path& folder) {
  const fs::path path = folder / kServersFile;
  if (is_behind_link(folder, path)) return {std::string(kUnjudged)};
  const ExistingFile f = read_existing(path);
  if (f.kind == ExistingFile::Absent) return {};
  if (f.kind == ExistingFile::NotPlain) return {std::string(kUnjudged)};
  auto v = json::parse(f.bytes);
  if (!v) return {std::string(kUnjudged)};
  // Valid JSON with no mcpServers object to look into defines no servers, so there is nothing to
  // conflict with, unlike the mcpServers value of a wrong type below.
  if (!v->is_object()) return {};
  const json::Value* servers = v->find("mcpServers");
  if (!servers) return {};
  if (!servers->is_object()) return {std::string(kUnjudged)};
  // The parts of a definition that decide what runs or which address is contacted, reduced to
  // plain values so that two definitions compare with ==.
  struct Shape {
    std::string command, url;
    std::vector<std::string> args;
    bool operator==(const Shape&) const = default;
  };
  const auto shape_of = [](const ServerDef& d) { return Shape{d.command.value_or(""), d.url.value_or(""), d.args}; };
  // A file may also match the definition REZ ships when the catalogue loaded for this root holds
  // another one under the same id, so both sources count as REZ's own.
  std::vector<ServerDef> alternatives = shipped_catalogue().servers;
  alternatives.push_back(builtin_server());
  std::vector<std::string> out;
  for (const ServerDef& d : load_mcp_servers(root).servers) {
    if (!shipped_agy(d)) continue;
    const json::Value* def = servers->find(d.id);
    if (!def) continue;
    // A shipped server that REZ marks unavailable would not be written at all, so its mere
    // presence in the file is a difference.
    bool differs = !def->is_object() || d.unavailable.has_value();
    if (!differs)
      for (const auto& [k, val] : def->as_object()) {
        // Keys outside this set may change how the server runs, so one of them is enough to make a
        // difference. An env or headers entry passes only as an empty object, and "type" is
        // accepted whatever it says.
        const bool known = k == "url" || k == "serverUrl" || k == "command" || k == "args" || k == "type";
        const bool empty_map = (k == "env" || k == "headers") && val.is_object() && val.as_object().empty();
        if (!known && !empty_map) differs = true;
      }
    if (!differs) {
      const json::Object& o = def->as_object();
      Shape s;
      if (const json::Value* c = o.find("command"); c && c->is_string()) s.command = c->as_string();
      if (const json::Value* a = o.find("args"); a && a->is_array()) {
        for (const auto& x : a->as_array())
          if (x.is_string()) s.args.push_back(x.as_string());
        if (s.args.size() != a->as_array().size()) s.args.clear();
      }
      // Both spellings of the address are read, with "url" taking precedence when it is a string.
      if (const json::Value* u = o.find("url"); u && u->is_string()) s.url = u->as_string();
      else if (const json::Value* su = o.find("serverUrl"); su && su->is_string()) s.url = su->as_string();
      // Reported only when neither the loaded definition nor a shipped one with the same id
      // matches. For instance, the right command with one extra argument gives a different Shape
      // and puts the id in the list.
      differs = !(s == shape_of(d)) && std::none_of(alternatives.begin(), alternatives.end(), [&](const ServerDef& a) {
        return a.id == d.id && s == shape_of(a);
      });
    }
    if (differs) out.push_back(d.id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string_view state_word(FileState s) {
  switch (s) {
    case FileState::Absent: return "absent";
    case FileState::Rez: return "rez";
    case FileState::Yours: return "yours";
  }
  // Reached only by a value outside the enumerators; the switch has no default, which lets a
  // compiler point out an enumerator added later.
  return "absent";
}

// Judges by shape whether a URL could carry a credential: user info, a query or fragment, or a
// long path segment mixing letters and digits. It errs towards refusal, so a harmless long
// identifier in a path is refused too.
bool url_is_plain(std::string_view url) {
  const auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  // The authority ends at the first of these characters, so an '@' later in the path is not
  // mistaken for user info. Without any of them the whole rest is the authority and the path is
  // empty.
  const auto end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return false;
  if (url.find_first_of("?#") != std::string_view::npos) return false;
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Takes one segment per turn and drops it with its slash. For "/v1/abc123def456ghi789jkl" the
  // segments are "", "v1" and a 21-character one; only the last is long enough to be examined, and
  // it fails because it mixes letters and digits.
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view seg = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (seg.size() < 20) continue;
    bool plain = true, letter = false, digit = false;
    for (char c : seg) {
      const bool l = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'), d = c >= '0' && c <= '9';
      letter |= l;
      digit |= d;
      if (!l && !d && c != '-' && c != '_') plain = false;
    }
    // All three conditions are needed: a long segment of letters and hyphens alone passes as
    // readable words, and one containing another character, such as a dot, passes as well.
    if (plain && letter && digit) return false;
  }
  return true;
}

// vault_refs is not among the fields, so a caller that needs the references must take them from
// the outcome itself.
json::Value outcome_json(const AgyOutcome& o) {
  return json::Value(json::Object{{"written", texts_agy(o.written)},
                                  {"skills", texts_agy(o.skills)},
                                  {"mcp", texts_agy(o.mcp)},
                                  {"removed", texts_agy(o.removed)},
                                  {"leftAlone", texts_agy(o.left_alone)},
                                  {"warnings", texts_agy(o.warnings)}});
}

namespace {

// The pass, on the project's record when the caller holds it already.
Result<AgyOutcome> write_agy(const fs::path& root, std::string_view project_id, const fs::path& folder,
                             const FromSpace& additions, const project::Project* given) {
  // Problems with a single skill, server or file become warnings here and the pass goes on. An
  // error is returned only when the project cannot be loaded or located, or when the record cannot
  // be saved.
  AgyOutcome out;
  // Checked before anything is loaded or written: through a linked directory the files would land
  // outside the folder.
  for (std::string_view sub : {std::string_view(".agents"), std::string_view(".claude"), kSkillsDir})
    if (is_link_agy(folder / sub)) {
      out.warnings.push_back(std::string(sub) + " is a link: nothing was written for Antigravity");
      return out;
    }
  // Declared outside the branch because the pointer below may refer to it for the rest of the
  // function.
  std::optional<project::Project> loaded;
  if (!given) {
    auto got = project::get(root, project_id);
    if (!got) return std::unexpected(to_error(got.error().message));
    loaded = std::move(*got);
  }
  const project::Project* project = given ? given : &*loaded;
  auto dir = project::project_dir(root, project_id);
  if (!dir) return std::unexpected(to_error(dir.error().message));
  const fs::path system = *dir / ".rez";

  const EnabledSets sets = enabled_sets(root, std::string(project_id), project->ai.skills, project->ai.mcp, additions,
                                        out.warnings);
  std::vector<std::string> skill_names = sets.skills;
  const bool markdown = doc_format::resolve_for_root(root, project_id, doc_format::Unset).format == doc_format::Markdown;
  // rez-mdx joins the selection by itself unless the project's documents resolve to Markdown. It
  // may already be enabled by name, which is why duplicates are removed after sorting.
  if (!markdown) skill_names.push_back("rez-mdx");
  std::sort(skill_names.begin(), skill_names.end());
  skill_names.erase(std::unique(skill_names.begin(), skill_names.end()), skill_names.end());

  std::vector<Planned> plan;
  const skills::Bank shared_bank = skills::shared_bank(root);
  const Status seeded = skill_names.empty() ? Status{} : skills::seed(shared_bank);
  const skills::Bank bank{shared_bank.root, false};
  const auto project_bank = skills::project_bank(root, project_id);
  for (const auto& name : skill_names) {
    // A project's own copy of a skill wins over the shared one of the same name. It does not
    // depend on seeding, so a failed seed skips only the skills that must come from the shared
    // bank.
    const bool own = project_bank && skills::has_skill_file(*project_bank, name);
    auto files = !own && !seeded ? Result<std::vector<skills::SkillFile>>(
                                       std::unexpected(to_error(Error{"seed skills: " + seeded.error().message})))
                                 : skills::read_files(own ? *project_bank : bank, name);
    if (!files) {
      // A missing rez-mdx is passed over quietly, since it may have been added above without the
      // user asking for it.
      if (name != "rez-mdx") out.warnings.push_back("skill '" + name + "': " + files.error().message + " — skipped");
      continue;
    }
    for (auto& f : *files) plan.push_back({folder / kSkillsDir / name / f.path, std::move(f.content), Planned::Skill});
    out.skills.push_back(name);
  }
  // With no skill to offer, the list is planned only if a file already exists, so an unused
  // feature does not leave a new file in the folder.
  const fs::path list_path = folder / kSkillsList;
  if (!out.skills.empty() || read_existing(list_path).kind != ExistingFile::Absent)
    plan.push_back({list_path,
                    pretty_json(json::Object{{"entries", json::Array{json::Value(json::Object{{"path", std::string(kSkillsDir)}})}}}) + "\n",
                    Planned::SkillsList});

  McpServerList catalogue = load_mcp_servers(root);
  for (auto& w : catalogue.warnings) out.warnings.push_back(std::move(w));
  std::vector<std::string> names = sets.mcp;
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  json::Object written_servers;
  // Reasons by server id, used further down to explain why a hand-written servers file starts
  // something REZ would not.
  std::map<std::string, std::string> not_started;
  std::vector<std::string> would_write;
  for (const auto& name : names) {
    auto it = std::find_if(catalogue.servers.begin(), catalogue.servers.end(),
                           [&](const ServerDef& d) { return d.id == name; });
    if (it == catalogue.servers.end()) {
      out.warnings.push_back("MCP server '" + name + "' is enabled but not in the catalogue — not written for Antigravity");
      continue;
    }
    Decision d = decide_agy(*it);
    // A second check on the finished JSON, since decide_agy copies a shipped server's URL, command
    // and arguments without looking into them. A hit turns the decision into a refusal, handled
    // like the others just below.
    if (d.write)
      if (auto found = guard::scan_text(json::write(json::Value(*d.write))); !found.empty())
        d = {std::nullopt, "it holds something that looks like a credential (" + found.front().label + ")"};
    if (!d.write) {
      out.warnings.push_back("MCP server '" + name + "' was not written for Antigravity: " + d.reason);
      not_started.emplace(name, d.reason);
      continue;
    }
    // These servers were written as a call to the launcher. A missing launcher or malformed
    // reference only warns; the entry is still written and can work once the cause is fixed.
    if (!shipped_agy(*it) && it->transport == "stdio") {
      std::error_code ec;
      if (!fs::exists(user_server_launcher_agy(), ec))
        out.warnings.push_back("MCP server '" + name + "' starts through REZ's launcher, which is not installed at " +
                               user_server_launcher_agy().string() +
                               " (reinstall REZ's tools); Antigravity will not start it until it is");
      if (auto refs = collect_server_refs(catalogue.servers, {name}); !refs)
        out.warnings.push_back("MCP server '" + name +
                               "': a vault reference in its environment is malformed, so REZ will not resolve it");
      else
        for (const auto& [exposed, ref] : *refs)
          if (auto [at, fresh] = out.vault_refs.emplace(exposed, ref); !fresh && at->second != ref)
            out.warnings.push_back("MCP server '" + name + "': " + at->second + " and " + ref + " both map to ${" +
                                   exposed + "} — rename one of the entries; it starts without " + ref);
    }
    would_write.push_back(name);
    written_servers.push_back(name, json::Value(std::move(*d.write)));
  }
  // Unavailable shipped servers are added even when the project did not enable them, because a
  // hand-written file may define them anyway. A reason already stored for an id is kept, as
  // emplace does not replace.
  for (const ServerDef& d : catalogue.servers)
    if (shipped_agy(d) && d.unavailable) not_started.emplace(d.id, *d.unavailable);
  const fs::path servers_path = folder / kServersFile;
  // When no server is left but the file exists, an empty mcpServers object is planned, so
  // disabling the last server clears REZ's earlier entries instead of leaving them in force.
  const json::Object servers_doc{{"mcpServers", json::Value(written_servers)}};
  const std::string servers_text = pretty_json(servers_doc) + "\n";
  if (auto found = guard::scan_text(servers_text); !found.empty())
    out.warnings.push_back(display_agy(folder, servers_path) + " was not written: " + found.front().label);
  else if (!written_servers.empty() || read_existing(servers_path).kind != ExistingFile::Absent)
    plan.push_back({servers_path, servers_text, Planned::Servers});
  // Two stable passes give the order skills list, servers file, skill files: the first puts the
  // list in front, the second moves both JSON files ahead of the skills without swapping them. The
  // plan [skill, list, servers] becomes [list, skill, servers] and then [list, servers, skill].
  std::stable_partition(plan.begin(), plan.end(), [](const Planned& p) { return p.kind == Planned::SkillsList; });
  std::stable_partition(plan.begin(), plan.end(), [](const Planned& p) { return p.kind != Planned::Skill; });

  // Held until the record is saved and the git exclude list updated. Releasing it earlier would
  // let another pass read the old record and overwrite the entries added by this one.
  std::lock_guard lk(record_lock());
  const MaterializedRecord previous = read_record(system / "materialized.json");
  // previous stays as read and answers what REZ wrote last time, while changes go to this copy.
  // That also lets the stale pass iterate over previous and erase from record.
  MaterializedRecord record = previous;
  std::vector<std::string> json_files;
  for (const auto& p : plan)
    if (p.kind != Planned::Skill) json_files.push_back(display_agy(folder, p.path));
  const std::set<std::string> tracked = tracked_paths(folder, json_files);
  bool servers_recorded = false;
  std::set<std::string> planned_keys;
  for (const auto& p : plan) {
    const std::string key = p.path.string();
    const std::string shown = display_agy(folder, p.path);
    // Noted before any check can skip the file, so that a planned file which is not written is
    // still not taken for a stale one later.
    planned_keys.insert(key);
    const std::string digest = skills::sha256_hex(p.content);
    if (is_behind_link(folder, p.path)) {
      out.left_alone.push_back(shown);
      out.warnings.push_back(shown + " is behind a link: REZ did not write it");
      continue;
    }
    const bool is_tracked = p.kind != Planned::Skill && tracked.contains(shown);
    const ExistingFile now = read_existing(p.path);
    // write means the content must go to disk; recorded means the file is REZ's after this step.
    // If neither becomes true, the file belongs to someone else and is explained below.
    bool write = false, recorded = false;
    if (!is_tracked && now.kind == ExistingFile::Absent) write = true;
    else if (!is_tracked && now.kind == ExistingFile::Bytes) {
      // Suppose the record holds hash A and the plan has hash B. A file with B is adopted without
      // writing, one with A is unchanged since REZ wrote it and is replaced, and one with C was
      // edited and stays.
      const std::string had = skills::sha256_hex(now.bytes);
      auto it = previous.find(key);
      if (had == digest) record[key] = digest, recorded = true;
      else if (it != previous.end() && it->second == had) write = true;
    }
    if (write) {
      // A failed write leaves the record entry as it was, so the record does not claim content
      // that never reached the disk.
      if (const int err = write_beneath(folder, p.path, p.content); err != 0) {
        out.warnings.push_back(shown + " could not be written: " + std::error_code(err, std::generic_category()).message());
        continue;
      }
      record[key] = digest;
      recorded = true;
      out.written.push_back(shown);
    }
    if (recorded) {
      // Set for an adopted file as well as a written one: either way the file on disk now holds
      // exactly the servers planned here.
      if (p.kind == Planned::Servers) servers_recorded = true;
      continue;
    }
    const std::string reason = is_tracked ? "tracked by this repository, so it is the project's, and REZ did not change it"
                                          : "yours and REZ left it as it is";
    if (p.kind == Planned::Skill) {
      out.left_alone.push_back(shown);
      out.warnings.push_back(key + " was edited by hand (or predates REZ) — left alone");
    } else if (p.kind == Planned::SkillsList) {
      // The user's own list already exposes the skills directory, so nothing is lost by keeping it
      // and no warning is due.
      if (!is_tracked && now.kind == ExistingFile::Bytes && lists_claude_skills_agy(now.bytes)) continue;
      out.left_alone.push_back(shown);
      std::string suffix;
      if (now.kind == ExistingFile::NotPlain) suffix = "; it is a link or not a plain file";
      else if (!out.skills.empty())
        suffix = "; it does not list .claude/skills, so Antigravity does not see the skills REZ copied there (add "
                 "{\"path\": \".claude/skills\"} to its entries)";
      out.warnings.push_back(shown + " is " + reason + suffix);
    } else {
      out.left_alone.push_back(shown);
      std::vector<std::string> notes;
      if (now.kind != ExistingFile::Bytes) {
        notes.push_back("it is a link or not a plain file");
      } else if (auto v = json::parse(now.bytes); !v || !v->is_object()) {
        notes.push_back("it is not a JSON object REZ can read");
      } else {
        const json::Value* theirs = v->find("mcpServers");
        const json::Object empty;
        const json::Object& file_servers = theirs && theirs->is_object() ? theirs->as_object() : empty;
        for (const ServerDef& d : catalogue.servers) {
          if (!shipped_agy(d)) continue;
          const json::Value* def = file_servers.find(d.id);
          if (!def) continue;
          // Checked before the comparison, because a server REZ declined to write has no
          // definition of its own to compare with.
          if (auto ns = not_started.find(d.id); ns != not_started.end()) {
            notes.push_back("it defines '" + d.id + "', which REZ would not start here (" + ns->second + ")");
          } else if (const json::Value* mine = written_servers.find(d.id)) {
            // Works on a copy without "type", a key REZ does not write, so a file that merely adds
            // it does not count as different.
            json::Value without_type = *def;
            if (without_type.is_object()) without_type.as_object().erase("type");
            if (without_type != *mine)
              notes.push_back("it defines '" + d.id +
                              "', which REZ ships, differently from REZ's definition; Antigravity runs yours, and REZ "
                              "does not mark this folder trusted for Antigravity, so it asks you");
          }
        }
        // Compares against would_write, the servers that passed every check, so the user is not
        // told to add one that REZ itself refused.
        std::vector<std::string> missing;
        for (const auto& n : would_write)
          if (!file_servers.contains(n)) missing.push_back(n);
        if (!missing.empty()) notes.push_back("it does not list " + join_agy(missing) + ", which this project has enabled");
      }
      std::string line = shown + " is " + reason;
      for (std::size_t i = 0; i < notes.size(); ++i) line += "; " + notes[i];
      out.warnings.push_back(line);
    }
  }

  // Skill files of this folder the system wrote before and no longer plans.
  const std::set<std::string> selected(skill_names.begin(), skill_names.end());
  for (const auto& [key, digest] : previous) {
    if (planned_keys.contains(key)) continue;
    auto skill = skill_of_key_agy(folder, key);
    // Tests the selected names, not the skills actually read, so a skill that is still enabled but
    // could not be read this time keeps its earlier files.
    if (!skill || selected.contains(*skill)) continue;
    const fs::path path(key);
    const std::string shown = display_agy(folder, path);
    if (is_link_agy(path) || is_behind_link(folder, path)) {
      out.warnings.push_back(shown + " is a link or behind one — left in place");
      // REZ gives up its claim: with the entry gone, later passes no longer consider this path for
      // removal.
      record.erase(key);
      continue;
    }
    const ExistingFile f = read_existing(path);
    if (f.kind == ExistingFile::Absent) continue;
    // Only a file with exactly the recorded content is deleted. An edited one goes to the branch
    // below, where it stays and its record entry is dropped.
    if (f.kind == ExistingFile::Bytes && skills::sha256_hex(f.bytes) == digest) {
      std::error_code ec;
      if (!fs::remove(path, ec) || ec) {
        out.warnings.push_back(shown + " could not be taken back: " + ec.message());
        continue;
      }
      prune_empty_parents(path, folder);
      out.removed.push_back(shown);
    } else {
      out.warnings.push_back(shown + " was edited by hand — left in place");
      record.erase(key);
    }
  }

  // The servers are reported as Antigravity's only if the file on disk is REZ's. If a user's file
  // was kept, the list stays empty and the vault references go too, as no launcher entry of this
  // pass would use them.
  if (servers_recorded)
    for (const auto& [name, _] : written_servers) out.mcp.push_back(name);
  if (out.mcp.empty()) out.vault_refs.clear();

  if (auto st = paths::create_dirs(system); !st) return std::unexpected(to_error(st.error().message));
  json::Object o;
  for (const auto& [k, d] : record) o.push_back(k, d);
  const std::string text = pretty_json(json::Value(std::move(o)));
  // The record is rewritten only when its text changes, which spares a write on the many passes
  // that find nothing to do.
  if (auto had = read_existing(system / "materialized.json"); !(had.kind == ExistingFile::Bytes && had.bytes == text))
    if (auto st = paths::write_atomic(system / "materialized.json", text); !st) return std::unexpected(to_error(st.error().message));
  update_git_exclude(folder, record, out.warnings);
  std::sort(out.written.begin(), out.written.end());
  std::sort(out.removed.begin(), out.removed.end());
  return out;
}

// Whether the record names a file of Antigravity's in some folder.
bool names_agy_file(const MaterializedRecord& record) {
  // Looks for either JSON file at the end of a key, in whatever folder. The character before it
  // must be a separator: "/p/.agents/skills.json" counts, "/p/x.agents/skills.json" does not.
  for (const auto& [key, _] : record)
    for (std::string_view tail : {kServersFile, kSkillsList})
      if (key.size() > tail.size() && key.ends_with(tail)) {
        const char sep = key[key.size() - tail.size() - 1];
        if (sep == '/' || sep == '\\') return true;
      }
  return false;
}

}  // namespace

Result<AgyOutcome> materialize(const fs::path& root, std::string_view project_id, const fs::path& folder,
                               const FromSpace& additions) {
  return write_agy(root, project_id, folder, additions, nullptr);
}

// Repeats the pass only where an earlier one left a record for this folder. No value means nothing
// was attempted; an attempt that failed gives an outcome holding just a warning.
std::optional<AgyOutcome> refresh_if_materialized(const fs::path& root, std::string_view project_id,
                                                  const fs::path& folder, const project::Project& project) {
  if (session_start::disabled()) return std::nullopt;
  // An id that is not valid has no record.
  const MaterializedRecord record = record_of_agy(root, project_id);
  // Either key is enough, and the file's present content does not matter: a file edited since
  // still has its entry, so the folder keeps being refreshed.
  if (!record.contains((folder / kSkillsList).string()) && !record.contains((folder / kServersFile).string()))
    return std::nullopt;
  if (session_start::folder_refusal(folder, {root})) return std::nullopt;
  // Passes the project the caller already holds, so it is not loaded again, and no additions from
  // a space.
  auto done = write_agy(root, project_id, folder, {}, &project);
  if (done) return std::move(*done);
  AgyOutcome only;
  only.warnings.push_back("nothing was written for Antigravity: " + done.error().message);
  return only;
}

std::vector<std::string> refresh_all(const fs::path& root) {
  std::vector<std::string> out;
  auto listed = projects::list(root);
  if (!listed) return out;
  for (const project::Meta& meta : *listed) {
    // A cheap filter on the record, made before the folder is resolved and the project loaded.
    if (!names_agy_file(record_of_agy(root, meta.id))) continue;
    const auto folder = terminal_control::resolve_project_folder(root, meta.id);
    std::error_code ec;
    if (!folder || !fs::is_directory(*folder, ec)) continue;
    auto project = project::get(root, meta.id);
    if (!project) continue;
    // An id is returned when a pass was attempted, even if its outcome holds only warnings. Those
    // warnings are not passed on from here.
    if (refresh_if_materialized(root, meta.id, *folder, *project)) out.push_back(meta.id);
  }
  return out;
}

// Meant for a start outside REZ's own terminals: a refused folder is an error with its reason, and
// vault references are replaced by a warning, since this path has no terminal to hand the values
// to.
Result<AgyOutcome> prepare(const fs::path& root, std::string_view project_id, const fs::path& folder) {
  if (auto why = session_start::folder_refusal(folder, {root}))
    return std::unexpected(to_error(folder.string() + " is not a folder REZ writes Antigravity's files into: " + *why));
  auto out = materialize(root, project_id, folder);
  if (!out) return out;
  if (!out->vault_refs.empty())
    out->warnings.push_back(
        "a server of yours names a vault value; it reaches Antigravity only in a terminal that REZ opens for it, so "
        "started from a shell tab it runs without that value");
  out->vault_refs.clear();
  return out;
}

// Bounds the work so that a slow folder cannot hold up a session start. No value means writing is
// switched off or the folder is refused; a timeout or a failure comes back as an outcome with one
// warning.
std::optional<AgyOutcome> prepare_at_start(const fs::path& root, std::string_view project_id, const fs::path& folder,
                                           const std::vector<fs::path>& roots) {
  if (session_start::disabled() || session_start::folder_refusal(folder, roots)) return std::nullopt;
  const auto only_warning = [](std::string w) {
    AgyOutcome o;
    o.warnings.push_back(std::move(w));
    return o;
  };
  // A stuck folder holds its thread; past the cap a start writes nothing.
  static std::atomic<int> running_agy{0};
  // The counter above is static, so the calls share one limit across projects.
  constexpr int kMaxAgyThreads = 8;
  auto answered = runtime_threads::call_within<Result<AgyOutcome>>(
      "session-start", running_agy, kMaxAgyThreads, std::chrono::milliseconds(1500),
      [root, id = std::string(project_id), folder]() -> Result<AgyOutcome> {
        // Turns an exception into an ordinary error, so that it reaches the caller as a warning.
        // The lambda holds its own copies of its inputs, because the work may still be running
        // after the caller has stopped waiting.
        try {
          return materialize(root, id, folder);
        } catch (const std::exception& e) {
          return std::unexpected(Error{e.what()});
        }
      });
  if (!answered) return only_warning("the folder did not answer in time; Antigravity's files were not written");
  auto& got = *answered;
  if (!got) return only_warning("nothing was written for Antigravity: " + got.error().message);
  return std::move(*got);
}

// Describes what Antigravity would find in the folder now, whoever wrote it. Names come from the
// files on disk; the record only decides whose each JSON file is.
AgyView view(const fs::path& root, std::string_view project_id, const fs::path& folder) {
  AgyView v;
  const MaterializedRecord record = record_of_agy(root, project_id);
  const fs::path list_path = folder / kSkillsList, servers_path = folder / kServersFile;
  v.skills = sorted_names_agy(folder / kSkillsDir);
  if (const ExistingFile f = read_existing(list_path); f.kind == ExistingFile::Bytes)
    if (auto doc = json::parse(f.bytes); doc && doc->is_object())
      if (const json::Value* entries = doc->find("entries"); entries && entries->is_array())
        for (const auto& e : entries->as_array()) {
          const json::Value* p = e.is_object() ? e.find("path") : nullptr;
          if (!p || !p->is_string()) continue;
          const fs::path rel(std::string(text::trim(p->as_string())));
          // Only entries that stay inside the folder are followed: absolute paths, paths with a
          // root name and paths containing ".." are skipped, so "../other/skills" adds no names.
          if (rel.empty() || rel.is_absolute() || rel.has_root_name()) continue;
          if (std::any_of(rel.begin(), rel.end(), [](const fs::path& c) { return c == ".."; })) continue;
          for (auto& n : sorted_names_agy(folder / rel)) v.skills.push_back(std::move(n));
        }
  std::sort(v.skills.begin(), v.skills.end());
  // .claude/skills is read once directly and again if the list names it, so its skills usually
  // appear twice before this.
  v.skills.erase(std::unique(v.skills.begin(), v.skills.end()), v.skills.end());
  if (const ExistingFile f = read_existing(servers_path); f.kind == ExistingFile::Bytes)
    if (auto doc = json::parse(f.bytes); doc && doc->is_object())
      if (const json::Value* s = doc->find("mcpServers"); s && s->is_object())
        for (const auto& [name, _] : s->as_object()) v.mcp.push_back(name);
  v.skills_file = state_of_agy(list_path, record);
  v.mcp_file = state_of_agy(servers_path, record);
  if (v.skills_file == FileState::Yours) v.notes.push_back("the skills file is not REZ's: REZ did not change it");
  if (v.mcp_file == FileState::Yours) {
    v.notes.push_back("the servers file is not REZ's: REZ did not change it");
    std::vector<std::string> ours;
    const McpServerList shipped = shipped_catalogue();
    // "rez" is tested by name because the built-in server is added to the shipped catalogue
    // separately elsewhere, as in server_conflicts.
    for (const auto& name : v.mcp)
      if (name == "rez" || std::any_of(shipped.servers.begin(), shipped.servers.end(),
                                       [&](const ServerDef& d) { return d.id == name; }))
        ours.push_back(name);
    if (!ours.empty())
      v.notes.push_back("it defines " + join_agy(ours) + ", which REZ ships: Antigravity runs the file's definition, not REZ's");
    // Sharing a name is not yet a conflict: the note above covers shipped ids found in the file,
    // this one only those whose definition differs or a file that cannot be judged.
    if (auto differing = server_conflicts(root, folder); !differing.empty())
      v.notes.push_back("it runs " + join_agy(differing) +
                        " with a command or address other than REZ's, so REZ does not mark this folder trusted for "
                        "Antigravity and Antigravity asks you");
  }
  return v;
}

json::Value view_json(const AgyView& v) {
  return json::Value(json::Object{{"skills", texts_agy(v.skills)},
                                  {"mcp", texts_agy(v.mcp)},
                                  {"skillsFile", state_word(v.skills_file)},
                                  {"mcpFile", state_word(v.mcp_file)},
                                  {"notes", texts_agy(v.notes)}});
}

}  // namespace rez::materialize::agy

/*
 * Joins the Workers deployed on the account with the Worker folders of the local projects, and
 * answers for both as JSON. The account side lists the scripts, then adds each one's settings,
 * routes, domains and addresses; the folder side walks each live project and matches folders to
 * scripts by Worker name. The index reads its scripts through the account list, so each answer has
 * its own cache slot and both are cleared together. Side data that cannot be fetched is left
 * empty, while a failed script list is an error for the list and only a noted state in the index.
 */
#include "providers/cloudflare_workers/workers.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/parallel/parallel.hpp"
#include "base/text/text.hpp"
#include "project/projects/projects.hpp"
#include "service/bus/bus.hpp"
#include "service/known_values/known_values.hpp"
#include "providers/cloudflare/rows.hpp"
#include "providers/cloudflare_workers/folders.hpp"
#include "repo/resolve/repo_report.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::cloudflare {

namespace fs = std::filesystem;

namespace {

// An answer this old is already stale: a slot filled at second 0 still answers at 59 and misses at
// 60.
constexpr auto kWorkersFresh = std::chrono::seconds(60);
// A job makes its two calls one after the other, so this also caps the settings and subdomain
// calls one listing has open at eight.
constexpr std::size_t kScriptsAtOnce = 8;

// One cache slot: the key it was stored under (account and token hash, and
// for the index the projects root), when, and the answer.
struct WorkersSlot {
  // Guards the three members below. Both slots are shared by the whole process, so read and write
  // them through the methods only.
  std::mutex mu;
  // None before the first put and after clear. `get` tests it first, so `stored` is not read
  // before it has been set.
  std::optional<std::string> key;
  std::chrono::steady_clock::time_point stored;
  json::Value answer;

  // Returns a copy taken under the lock, so the caller can change or move it while another thread
  // refills the slot. A different key is a plain miss and leaves the stored answer in place.
  std::optional<json::Value> get(const std::string& k) {
    std::lock_guard lk(mu);
    if (!key || *key != k || cache_now() - stored >= kWorkersFresh) return std::nullopt;
    return answer;
  }
  // There is room for one answer, so storing under a new key drops the old one. Two keys used in
  // turn would miss each time.
  void put(std::string k, const json::Value& a) {
    std::lock_guard lk(mu);
    key = std::move(k);
    stored = cache_now();
    answer = a;
  }
  void clear() {
    std::lock_guard lk(mu);
    key.reset();
    answer = json::Value();
  }
};

// A static inside the function is built on first use, and the language makes that safe across
// threads, so no start-up order matters.
WorkersSlot& list_slot() {
  static WorkersSlot s;
  return s;
}
WorkersSlot& index_slot() {
  static WorkersSlot s;
  return s;
}

// The pointer goes into `o`, so it holds only while `o` lives unchanged. It is null when `o` is
// not an object or lacks the key, and callers test it before use.
const std::string* text_member(const json::Value& o, std::string_view key) {
  const json::Value* v = o.is_object() ? o.find(key) : nullptr;
  return v ? v->get_string() : nullptr;
}

// Gives a copy that is an array whatever the input was, so callers may use as_array() on it
// without a check.
json::Value array_or_empty(const json::Value& o, std::string_view key) {
  const json::Value* v = o.is_object() ? o.find(key) : nullptr;
  return v && v->is_array() ? *v : json::Value(json::Array{});
}

// Appends `value` to the array under `key`, making it.
void append_to(json::Object& map, const std::string& key, json::Value value) {
  json::Value* at = map.find(key);
  // `at` points into the map, so it is used at once, before anything else is added.
  if (!at) at = &map.set(key, json::Value(json::Array{}));
  at->as_array().push_back(std::move(value));
}

// The account's custom domains: Worker name to hostnames (empty on failure).
json::Object worker_domains(const Client& c) {
  json::Object out;
  auto r = c.call("GET", c.account_url() + "/workers/domains");
  if (!r || !r->result.is_array()) return out;
  // An entry counts only when both its service and its hostname are text. Several hostnames of one
  // Worker gather in one array, in the order received.
  for (const auto& d : r->result.as_array())
    if (const auto* service = text_member(d, "service"))
      if (const auto* host = text_member(d, "hostname")) append_to(out, *service, json::Value(*host));
  return out;
}

// The zone routes of the account's zones (one page): Worker name to route
// patterns; a zone whose routes fail is skipped.
json::Object worker_routes(const Client& c) {
  json::Object out;
  auto zones = account_zones(c);
  if (!zones || !zones->is_array()) return out;
  for (const auto& z : zones->as_array()) {
    const auto* id = text_member(z, "id");
    if (!id) continue;
    // The id becomes part of a URL path, so it goes through segment first. An id it refuses costs
    // only that zone.
    auto seg = segment(*id, "zone id");
    if (!seg) continue;
    // One call per zone, made in turn, so an account with many zones makes the whole listing
    // slower.
    auto r = c.call("GET", c.base() + "/zones/" + *seg + "/workers/routes");
    if (!r || !r->result.is_array()) continue;
    for (const auto& route : r->result.as_array())
      if (const auto* script = text_member(route, "script"))
        if (const auto* pattern = text_member(route, "pattern")) append_to(out, *script, json::Value(*pattern));
  }
  return out;
}

// {id: the script's id when it has one, else its script; createdOn, modifiedOn}
json::Value dispatch_script_row(const json::Value& s) {
  // Tests that the key is there, not that it holds text: an id that is present but null is kept
  // and does not fall back to the script.
  const bool has_id = s.is_object() && s.find("id");
  return json::Value(json::Object{{"id", member_or_null(s, has_id ? "id" : "script")},
                                  {"createdOn", member_or_null(s, "created_on")},
                                  {"modifiedOn", member_or_null(s, "modified_on")}});
}

// {namespace, scripts} of one namespace item (namespace_name, else name);
// none when it names none; no scripts when their listing fails.
std::optional<json::Value> namespace_scripts(const Client& c, const json::Value& ns) {
  const std::string* name = text_member(ns, "namespace_name");
  // Falls back to `name` only when namespace_name is absent. One that is present but is not text
  // leaves the item without a name, and it is dropped.
  if (!name && !(ns.is_object() && ns.find("namespace_name"))) name = text_member(ns, "name");
  if (!name) return std::nullopt;
  json::Array scripts;
  // Both a refused name and a failed call leave `scripts` empty, so the namespace itself still
  // shows in the answer.
  if (auto seg = segment(*name, "dispatch namespace"))
    if (auto listed = c.call("GET", c.account_url() + "/workers/dispatch/namespaces/" + *seg + "/scripts");
        listed && listed->result.is_array())
      scripts = rows_of(listed->result, &dispatch_script_row);
  return json::Value(json::Object{{"namespace", *name}, {"scripts", json::Value(std::move(scripts))}});
}

json::Array dispatch_namespaces(const Client& c) {
  json::Array out;
  auto r = c.call("GET", c.account_url() + "/workers/dispatch/namespaces");
  if (!r || !r->result.is_array()) return out;
  for (const auto& ns : r->result.as_array())
    if (auto row = namespace_scripts(c, ns)) out.push_back(std::move(*row));
  return out;
}

// GET <account>/workers/scripts/<name>/settings: its result.
Result<json::Value, ErrorAnswer> script_settings(const Client& c, const std::string& name) {
  auto seg = segment(name, "worker name");
  if (!seg) return std::unexpected(std::move(seg.error()));
  auto s = c.call("GET", c.account_url() + "/workers/scripts/" + *seg + "/settings");
  if (!s) return std::unexpected(std::move(s.error()));
  return std::move(s->result);
}

// GET …/subdomain: its `enabled` when that is a boolean, else false.
Result<bool, ErrorAnswer> script_subdomain_enabled(const Client& c, const std::string& name) {
  auto seg = segment(name, "worker name");
  if (!seg) return std::unexpected(std::move(seg.error()));
  auto s = c.call("GET", c.account_url() + "/workers/scripts/" + *seg + "/subdomain");
  if (!s) return std::unexpected(std::move(s.error()));
  const json::Value* e = s->result.is_object() ? s->result.find("enabled") : nullptr;
  // A missing `enabled`, or one that is not a boolean, reads as false. Only a failed call is an
  // error.
  return e && e->is_bool() && e->as_bool();
}

// A script's deployed settings (null on failure) and whether it answers on
// the workers.dev subdomain (false on failure).
std::pair<json::Value, bool> script_details_job(const Client& c, const std::string& name) {
  json::Value settings(nullptr);
  // The two lookups stand apart: losing the settings does not stop the subdomain question.
  // Anything but an object becomes null here, which enrich_script turns into empty fields.
  if (auto s = script_settings(c, name); s && s->is_object()) settings = std::move(*s);
  auto enabled = script_subdomain_enabled(c, name);
  // The first `enabled` asks whether the call worked, the second what it said.
  return {std::move(settings), enabled && *enabled};
}

// {type, name} of a binding whose type and name are text; a secret's
// never, not even by name.
std::optional<json::Value> binding_row(const json::Value& item) {
  const auto* type = text_member(item, "type");
  const auto* name = text_member(item, "name");
  if (!type || !name || *type == "secret_text") return std::nullopt;
  return json::Value(json::Object{{"type", *type}, {"name", *name}});
}

// Null settings and a missing list both give an empty array, so a row has its `bindings` either
// way.
json::Array binding_summaries(const json::Value& settings) {
  json::Array out;
  const json::Value* b = settings.is_object() ? settings.find("bindings") : nullptr;
  if (!b || !b->is_array()) return out;
  for (const auto& item : b->as_array())
    if (auto row = binding_row(item)) out.push_back(std::move(*row));
  return out;
}

// The status comes from the wording: a message containing "no such" becomes 404 and any other 400.
// Rewording those messages where they are made changes the status sent.
ErrorAnswer text_error_answer(const std::string& text) {
  return json_error(text.find("no such") != std::string::npos ? 404 : 400, text);
}

json::Value index_row(const WorkerEntry& e, const json::Object& script_map, bool with_owner) {
  json::Array bindings;
  for (const auto& b : e.summary.bindings)
    bindings.push_back(json::Value(json::Object{{"type", b.type}, {"name", b.name}}));
  // Points into the script map, and being found there is what `deployed` means. A script without
  // addresses is found with an empty array, so it still counts as deployed.
  const json::Value* urls = e.summary.name ? script_map.find(*e.summary.name) : nullptr;
  json::Object row{{"path", e.dir},
                   {"name", e.summary.name ? json::Value(*e.summary.name) : json::Value(nullptr)},
                   {"main", e.summary.main ? json::Value(*e.summary.main) : json::Value(nullptr)},
                   {"bindings", json::Value(std::move(bindings))},
                   {"deployed", urls != nullptr},
                   {"urls", urls ? *urls : json::Value(json::Array{})},
                   {"template", e.template_value ? *e.template_value : json::Value(nullptr)},
                   {"hasSetup", e.has_setup}};
  // Project rows carry the key even when nobody claims the folder, as null; generic rows do not
  // have the key at all.
  if (with_owner) row.push_back("ownerProjectId", e.owner ? json::Value(*e.owner) : json::Value(nullptr));
  return json::Value(std::move(row));
}

// The folder a project's Workers are looked for in: its repository as the
// git side resolves it, else a repository or working folder that is a
// plain folder (Workers need no version control); else the resolver's
// sentence.
Result<fs::path> code_folder_of(const project::Meta& m) {
  auto repo = resolve::project_repo_path(m.repo, m.working_dir, m.id);
  if (repo) return fs::path(*repo);
  // The repository is tried before the working folder. A relative path is refused, since it would
  // depend on the process's current folder, and the error_code form keeps a bad path from
  // throwing.
  for (const auto* given : {&m.repo, &m.working_dir}) {
    std::error_code ec;
    if (*given && fs::path(**given).is_absolute() && fs::is_directory(**given, ec)) return fs::path(**given);
  }
  return std::unexpected(std::move(repo.error()));
}

// What one project's scan gives. `repo` is the text from the record, which need not be the folder
// that was walked.
struct IndexedProject {
  std::string id, title;
  std::optional<std::string> repo;
  std::vector<WorkerEntry> entries;
};

// Worker name to its address array. Rows without a text name are left out, and a script without
// addresses keeps its key, which index_row relies on.
json::Object script_map_of(const json::Array& scripts) {
  json::Object map;
  for (const auto& s : scripts)
    if (const auto* n = text_member(s, "name")) map.set(*n, array_or_empty(s, "urls"));
  return map;
}

json::Object assemble_workers_index(const std::vector<IndexedProject>& kept, json::Array errors,
                                    const json::Array& scripts, const std::vector<WorkerEntry>& generic) {
  const json::Object script_map = script_map_of(scripts);
  json::Array projects, generic_rows;
  json::Object by_name;
  for (const auto& p : kept) {
    json::Array rows;
    for (const auto& e : p.entries) {
      // A claimed folder is left to the scan of the project that owns it. With apps/web claimed by
      // a child, the parent still lists the row, but the parent's scan adds nothing to byName for
      // it.
      if (e.summary.name && !e.owner)
        append_to(by_name, *e.summary.name,
                  json::Value(json::Object{{"projectId", p.id}, {"title", p.title}, {"path", e.dir}}));
      rows.push_back(index_row(e, script_map, true));
    }
    projects.push_back(json::Value(json::Object{{"projectId", p.id},
                                                {"title", p.title},
                                                {"repo", p.repo ? json::Value(*p.repo) : json::Value(nullptr)},
                                                {"workers", json::Value(std::move(rows))}}));
  }
  // These rows belong to no project, so byName gives them a fixed id and title instead.
  for (const auto& e : generic) {
    if (e.summary.name)
      append_to(by_name, *e.summary.name,
                json::Value(json::Object{{"projectId", "__settings__"}, {"title", "Settings"}, {"path", e.dir}}));
    generic_rows.push_back(index_row(e, script_map, false));
  }
  std::vector<std::string> unlinked;
  // Scripts on the account that no listed folder names. With scripts api and blog and one
  // unclaimed folder naming api, this leaves blog. It has to run after both loops above have
  // filled by_name.
  for (const auto& [name, _] : script_map)
    if (!by_name.contains(name)) unlinked.push_back(name);
  // Sorted so the order does not depend on how the account listed its scripts.
  std::sort(unlinked.begin(), unlinked.end());
  json::Array unlinked_rows;
  for (auto& n : unlinked) unlinked_rows.push_back(json::Value(std::move(n)));
  return json::Object{{"projects", json::Value(std::move(projects))},
                      {"generic", json::Value(std::move(generic_rows))},
                      {"byName", json::Value(std::move(by_name))},
                      {"unlinked", json::Value(std::move(unlinked_rows))},
                      {"errors", json::Value(std::move(errors))}};
}

Result<json::Object, ErrorAnswer> build_workers_index(const fs::path& root, const json::Array& scripts) {
  // The metas alone: a project whose steps are damaged still has Workers.
  auto listed = projects::list_meta(root);
  if (!listed) return std::unexpected(text_error_answer(listed.error().message));
  const std::vector<project::Meta>& everyone = *listed;
  // The projects' folders are walked side by side; the answer keeps the
  // list's order.
  std::vector<const project::Meta*> live;
  // Archived projects are not scanned, but `everyone` still holds them, and that whole list goes
  // to add_child_workers.
  for (const auto& m : *listed)
    if (!m.archived) live.push_back(&m);
  // Both lists get their full size before the walk. Each job then writes only its own index, so
  // the threads need no lock and nothing moves under them.
  std::vector<std::optional<IndexedProject>> scanned(live.size());
  std::vector<std::string> failures(live.size());
  parallel::for_each_index(live.size(), [&](std::size_t i) {
    const project::Meta& m = *live[i];
    auto folder = code_folder_of(m);
    if (!folder) {
      // A project whose folder cannot be found becomes an entry in `errors`; the other projects
      // are still indexed.
      failures[i] = folder.error().message;
      return;
    }
    scanned[i] = IndexedProject{m.id, m.title, m.repo, add_child_workers(everyone, m, list_folder_workers(*folder))};
  });
  std::vector<IndexedProject> kept;
  json::Array errors;
  // Each index has either a scan or a failure text, so each live project ends up in exactly one of
  // the two lists.
  for (std::size_t i = 0; i < live.size(); ++i) {
    if (scanned[i]) {
      kept.push_back(std::move(*scanned[i]));
    } else {
      errors.push_back(json::Value(json::Object{{"projectId", live[i]->id}, {"error", failures[i]}}));
    }
  }
  return assemble_workers_index(kept, std::move(errors), scripts, list_folder_workers(project::functions_path()));
}

}  // namespace

// The match is exact and minds case: "1" and "true" are on, while "TRUE", "yes" and a missing
// value are off.
bool flag_value(const std::optional<std::string>& v) { return v && (*v == "true" || *v == "1"); }

// Each row must come out with a `name` that is text, because list_workers reads it without a
// check.
json::Array script_rows(const json::Value& result) { return rows_of(result, &worker_script_row); }

// Completes one row in place and makes no calls, so it works on whatever the lookups gave. Null
// settings and missing map entries become null or empty fields, which keeps the shape of a row the
// same for each script.
void enrich_script(json::Object& row, const std::optional<std::string>& subdomain, const json::Value& settings,
                   bool enabled, const json::Object& domains, const json::Object& routes) {
  const json::Value* n = row.find("name");
  const std::string name = n && n->is_string() ? n->as_string() : "";
  const json::Value* r = routes.find(name);
  const json::Value* d = domains.find(name);
  // Copies, because the lists are moved into the row further down while the maps serve the next
  // rows too.
  json::Value route_list = r ? *r : json::Value(json::Array{});
  json::Value domain_list = d ? *d : json::Value(json::Array{});
  json::Array urls;
  // Needs both the account's subdomain and the script's own switch; either one alone gives no
  // address that answers.
  if (subdomain && enabled) urls.push_back(json::Value("https://" + name + "." + *subdomain + "." + std::string(kWorkersDevDomain)));
  for (const auto& h : domain_list.as_array())
    if (h.is_string()) urls.push_back(json::Value("https://" + h.as_string()));
  for (const auto& p : route_list.as_array()) {
    if (!p.is_string()) continue;
    std::string at = p.as_string().substr(0, p.as_string().find('*'));
    while (at.ends_with('/')) at.pop_back();
    if (!at.empty()) urls.push_back(json::Value("https://" + at));
  }
  const bool object = settings.is_object();
  // Taken out first because deployed_from sits one level deeper; when migrations is null,
  // lastDeployedFrom is null as well.
  const json::Value migrations = object ? member_or_null(settings, "migrations") : json::Value(nullptr);
  row.set("bindings", json::Value(binding_summaries(settings)));
  row.set("routes", std::move(route_list));
  row.set("domains", std::move(domain_list));
  row.set("urls", json::Value(std::move(urls)));
  row.set("subdomainEnabled", enabled);
  row.set("compatibilityDate", member_or_null(settings, "compatibility_date"));
  row.set("compatibilityFlags", array_or_empty(settings, "compatibility_flags"));
  row.set("observability", member_or_null(settings, "observability"));
  row.set("tailConsumers", array_or_empty(settings, "tail_consumers"));
  row.set("lastDeployedFrom", member_or_null(migrations, "deployed_from"));
}

Result<json::Value, ErrorAnswer> list_workers(bool fresh) {
  auto cred = credentials();
  if (!cred) return std::unexpected(not_configured());
  const std::string key = cache_key(*cred);
  // `fresh` skips only the reading of the slot. The new answer is still stored below and serves
  // later callers.
  if (!fresh)
    if (auto hit = list_slot().get(key)) return std::move(*hit);
  auto c = Client::make(*cred);
  if (!c) return std::unexpected(std::move(c.error()));
  // The one account call whose failure fails the whole list. The lookups after it fall back to
  // empty values.
  auto listed = worker_scripts(*c);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::optional<std::string> subdomain;
  if (auto s = account_subdomain(*c)) subdomain = std::move(*s);
  const json::Object domains = worker_domains(*c);
  const json::Object routes = worker_routes(*c);
  json::Array dispatch = dispatch_namespaces(*c);
  json::Array rows = script_rows(*listed);
  // Each script's settings and workers.dev switch, at most eight scripts at
  // once; results keep the rows' order.
  std::vector<std::pair<json::Value, bool>> states(rows.size(), {json::Value(nullptr), false});
  const Client& client = *c;
  parallel::for_each_index(
      rows.size(), [&](std::size_t i) { states[i] = script_details_job(client, rows[i].find("name")->as_string()); },
      kScriptsAtOnce);
  // Runs after the parallel part is done, so the rows are changed by one thread and `states` is
  // complete.
  for (std::size_t i = 0; i < rows.size(); ++i)
    enrich_script(rows[i].as_object(), subdomain, states[i].first, states[i].second, domains, routes);
  json::Value answer(json::Object{{"subdomain", subdomain ? json::Value(*subdomain) : json::Value(nullptr)},
                                  {"scripts", json::Value(std::move(rows))},
                                  {"dispatch", json::Value(std::move(dispatch))}});
  // Errors return before this point, so a failed list is not remembered and the next call asks the
  // account again.
  list_slot().put(key, answer);
  return answer;
}

ScriptsView scripts_view(const Result<json::Value, ErrorAnswer>& listed) {
  if (listed) {
    const json::Value scripts = array_or_empty(*listed, "scripts");
    return ScriptsView{scripts.is_array() ? scripts.as_array() : json::Array{}, "ok", std::nullopt};
  }
  // Being unconfigured is a state of its own and not a fault, so it carries no detail text.
  if (listed.error().status == 412) return ScriptsView{{}, "unconfigured", std::nullopt};
  const json::Value* e = listed.error().body.find("error");
  // The error text may repeat something from the request, so known values are taken out before it
  // reaches an answer.
  return ScriptsView{{}, "error",
                     known_values::redact_known_values(e && e->is_string() ? e->as_string()
                                                                          : "the Cloudflare account call failed")};
}

Result<json::Value, ErrorAnswer> workers_index(const fs::path& projects_root, bool fresh) {
  // Missing credentials are no error here, unlike in list_workers: the key then ends in "-" and
  // the index shows the folders with no script deployed. Adding credentials changes the key, so
  // that index is not served afterwards.
  auto cred = credentials();
  // Every project save moves the projects generation on: a changed record
  // or parent shows in the next index at once.
  const std::string key = projects_root.string() + "\n" + std::to_string(bus::projects_generation()) + "\n" +
                          (cred ? cache_key(*cred) : std::string("-"));
  if (!fresh)
    if (auto hit = index_slot().get(key)) return std::move(*hit);
  // Asks with false even when `fresh` is set: that flag renews the folder walk, while the script
  // list may come from its own slot. Call invalidate_worker_caches first to renew both.
  ScriptsView view = scripts_view(list_workers(false));
  auto built = build_workers_index(projects_root, view.scripts);
  if (!built) return std::unexpected(std::move(built.error()));
  built->push_back("account", view.state);
  // Added only when there is a detail, so the key is absent for the states "ok" and
  // "unconfigured".
  if (view.detail) built->push_back("accountError", *view.detail);
  json::Value answer(std::move(*built));
  index_slot().put(key, answer);
  return answer;
}

// Keeps no cache of its own: each call reads the project list and walks the folder again. Only the
// script list can come from a slot. Archived projects are answered too, though the index leaves
// them out.
Result<json::Value, ErrorAnswer> project_workers(const fs::path& projects_root, std::string_view id) {
  auto all = projects::list_meta(projects_root);
  if (!all) return std::unexpected(text_error_answer(all.error().message));
  const auto m = std::find_if(all->begin(), all->end(), [&](const project::Meta& p) { return p.id == id; });
  if (m == all->end()) return std::unexpected(json_error(404, "no such project: " + std::string(id)));
  auto folder = code_folder_of(*m);
  if (!folder) return std::unexpected(text_error_answer(folder.error().message));
  const auto entries = add_child_workers(*all, *m, list_folder_workers(*folder));
  json::Array scripts;
  // When the account cannot be asked, the rows are still returned, each with `deployed` false and
  // no addresses. The array is copied out before the temporary it belongs to is gone.
  if (auto listed = list_workers(false)) scripts = array_or_empty(*listed, "scripts").as_array();
  const json::Object map = script_map_of(scripts);
  json::Array rows;
  for (const auto& e : entries) rows.push_back(index_row(e, map, true));
  return json::Value(std::move(rows));
}

// Both have to go: the index holds rows made from the script list, and clearing the index alone
// would rebuild it from the old list.
void invalidate_worker_caches() {
  list_slot().clear();
  index_slot().clear();
}

// Compares names exactly, case included, and returns a copy of the first match, so the result
// outlives `list`.
std::optional<json::Value> find_script_row(const json::Value& list, std::string_view name) {
  const json::Value* scripts = list.is_object() ? list.find("scripts") : nullptr;
  if (!scripts || !scripts->is_array()) return std::nullopt;
  for (const auto& s : scripts->as_array())
    if (const auto* n = text_member(s, "name"); n && *n == name) return s;
  return std::nullopt;
}

// A name is taken when a script on the account has it or a folder in the index uses it, deployed
// or not. An account that cannot be asked is an error, not a free name.
Result<bool, ErrorAnswer> worker_name_taken(const fs::path& projects_root, std::string_view name) {
  auto listed = list_workers(false);
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (find_script_row(*listed, name)) return true;
  auto index = workers_index(projects_root, false);
  if (!index) return std::unexpected(std::move(index.error()));
  const json::Value* by_name = index->find("byName");
  return by_name && by_name->is_object() && by_name->as_object().contains(name);
}

// Leaves both cache slots as they are, so a list stored shortly before can still show the script
// until invalidate_worker_caches runs or the minute is over.
Result<Deletion, ErrorAnswer> delete_script(const Client& c, std::string_view name,
                                            const std::optional<std::string>& dispatch) {
  // Both names are checked before the call, so a refused one returns an error with nothing
  // deleted.
  auto script = segment(name, "worker name");
  if (!script) return std::unexpected(std::move(script.error()));
  std::string url = c.account_url() + "/workers/";
  if (dispatch) {
    auto ns = segment(*dispatch, "dispatch namespace");
    if (!ns) return std::unexpected(std::move(ns.error()));
    url += "dispatch/namespaces/" + *ns + "/scripts/" + *script;
  } else {
    url += "scripts/" + *script;
  }
  auto r = c.call("DELETE", url, {{"force", "true"}});
  if (r) return Deletion::Deleted;
  const json::Object& body = r.error().body;
  // The code is compared as text, so a numeric `code` does not match here and is left to the
  // wording test below.
  if (const json::Value* code = body.find("code"); code && code->is_string() && code->as_string() == "10007")
    return Deletion::NotFound;
  if (const json::Value* e = body.find("error"); e && e->is_string()) {
    // Lowered first, so "Not Found" matches as well. A script that was already gone is a normal
    // result, and the caller can tell it from a failed call.
    const std::string lower = text::ascii_lower(e->as_string());
    if (lower.find("not found") != std::string::npos || lower.find("does not exist") != std::string::npos)
      return Deletion::NotFound;
  }
  return std::unexpected(std::move(r.error()));
}

std::string worker_slug(std::string_view text) {
  std::string s;
  // Read as unsigned so that bytes above 127 are not negative in the comparisons and bit tests.
  for (const unsigned char ch : text) {
    const char c = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      s += c;
    } else if (!(ch & 0x80) || (ch & 0xC0) == 0xC0) {
      // One '-' per character: a UTF-8 continuation byte adds nothing.
      if (!s.empty() && s.back() != '-') s += '-';
    }
  }
  while (s.ends_with('-')) s.pop_back();
  while (s.starts_with('-')) s.erase(0, 1);
  if (s.empty()) s = "function";
  // A slug has to start with a letter: "2024 site" has become "2024-site" by now and turns into
  // "fn-2024-site". The fallback word above starts with one already.
  if (s[0] < 'a' || s[0] > 'z') s = "fn-" + s;
  // Cut after the prefix is added, so the prefix counts towards the 63. The cut can end on a dash:
  // 62 letters, a dash and "b" are 64 characters, the cut leaves the dash last, and the loop below
  // removes it.
  if (s.size() > 63) s.resize(63);
  while (s.ends_with('-')) s.pop_back();
  return s;
}

}  // namespace rez::cloudflare

/*
 * Answers the HTTP requests that create, probe, remove, mark, convert and run Worker folders, and
 * the one that lists templates. Each route checks its input, turns the project id into a code
 * folder through one shared lookup, hands the disk or account work to the cloudflare functions and
 * shapes their result as JSON. Routes that change a Worker drop the worker caches after they
 * succeed, so that later listings see the change. What a caller may copy or probe depends on
 * whether it is the person's window or an agent. Run tabs are not executed here: they go to an
 * opener that must be installed first, and until then those routes answer 503.
 */
#include "providers/cloudflare_api/worker_folders_routes.hpp"

#include <atomic>
#include <shared_mutex>
#include <system_error>

#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "control/state/state.hpp"
#include "control/worktree_registry/registry.hpp"
#include "project/project_store/handler_steps.hpp"
#include "providers/cloudflare/client.hpp"
#include "providers/cloudflare/cloudflare.hpp"
#include "providers/cloudflare_api/queries.hpp"
#include "providers/cloudflare_workers/workers.hpp"
#include "providers/worker_folders/config.hpp"
#include "providers/worker_folders/new_worker.hpp"
#include "providers/worker_folders/project_templates.hpp"
#include "providers/worker_folders/run_tabs.hpp"
#include "providers/worker_folders/tree.hpp"
#include "repo/repofs/repofs.hpp"
#include "v2/project_records/ids.hpp"
#include "service/actor_slots/actor_slots.hpp"

namespace rez::cloudflare_api {

namespace fs = std::filesystem;

namespace {

using Answer = Result<json::Value, api::Failure>;

constexpr std::string_view kAgentFolder = "a folder source from an agent must be inside the projects folder";

// Gives every refusal the same JSON error shape; the result converts to any Answer, so a route can
// return it directly.
std::unexpected<api::Failure> refuse(std::uint16_t status, std::string_view message) {
  return std::unexpected(api::Failure(cloudflare::json_error(status, message)));
}

// For failures that carry only a sentence: text_failure picks the status that goes with it, so use
// this where the callee gives no status of its own.
std::unexpected<api::Failure> refuse_text(std::string message) {
  const auto f = cloudflare::text_failure(std::move(message));
  return refuse(f.status, f.message);
}

// The code folder of a project id: the reserved ids stand for the settings
// and home folders, an unknown project is 404.
cloudflare::CodeFolderOf code_folders(api::Context& cx) {
  // The root and the registry are captured by value, not through cx, so the function can be handed
  // to a job without holding a reference to the request's context.
  return [root = cx.state().root, registry = cx.state().worktrees](
             std::string_view id) -> Result<fs::path, cloudflare::JobFailure> {
    auto p = api::find_project(root, id);
    if (!p) return std::unexpected(cloudflare::JobFailure{p.error().status, p.error().message});
    auto folder = repofs::resolve_root(root, *p, registry.get());
    // A project that exists may still have no usable folder; that failure comes as text only and
    // gets its status from text_failure, unlike the lookup above, which brings its own.
    if (!folder) return std::unexpected(cloudflare::text_failure(std::move(folder.error().message)));
    return std::move(*folder);
  };
}

// Agents (the terminal credential, every grant) copy only from the projects
// folder (and no other part of the service's data folder when that holds
// it) or from the settings folder's Workers; the person's window from any
// folder.
std::optional<std::string> agent_folder_refusal(const fs::path& projects_root, const fs::path& canonical) {
  // No value means allowed, a string is the sentence to refuse with. The path passed in must
  // already be resolved, because the comparisons below do not follow links in it.
  if (actor::caller_is_window()) return std::nullopt;
  std::error_code ec;
  // The three folders are resolved in the same way as the candidate, or a linked root would not
  // match the paths below it. The weak form also accepts a path whose last parts do not exist yet.
  const fs::path root = fs::weakly_canonical(projects_root, ec);
  const fs::path data = fs::weakly_canonical(paths::rez_data_dir(), ec);
  const fs::path functions = fs::weakly_canonical(project::functions_dir(), ec);
  // This comes before the data folder test, which would otherwise refuse the settings folder's
  // Workers whenever their folder lies in the data folder.
  if (cloudflare::at_or_below(canonical, functions)) return std::nullopt;
  const bool inside_root = cloudflare::at_or_below(canonical, root);
  const bool root_in_data = cloudflare::at_or_below(root, data);
  // With root /d/projects and data /d, root is in data: /d/projects/lib passes and /d/other is
  // refused for being outside root. With root /u and data /u/.local/x, root is not in data: /u/lib
  // passes, but /u/.local/x/y is refused although it is below root.
  if (!inside_root || (!root_in_data && cloudflare::at_or_below(canonical, data))) return std::string(kAgentFolder);
  return std::nullopt;
}

// Checks run from cheap to costly: name, source and template id are judged from the request alone,
// then the name is looked up, and only then does the job create files. A change in this order
// changes which error a request with several mistakes gets.
Answer worker_new_route(api::Context& cx, const api::Param<"id">& id, const WorkerNewBody& b) {
  if (auto bad = cloudflare::check_worker_name(b.name)) return refuse(400, *bad);
  // Settles the two ways to name a source, the source object and the bare template key, into one
  // value; everything after this works on that value alone.
  auto source = cloudflare::pick_source(b.source, b.template_id);
  if (!source) return refuse(400, source.error().message);
  if (const auto* t = std::get_if<cloudflare::TemplateSource>(&*source)) {
    auto parsed = cloudflare::parse_template_id(t->id);
    if (!parsed) return refuse(400, parsed.error().message);
    // Only a built-in id can be judged here, since its flavours are known without reading a
    // folder; other kinds of id are left to the job.
    if (const auto* builtin = std::get_if<cloudflare::BuiltinId>(&*parsed))
      if (auto known = cloudflare::builtin_template(builtin->flavour); !known) return refuse(400, known.error().message);
    // The home folder stands for no project: an agent copies Workers of the
    // projects and of the settings folder only.
    if (const auto* fn = std::get_if<cloudflare::FunctionId>(&*parsed);
        fn && fn->project == "__global__" && !actor::caller_is_window())
      return refuse(403, "a function template from an agent must be a project's or the settings folder's Worker");
  }
  // Two different failures: the lookup itself may fail, which is passed on with its own status, or
  // it may succeed and find the name in use, which is a 400.
  auto taken = cloudflare::worker_name_taken(cx.state().root, b.name);
  if (!taken) return std::unexpected(api::Failure(std::move(taken.error())));
  if (*taken) return refuse(400, "a worker named '" + b.name + "' already exists");
  const fs::path projects_root = cx.state().root;
  // An empty gate means no restriction, which is the window's case. For an agent the gate lets the
  // job apply the folder rule to the folder it is about to copy.
  cloudflare::FolderGate gate;
  if (!actor::caller_is_window())
    gate = [projects_root](const fs::path& p) { return agent_folder_refusal(projects_root, p); };
  auto made = cloudflare::new_worker_job(projects_root, code_folders(cx), id.value, b.name, *source, b.dir, gate);
  if (!made) return refuse(made.error().status, made.error().message);
  // Done only after the job has succeeded; without it a listing held in the cache would not show
  // the new Worker.
  cloudflare::invalidate_worker_caches();
  json::Array files;
  // The names are moved out, so made->files must not be read after this loop; dir and main are
  // still intact for the answer.
  for (auto& f : made->files) files.push_back(json::Value(std::move(f)));
  return json::Value(json::Object{{"path", made->dir},
                                  {"name", b.name},
                                  {"main", made->main},
                                  {"files", json::Value(std::move(files))},
                                  {"source", cloudflare::source_json(*source)}});
}

Answer worker_probe_route(api::Context& cx, const ProbeQuery& q) {
  if (!actor::caller_is_window()) {
    std::error_code ec;
    // The path is made absolute and its links and ".." are resolved before it is judged, so a link
    // inside the projects folder counts as the place it points to. A path that does not exist can
    // be judged too.
    const fs::path where = fs::weakly_canonical(fs::absolute(q.path, ec), ec);
    if (auto refused = agent_folder_refusal(cx.state().root, where)) return refuse(403, *refused);
  }
  return cloudflare::probe_json(cloudflare::probe_folder(q.path));
}

// The folder is removed first because that step returns the Worker's name, which is what the
// script on the account is deleted by.
Answer worker_remove_route(api::Context& cx, const api::Param<"id">& id, const WorkerRemoveBody& b) {
  auto code = code_folders(cx)(id.value);
  if (!code) return refuse(code.error().status, code.error().message);
  auto name = cloudflare::remove_worker_folder(*code, b.path);
  if (!name) return refuse_text(name.error().message);
  bool undeployed = false;
  // A Worker whose removal gives an empty name has no script to address, so undeploy is skipped
  // and reported as false. Credentials are needed only from here on; a plain removal works without
  // them.
  if (b.undeploy.value_or(false) && !name->empty()) {
    auto cred = cloudflare::credentials();
    if (!cred) return std::unexpected(api::Failure(cloudflare::not_configured()));
    auto c = cloudflare::Client::make(*cred);
    if (!c) return std::unexpected(api::Failure(std::move(c.error())));
    auto d = cloudflare::delete_script(*c, *name, std::nullopt);
    if (!d) return std::unexpected(api::Failure(std::move(d.error())));
    // True only when the account reports the script as deleted; any other successful outcome of
    // the call leaves it false.
    undeployed = *d == cloudflare::Deletion::Deleted;
  }
  cloudflare::invalidate_worker_caches();
  return json::Value(json::Object{{"removed", b.path}, {"undeployed", undeployed}});
}

// The mark a template description makes, or the sentence why not.
Result<json::Value> template_mark(const json::Value& info) {
  // A missing key, a value that is not a string and an info that is not an object all give no
  // value, so the callers below need only one test.
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const json::Value* v = info.is_object() ? info.find(key) : nullptr;
    return v && v->is_string() ? std::optional(v->as_string()) : std::nullopt;
  };
  const auto label = text("label");
  // This also stops an info that is not an object, which the direct info.find for the tags further
  // down depends on.
  if (!label) return fail("template.label must be 1-80 characters");
  const std::string trimmed(text::trim(*label));
  // The limit applies to the trimmed label and to characters, not bytes, so a label of 80 spaces
  // has length 0 and is refused.
  const std::size_t chars = text::char_count(trimmed);
  if (chars < 1 || chars > 80) return fail("template.label must be 1-80 characters");
  const auto summary = text("summary");
  // Measured before trimming, unlike the label: spaces around the summary count towards the 500.
  if (summary && text::char_count(*summary) > 500) return fail("template.summary must be 500 characters or fewer");
  json::Array tags;
  // A tags value that is not an array is treated as no tags; it is not refused.
  if (const json::Value* t = info.find("tags"); t && t->is_array()) tags = t->as_array();
  if (tags.size() > 10) return fail("a template may carry at most 10 tags");
  for (const auto& tag : tags) {
    // An entry that is not a string becomes the empty string and so fails the test below. Since
    // only ASCII letters, digits and "-" pass, the size in bytes equals the number of characters.
    const std::string s = tag.is_string() ? tag.as_string() : "";
    bool ok = !s.empty() && s.size() <= 32;
    for (char ch : s) ok = ok && ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-');
    if (!ok) return fail("tag '" + s + "' must match ^[a-z0-9-]{1,32}$");
  }
  // Only the label is sure to be in the mark. A blank summary or an empty tag list is left out, so
  // a reader of the mark must cope with their absence.
  json::Object mark{{"label", trimmed}};
  if (summary && !text::trim(*summary).empty()) mark.set("summary", std::string(text::trim(*summary)));
  if (!tags.empty()) mark.set("tags", json::Value(std::move(tags)));
  return json::Value(std::move(mark));
}

// Sets or clears one key of the Worker's record. A null or absent template clears it, so an empty
// mark below means "remove" and not "leave alone".
Answer worker_template_route(api::Context& cx, const api::Param<"id">& id, const WorkerTemplateBody& b) {
  std::optional<json::Value> mark;
  if (b.template_info && !b.template_info->is_null()) {
    // The description is checked before the project or the folder is looked at, so a bad one is
    // refused without touching the disk.
    auto m = template_mark(*b.template_info);
    if (!m) return refuse(400, m.error().message);
    mark = std::move(*m);
  }
  auto code = code_folders(cx)(id.value);
  if (!code) return refuse(code.error().status, code.error().message);
  // The path comes from the request, so it is confined to the code folder before anything is read
  // from it or written to it.
  auto folder = cloudflare::confine_to(*code, fs::path(b.path));
  if (!folder) return refuse_text(folder.error().message);
  if (!cloudflare::find_wrangler_config(*folder)) return refuse_text("no wrangler config found in " + folder->string());
  // The existing record is changed and not replaced, so other keys such as setup survive. Without
  // a readable record the start is an empty object, and as_object() below needs an object here.
  json::Value record = cloudflare::read_worker_record(*folder).value_or(json::Value(json::Object{}));
  if (mark)
    record.as_object().set("template", std::move(*mark));
  else
    record.as_object().erase("template");
  if (auto w = cloudflare::write_worker_record(*folder, record); !w) return refuse_text(w.error().message);
  cloudflare::invalidate_worker_caches();
  // Taken before the return because the record is moved into the answer there. A record with no
  // keys left is reported as a null marker.
  const bool empty = record.as_object().empty();
  return json::Value(json::Object{{"path", b.path}, {"marker", empty ? json::Value(nullptr) : std::move(record)}});
}

// Turns a plain folder into a Worker where it stands; unlike the new route it copies nothing. All
// checks come before convert_folder, the step that writes.
Answer worker_convert_route(api::Context& cx, const api::Param<"id">& id, const WorkerConvertBody& b) {
  if (auto bad = cloudflare::check_worker_name(b.name)) return refuse(400, *bad);
  // The default is filled in before the check, so an absent flavour passes as "detect" while an
  // empty string is refused.
  const std::string flavour = b.flavour.value_or("detect");
  if (flavour != "detect" && flavour != "fetch" && flavour != "hono")
    return refuse(400, "flavour must be 'detect', 'fetch' or 'hono', got '" + flavour + "'");
  auto taken = cloudflare::worker_name_taken(cx.state().root, b.name);
  if (!taken) return std::unexpected(api::Failure(std::move(taken.error())));
  if (*taken) return refuse(400, "a worker named '" + b.name + "' already exists");
  auto code = code_folders(cx)(id.value);
  if (!code) return refuse(code.error().status, code.error().message);
  auto folder = cloudflare::confine_to(*code, fs::path(b.path));
  if (!folder) return refuse_text(folder.error().message);
  std::error_code ec;
  // Being inside the code folder does not make the path a directory; a file would pass the step
  // above.
  if (!fs::is_directory(*folder, ec)) return refuse_text("'" + b.path + "' is not a directory");
  auto converted = cloudflare::convert_folder(*folder, b.name, flavour);
  if (!converted) return refuse_text(converted.error().message);
  cloudflare::invalidate_worker_caches();
  // The folder is compared with the resolved code folder, so that links in the code folder's own
  // path do not spoil the relative one. From /a/shop and /a/shop/tools/hook this gives tools/hook.
  const fs::path root = fs::canonical(*code, ec);
  std::string rel = folder->lexically_relative(root).string();
  // For the code folder itself lexically_relative already gives "."; an empty result means that it
  // could form no relative path.
  if (rel.empty()) rel = ".";
  // files is read from the disk after the conversion and so includes what was there before;
  // written holds only the files that the conversion made.
  json::Array files, written;
  for (auto& f : cloudflare::list_files(*folder)) files.push_back(json::Value(std::move(f)));
  for (auto& f : converted->files) written.push_back(json::Value(std::move(f)));
  return json::Value(json::Object{{"path", rel},
                                  {"name", b.name},
                                  {"main", converted->main},
                                  {"files", json::Value(std::move(files))},
                                  {"source", json::Value(json::Object{{"kind", "convert"}})},
                                  {"written", json::Value(std::move(written))}});
}

// The fallback is for a missing key only: a key that is present with null is copied as null.
json::Value member_copy(const json::Value& v, std::string_view key, json::Value otherwise) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  return m ? *m : otherwise;
}

// One marked Worker row of the index as a function template entry.
void add_function_entry(json::Array& out, const json::Value& row, const std::string& project, const std::string& title) {
  const json::Value* mark = row.is_object() ? row.find("template") : nullptr;
  // Most callers pass rows of ordinary Workers too; a row without a mark adds nothing to the list.
  if (!mark || mark->is_null()) return;
  const json::Value path = member_copy(row, "path", json::Value(""));
  const json::Value name = member_copy(row, "name", json::Value(""));
  const std::string path_text = path.is_string() ? path.as_string() : "";
  // The id joins project and path, for example function:p1:workers/base, and is the form that the
  // new route parses when a Worker is made from this entry. Label, summary and tags come from the
  // mark, main from the Worker's row.
  out.push_back(json::Value(json::Object{
      {"id", "function:" + project + ":" + path_text},
      {"kind", "function"},
      {"label", member_copy(*mark, "label", json::Value(nullptr))},
      {"summary", member_copy(*mark, "summary", json::Value(nullptr))},
      {"tags", member_copy(*mark, "tags", json::Value(json::Array{}))},
      {"main", member_copy(row, "main", json::Value(nullptr))},
      {"source", json::Value(json::Object{{"projectId", project},
                                          {"title", title},
                                          {"path", path_text},
                                          {"name", name.is_string() ? name : json::Value("")}})}}));
}

// Builds one list in a fixed order: built-in templates, project templates, marked Workers of the
// projects, then those of the settings folder. The index is fetched first because its failure
// fails the whole answer.
Answer function_templates_route(api::Context& cx, const FreshQuery& q) {
  auto index = cloudflare::workers_index(cx.state().root, cloudflare::flag_value(q.fresh));
  if (!index) return std::unexpected(api::Failure(std::move(index.error())));
  json::Array out;
  out.push_back(json::Value(json::Object{{"id", "builtin:fetch"},
                                         {"kind", "builtin"},
                                         {"label", "Minimal fetch handler"},
                                         {"summary", "A bare `export default { fetch }` that returns JSON."},
                                         {"tags", json::Value(json::Array{})},
                                         {"main", "src/index.ts"}}));
  out.push_back(json::Value(json::Object{{"id", "builtin:hono"},
                                         {"kind", "builtin"},
                                         {"label", "Hono app"},
                                         {"summary", "A small Hono app with `/` and `/health` routes."},
                                         {"tags", json::Value(json::Array{})},
                                         {"main", "src/index.ts"}}));
  auto offered = cloudflare::project_template_entries(cx.state().root);
  for (auto& e : offered.entries) out.push_back(std::move(e));
  std::string warning;
  // A template that cannot be offered does not fail the request. Its warning is joined with the
  // others, so two of them read as "a; b".
  for (const auto& w : offered.warnings) warning += (warning.empty() ? "" : "; ") + w;
  auto text_of = [](const json::Value& v, std::string_view key) {
    const json::Value* m = v.is_object() ? v.find(key) : nullptr;
    return m && m->is_string() ? m->as_string() : std::string();
  };
  // Every level is checked for its type before it is entered, so a project without a list of
  // workers is passed over instead of ending the loop.
  if (const json::Value* projects = index->find("projects"); projects && projects->is_array())
    for (const auto& p : projects->as_array())
      if (const json::Value* workers = p.is_object() ? p.find("workers") : nullptr; workers && workers->is_array())
        for (const auto& row : workers->as_array()) add_function_entry(out, row, text_of(p, "projectId"), text_of(p, "title"));
  // These Workers belong to no project. The reserved id in their entries lets the new route find
  // their folder through the same lookup as a project's.
  if (const json::Value* generic = index->find("generic"); generic && generic->is_array())
    for (const auto& row : generic->as_array()) add_function_entry(out, row, "__settings__", "Settings");
  return json::Value(json::Object{{"templates", json::Value(std::move(out))},
                                  {"warning", warning.empty() ? json::Value(nullptr) : json::Value(warning)}});
}

// Null until an opener is installed. It is atomic because it can be set while requests on other
// threads read it.
std::atomic<RunTabOpener> g_opener{nullptr};

// The worktree a project's run tabs work in: the one the person selected,
// when the registry still lists it and it is not the main one.
std::optional<std::string> selected_worktree(const worktrees::Registry* registry, const std::string& project_id) {
  // No registry and no selection both give no worktree, which the run request then carries as
  // null.
  if (!registry) return std::nullopt;
  const auto selected = registry->selected(project_id);
  if (!selected) return std::nullopt;
  json::Array trees;
  {
    // The shared lock covers only the copying of the list; it is released at the end of this
    // block, before the choice is made.
    std::shared_lock lk(registry->scans_m);
    for (const auto& [_, scan] : registry->scans)
      for (const auto& w : scan.worktrees)
        trees.push_back(json::Value(json::Object{{"path", w.path}, {"isMain", w.is_main}}));
  }
  // The facts are put into the JSON form that the cloudflare function reads, a list of projects
  // with their selection and worktrees, here with a single project in it.
  json::Object project{{"projectId", project_id}, {"selected", *selected}, {"worktrees", json::Value(std::move(trees))}};
  json::Array projects;
  projects.push_back(json::Value(std::move(project)));
  // The qualified name matters: it calls the function that takes JSON and makes the choice, not
  // this one again.
  return cloudflare::selected_worktree(json::Value(json::Object{{"projects", json::Value(std::move(projects))}}),
                                       project_id);
}

// A Worker's command in a run tab: the folder checked and the tab's script
// id and title made (nothing runs here), then the window asked to open the
// tab and start it at once; {tabId} is the window request's id.
template <cloudflare::RunKind Kind, class Body>
Answer post_run_tab(api::Context& cx, const api::Param<"id">& id, const Body& b) {
  // The folder is checked before the opener, so a wrong path gets its own error even while no
  // window bridge is running.
  auto tab = cloudflare::worker_run_tab(Kind, code_folders(cx), id.value, b.path);
  if (!tab) return refuse(tab.error().status, tab.error().message);
  // Loaded once into a local, so the pointer that is tested is also the one called. The acquire
  // pairs with the release in set_run_tab_opener.
  const auto opener = g_opener.load(std::memory_order_acquire);
  if (!opener) return refuse(503, "the window bridge is not running in this service");
  std::optional<cloudflare::WorkerScriptRef> ref;
  // The script id is taken apart again to learn the folder and the Worker's name. Each kind has
  // its own parser; if the id does not parse, ref stays empty and the tab gets a null scope.
  switch (Kind) {
    case cloudflare::RunKind::Dev: ref = cloudflare::parse_dev_script_id(tab->key); break;
    case cloudflare::RunKind::Tail: ref = cloudflare::parse_tail_script_id(tab->key); break;
    case cloudflare::RunKind::Deploy: ref = cloudflare::parse_deploy_script_id(tab->key); break;
    case cloudflare::RunKind::Setup: ref = cloudflare::parse_setup_script_id(tab->key); break;
  }
  const auto worktree = selected_worktree(cx.state().worktrees.get(), id.value);
  // The request is the same for all four kinds except for the script, its title and preview, which
  // is true for the dev command alone.
  json::Object request{{"kind", "run"},
                       {"script", tab->key},
                       {"title", tab->label},
                       {"autoStart", true},
                       {"worktree", worktree ? json::Value(*worktree) : json::Value(nullptr)},
                       {"focus", true},
                       {"group", json::Value(nullptr)},
                       {"preview", Kind == cloudflare::RunKind::Dev}};
  request.push_back("scope", ref ? json::Value(json::Object{{"kind", "function"}, {"path", ref->folder}, {"name", ref->worker}})
                                 : json::Value(nullptr));
  OpenedTab opened = opener(cx.state().root, actor::caller_is_window(), id.value, json::Value(std::move(request)));
  // The opener's status is passed on unchanged. Its body is used when it is an object; otherwise a
  // general sentence takes its place, so the caller still receives an error member.
  if (opened.status != 200) {
    json::Object body = opened.body.is_object() ? opened.body.as_object() : json::Object{{"error", "the window refused the tab"}};
    return std::unexpected(api::Failure(api::Refusal{opened.status, std::move(body)}));
  }
  // An answer without a string requestId still counts as success and gives an empty tabId.
  const json::Value* rid = opened.body.is_object() ? opened.body.find("requestId") : nullptr;
  return json::Value(json::Object{{"tabId", rid && rid->is_string() ? rid->as_string() : std::string()}});
}

// This wrapper and the three after it fix the kind and the body type, so that each route has a
// plain function whose address can be registered; the work is the same for all.
Answer worker_dev_route(api::Context& cx, const api::Param<"id">& id, const DevBody& b) {
  return post_run_tab<cloudflare::RunKind::Dev>(cx, id, b);
}
Answer worker_tail_route(api::Context& cx, const api::Param<"id">& id, const TailBody& b) {
  return post_run_tab<cloudflare::RunKind::Tail>(cx, id, b);
}
Answer worker_deploy_route(api::Context& cx, const api::Param<"id">& id, const DeployBody& b) {
  return post_run_tab<cloudflare::RunKind::Deploy>(cx, id, b);
}
Answer worker_setup_route(api::Context& cx, const api::Param<"id">& id, const SetupBody& b) {
  return post_run_tab<cloudflare::RunKind::Setup>(cx, id, b);
}

}  // namespace

// Call this when the window bridge starts; a null pointer brings the run routes back to their 503.
// The release makes what was written before this call visible to a request that loads the pointer.
void set_run_tab_opener(RunTabOpener opener) { g_opener.store(opener, std::memory_order_release); }

// The id in these paths may be a project or one of the reserved ids, as the lookup behind the
// routes handles both. The probe and the template list take no id because they are not tied to one
// project.
void worker_folder_routes(api::Routes& routes) {
  routes.get("/api/cloud/workers/new/probe", &worker_probe_route);
  routes.post("/api/cloud/projects/:id/workers/new", &worker_new_route);
  routes.post("/api/cloud/projects/:id/workers/remove", &worker_remove_route);
  routes.post("/api/cloud/projects/:id/workers/template", &worker_template_route);
  routes.post("/api/cloud/projects/:id/workers/convert", &worker_convert_route);
  routes.get("/api/cloud/functions/templates", &function_templates_route);
  routes.post("/api/cloud/projects/:id/workers/dev", &worker_dev_route);
  routes.post("/api/cloud/projects/:id/workers/tail", &worker_tail_route);
  routes.post("/api/cloud/projects/:id/workers/deploy", &worker_deploy_route);
  routes.post("/api/cloud/projects/:id/workers/setup", &worker_setup_route);
}

}  // namespace rez::cloudflare_api

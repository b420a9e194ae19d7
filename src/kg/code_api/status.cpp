/*
 * Works out which engine serves a project's code graph, reports it with the figures behind the
 * choice, runs code builds and finds the symbol a map request names. The status begins with
 * razud's own engine and reason, which decide_engine then weighs against the settings, the file
 * cap and the last build. start_build makes its refusals before it hands work to the blocking
 * pool, where a registered runner or run_code_build takes over; from then on run_code_build can
 * tell of a failure only through the job's record. The runner is process-wide state behind one
 * mutex.
 */
#include "kg/code_api/status.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

#include "base/json/parse.hpp"
#include "base/text/text.hpp"
#include "kg/kg/graph_hooks.hpp"
#include "project/project/settings.hpp"
#include "kg/kg/job_table.hpp"
#include "service/known_values/known_values.hpp"
#include "zid/embed/embed.hpp"
#include "kg/kg_jobs/slots.hpp"
#include "kg/link/store_choice.hpp"
#include "kg/razud/source.hpp"
#include "kg/kg_engine/kg_engine.hpp"
#include "zid/registry/registry.hpp"
#include "kg/kg/settings.hpp"
#include "kg/razud/razud.hpp"
#include "kg/walk/walk.hpp"
#include "service/runtime/blocking.hpp"

namespace rez::code_api {

namespace {

namespace fs = std::filesystem;

// Gives null both for a missing key and for a value that is not an object, so callers can chain
// lookups through a record of any shape without checking each level.
const json::Value* status_member(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.find(key) : nullptr;
}
std::optional<std::string> status_text(const json::Value& v, std::string_view key) {
  const json::Value* m = status_member(v, key);
  if (m && m->is_string()) return m->as_string();
  return std::nullopt;
}

// A file that is missing, does not parse or holds something other than an object all count as no
// last build, which decide_engine does not treat as a failure.
std::optional<json::Value> status_last_build(const fs::path& project_dir) {
  std::ifstream in(project_dir / "kg" / "razud-last-build.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  auto v = json::parse(s.str());
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// Guards status_runner(), which must be read and written only with this lock held. Both are
// function-local statics, so they are built on first use whatever the start-up order of other
// globals.
std::mutex& status_mu() {
  static std::mutex m;
  return m;
}
BuildRunner& status_runner() {
  static BuildRunner r;
  return r;
}

}  // namespace

// An empty text counts as unset at both levels, so a project whose kg.deepKeyRef is "" falls
// through to the workspace's reference. The result is a reference to a key, not the key itself.
std::optional<std::string> deep_key_ref(const json::Value& project_meta, const embed::KgSettings& settings) {
  if (const json::Value* kg = status_member(project_meta, "kg"))
    if (auto own = status_text(*kg, "deepKeyRef"); own && !own->empty()) return own;
  if (settings.razud.deepKeyRef && !settings.razud.deepKeyRef->empty()) return settings.razud.deepKeyRef;
  return std::nullopt;
}

// The checks run from the strongest to the weakest and the first that applies gives the reason.
// With 6000 files, a cap of 5000 and a failed last build the answer is "file-cap", since the cap
// is looked at before the build.
std::pair<std::string, std::string> decide_engine(const std::string& engine, const std::string& reason,
                                                  bool razud_enabled, const std::optional<std::string>& code_engine,
                                                  std::optional<std::uint64_t> files, std::uint64_t file_cap,
                                                  const std::optional<json::Value>& last_build, bool wiring_fresh) {
  // Any reason but "ok" means razud itself is not ready, and no setting below can change that, so
  // the pair goes back untouched.
  if (reason != "ok") return {engine, reason};
  if (!razud_enabled || code_engine == "tree-sitter") return {"tree-sitter", "disabled"};
  // The cap itself is still allowed: 5000 files under a cap of 5000 pass and 5001 do not. An
  // unknown count never trips the cap.
  if (files && *files > file_cap) return {"tree-sitter", "file-cap"};
  // A last build without a boolean "ok" counts as failed.
  bool last_ok = false;
  if (last_build)
    if (const json::Value* ok = status_member(*last_build, "ok"); ok && ok->is_bool()) last_ok = ok->as_bool();
  // Fresh wiring outweighs a failed last build, so razud applies again without waiting for a build
  // that succeeds.
  if (!last_build || last_ok || wiring_fresh) return {"razud", "ok"};
  return {"tree-sitter", "last-build-failed"};
}

// Fills one object in two steps: razud's own status first, then the project's settings and the
// final decision set over it. The source files are counted by walking the repository on every
// call, so the cost grows with its size.
json::Object code_status(const fs::path& root, const fs::path& project_dir, const json::Value& meta) {
  std::optional<fs::path> repo;
  if (auto r = status_text(meta, "repo"); r && !r->empty()) {
    std::error_code ec;
    // The error_code form keeps a path that cannot be examined from throwing; such a repo is
    // treated like an absent one, with a null root, no count and no estimate.
    if (fs::exists(*r, ec)) repo = fs::path(*r);
  }
  const embed::KgSettings settings = kg::load_settings(root);
  const json::Value* kg = status_member(meta, "kg");
  std::optional<std::string> code_engine;
  std::optional<std::uint64_t> own_cap;
  if (kg) {
    code_engine = status_text(*kg, "codeEngine");
    if (const json::Value* c = status_member(*kg, "fileCap")) {
      std::uint64_t n = 0;
      // A fileCap that does not read as an unsigned number leaves own_cap empty, and the
      // workspace's cap applies.
      if (c->get_u64(n)) own_cap = n;
    }
  }
  std::optional<std::size_t> count;
  std::uint64_t bytes = 0;
  if (repo) {
    std::size_t n = 0;
    for (const auto& e : walk::walk_files(*repo))
      if (e.language) {
        ++n;
        bytes += e.size;
      }
    count = n;
  }
  json::Object out = razud::engine_status(repo, count);
  // A copy, so that razud's own engine and reason are read from a value that the set calls below
  // do not change.
  json::Value whole(out);
  // If razud's status lacks either text, the defaults make the pair "tree-sitter" and
  // "not-installed", which decide_engine passes through as it is.
  const std::string engine = status_text(whole, "engine").value_or("tree-sitter");
  const std::string reason = status_text(whole, "reason").value_or("not-installed");
  std::optional<std::uint64_t> files;
  if (const json::Value* f = whole.find("files")) {
    std::uint64_t n = 0;
    if (f->get_u64(n)) files = n;
  }
  bool fresh = false;
  if (const json::Value* w = whole.find("wiringFresh"); w && w->is_bool()) fresh = w->as_bool();
  const auto last = status_last_build(project_dir);
  const std::uint64_t cap = own_cap.value_or(settings.razud.fileCap);
  const auto [final_engine, final_reason] =
      decide_engine(engine, reason, settings.razud.enabled, code_engine, files, cap, last, fresh);

  json::Array scope;
  std::string scope_from = "applications";
  if (const json::Value* s = status_member(meta, "scope"); s && s->is_array() && !s->as_array().empty()) {
    for (const auto& v : s->as_array())
      if (v.is_string()) scope.push_back(v);
    scope_from = "scope";
  }
  out.set("root", repo ? json::Value(repo->string()) : json::Value());
  out.set("scope", json::Value(std::move(scope)));
  out.set("scopeFrom", scope_from);
  out.set("engine", final_engine);
  out.set("reason", final_reason);
  out.set("fileCap", cap);
  out.set("lastBuild", last ? *last : json::Value());
  // "enabled" says only that a reference is configured; whether it resolves to a key is first
  // tried in start_build.
  const auto key = deep_key_ref(meta, settings);
  json::Object deep{{"enabled", key.has_value()},
                    {"provider", settings.razud.deepProvider},
                    {"model", settings.razud.deepModel},
                    {"keyRef", key ? json::Value(*key) : json::Value()}};
  if (count) {
    // Two calls for each file plus one for every full 48000 bytes, in whole-number division: 10
    // files of 100000 bytes together give 20 + 2 = 22.
    deep.push_back("estimate", json::Value(json::Object{{"files", static_cast<std::uint64_t>(*count)},
                                                        {"calls", static_cast<std::uint64_t>(*count) * 2 + bytes / 48000}}));
  } else {
    deep.push_back("estimate", json::Value());
  }
  out.set("deep", json::Value(std::move(deep)));
  return out;
}

void set_build_runner(BuildRunner r) {
  std::lock_guard hold(status_mu());
  status_runner() = std::move(r);
}

// An error returned here means that no job was started. Once an id is returned, the caller follows
// the outcome through the job.
Result<std::string> start_build(const fs::path& root, const std::string& project_id, const fs::path& project_dir,
                                const json::Value& meta, bool deep) {
  if (deep) {
    const auto ref = deep_key_ref(meta, kg::load_settings(root));
    if (!ref) return fail(std::string(kNoDeepKey));
    // Only proves the key resolves; the value goes to the log's masking
    // and is dropped.
    kg::install_graph_hooks();
    auto key = embed::read_secret(*ref);
    if (!key) return fail("deep build requested but the configured key '" + *ref + "' could not be read: " + key.error().message);
    // The key is moved out here, so it must not be used after this line.
    known_values::note_known_value(std::move(*key));
    // Deep builds stay on for the project.
    json::Object kg_now;
    // The patch holds one whole kg object, so the project's present kg members are copied in first
    // and "deep" is set among them.
    if (const json::Value* kg = status_member(meta, "kg"); kg && kg->is_object()) kg_now = kg->as_object();
    kg_now.set("deep", true);
    if (auto saved = project::update_meta(root, project_id, json::Object{{"kg", json::Value(std::move(kg_now))}}); !saved)
      return std::unexpected(saved.error());
  }
  jobs::ReindexRequest req;
  req.mode = jobs::JobMode::Full;
  req.sources = std::vector<std::string>{"razud", "link"};
  req.embed = true;
  req.trigger = "manual";
  auto job = kg::job_table().start_job(project_id, req);
  if (!job) return fail(job.error().message);
  // The runner is copied under the lock and called after its release, so a long build does not
  // block set_build_runner, and a later change of runner does not touch this job.
  BuildRunner run;
  {
    std::lock_guard hold(status_mu());
    run = status_runner();
  }
  const std::string id = job->id;
  // Everything is captured by value because the task can outlive this call and the references it
  // was given.
  runtime::spawn_blocking([run, root, id, project_id, project_dir, meta, deep] {
    // An empty std::function tests false, so without a registered runner the build goes to
    // run_code_build.
    if (run) {
      run(root, id);
      return;
    }
    run_code_build(root, id, project_id, project_dir, meta, deep);
  });
  return id;
}

// A nodeId that is not blank wins over the symbol and comes back trimmed, with no lookup and no
// scope check. Only a search by name opens the store and compares the scope.
Result<std::string> resolve_map_target(const fs::path& project_dir, const std::string& project_id,
                                       const std::optional<std::string>& node_id,
                                       const std::optional<std::string>& symbol,
                                       const std::optional<std::string>& scope) {
  if (node_id) {
    const std::string id(text::trim(*node_id));
    if (!id.empty()) return id;
  }
  const std::string name = symbol ? std::string(text::trim(*symbol)) : std::string();
  if (name.empty()) return fail("the 'focus'/'select' action needs a `nodeId` or a `symbol`");
  std::vector<model::Node> symbols;
  std::error_code ec;
  // Without the old store or the project's kg folder the list stays empty, so the request ends in
  // the "no symbol named" refusal and no store is opened.
  if (link::old_store_reason() && fs::is_directory(project_dir / "kg", ec)) {
    auto store = kg_engine::shared_store(project_dir.parent_path(), project_id);
    if (!store) return fail(store.error().message);
    auto ids = (*store)->node_ids();
    if (!ids) return fail(ids.error().message);
    std::vector<std::string> wanted;
    for (const auto& id : *ids)
      if (id.starts_with("symbol:")) wanted.push_back(id);
    auto nodes = (*store)->nodes(wanted);
    if (!nodes) return fail(nodes.error().message);
    symbols = std::move(*nodes);
  }
  auto name_of = [](const model::Node& n) {
    const json::Value* v = n.props.find("name");
    return v && v->is_string() ? v->as_string() : std::string();
  };
  // Points into symbols, which must not be changed while hit is in use.
  const model::Node* hit = nullptr;
  for (const auto& n : symbols)
    if (name_of(n) == name) {
      hit = &n;
      break;
    }
  // The second pass runs only after no exact match was found anywhere. With Parse and parse stored
  // in that order, "parse" finds the second and "PARSE" the first.
  if (!hit)
    for (const auto& n : symbols)
      if (text::ascii_iequals(name_of(n), name)) {
        hit = &n;
        break;
      }
  if (!hit) return fail("no symbol named '" + name + "' in this project's code graph");
  const json::Value* p = hit->props.find("path");
  if (!p) p = hit->origin.find("path");  // the code source keeps a symbol's path in its origin
  // A symbol with no recorded path, or a request with no scope, skips the check and is accepted.
  if (p && p->is_string() && scope) {
    const std::string& path = p->as_string();
    // The character after the scope must be a slash, so that scope "src/kg" takes in
    // "src/kg/a.cpp" but not "src/kgx/a.cpp". The size comparison before it keeps the index within
    // the path.
    const bool inside = path == *scope || (path.size() > scope->size() && path.starts_with(*scope) && path[scope->size()] == '/');
    if (!inside) {
      const auto slash = path.rfind('/');
      return fail("'" + name + "' is in " + (slash == std::string::npos ? path : path.substr(0, slash)) +
                  ", outside the current scope (" + *scope + ") \u2014 switch scope to see it");
    }
  }
  std::string id = hit->id;
  // Seven is the length of "symbol:", so "symbol:src/a.rs#run" is returned as "src/a.rs#run".
  if (id.starts_with("symbol:")) id.erase(0, 7);
  return id;
}

// Runs to its end on the calling thread. Each early return after a failure first marks the job as
// failed, since there is no return value to carry the reason.
void run_code_build(const fs::path& root, const std::string& job_id, const std::string& project_id,
                    const fs::path& project_dir, const json::Value& meta, bool deep) {
  auto& table = kg::job_table();
  auto failed = [&](std::string why) { table.update_job(job_id, [&](jobs::Job& j) { jobs::mark_error(j, why); }); };
  if (!link::old_store_reason()) {
    failed("the code build writes to the graph service, which this service cannot do yet");
    return;
  }
  // The permit is a local that lives until the function returns, so the slot covers the whole
  // build. It is taken before the job is marked as running.
  auto permit = kg_jobs::job_slots().acquire();
  table.update_job(job_id, [](jobs::Job& j) {
    jobs::mark_running(j);
    jobs::set_phase(j, "razud", 0, 1);
  });
  // The project's one open store, shared with its reindex jobs and routes.
  auto store = kg_engine::shared_store(root, project_id);
  if (!store) {
    failed(store.error().message);
    return;
  }
  // A failed read of the index meta does not stop the build: it runs without a previous cursor,
  // and the cursor step at the end is skipped.
  auto index = (*store)->meta();
  razud::SourceInput in;
  in.root = root;
  in.project_id = project_id;
  if (auto r = status_text(meta, "repo"); r && !r->empty()) {
    std::error_code ec;
    if (fs::exists(*r, ec)) in.repo = fs::path(*r);
  }
  if (index)
    if (auto it = index->cursors.find("razud"); it != index->cursors.end()) in.previous_cursor = it->second;
  if (const json::Value* kg = status_member(meta, "kg")) {
    // Entries that are not texts are dropped, and a key that is missing or not an array gives an
    // empty list.
    auto texts = [&](std::string_view key) {
      std::vector<std::string> out;
      if (const json::Value* v = status_member(*kg, key); v && v->is_array())
        for (const auto& e : v->as_array())
          if (e.is_string()) out.push_back(e.as_string());
      return out;
    };
    in.options.include_dirs = texts("includeDirs");
    in.options.only_dirs = texts("onlyDirs");
    // The two switches are set only from real booleans; otherwise the options keep their defaults.
    if (const json::Value* b = status_member(*kg, "followSubmodules"); b && b->is_bool()) in.options.follow_submodules = b->as_bool();
    if (const json::Value* b = status_member(*kg, "lsp"); b && b->is_bool()) in.options.lsp = b->as_bool();
  }
  const embed::KgSettings settings = kg::load_settings(root);
  in.deep_key_ref = deep_key_ref(meta, settings);
  in.deep_provider = settings.razud.deepProvider;
  in.deep_model = settings.razud.deepModel;
  in.deep_base_url = settings.razud.deepBaseUrl;
  bool project_deep = false;
  if (const json::Value* kg = status_member(meta, "kg"))
    if (const json::Value* d = status_member(*kg, "deep"); d && d->is_bool()) project_deep = d->as_bool();
  // The argument covers the build that turns deep on, whose meta was read before start_build saved
  // the flag. The saved flag keeps later builds deep when they are started without it.
  in.deep_wanted = deep || project_deep;
  // Only the reference travels in the input; the key is read when this is called, and its value is
  // noted for masking before it is handed back.
  in.read_key = [](const std::string& ref) -> Result<std::string> {
    kg::install_graph_hooks();
    auto v = embed::read_secret(ref);
    if (v) known_values::note_known_value(*v);
    return v;
  };
  auto built = razud::build_source(in);
  if (!built) {
    failed(built.error().message);
    return;
  }
  // Ids, hashes and the registry's checks; a link to a node the store
  // lacks is dropped with a warning.
  auto normal = model::normalize_batch(built->batch, registry::get(), [&](std::string_view nid) {
    auto n = (*store)->node(nid);
    // A lookup that fails counts the same as a node that is absent.
    return n && n->has_value();
  });
  if (!normal) {
    failed(normal.error().message);
    return;
  }
  for (auto& w : *normal) built->warnings.push_back(std::move(w));
  // The batch must be applied before the cursor is stored. If apply fails, the old cursor stays,
  // so the next build does not take these files as already written.
  auto applied = (*store)->apply(built->batch);
  if (!applied) {
    failed(applied.error().message);
    return;
  }
  if (index) {
    // Starts from a copy of the stored meta so that the other sources' cursors survive; only
    // razud's entry and the engine name change.
    model::IndexMeta next = *index;
    next.cursors["razud"] = built->cursor;
    next.code_engine = "razud";
    (void)(*store)->put_meta(next);
  }
  (void)(*store)->flush();
  // The next traversal builds the project's graph again from what was written.
  if (auto cached = kg_engine::cached_handle(project_id)) (*cached)->release_graph();
  const auto report = *applied;
  const auto warnings = built->warnings;
  // The last phase, the counts, the warnings and the done mark go in through one update rather
  // than several.
  table.update_job(job_id, [&](jobs::Job& j) {
    jobs::set_phase(j, "razud", 1, 1);
    jobs::add_counts(j, report.nodes_upserted, report.edges_upserted, report.chunks_upserted, report.nodes_deleted);
    for (const auto& w : warnings) j.warnings.push_back(w);
    jobs::mark_done(j);
  });
}

}  // namespace rez::code_api

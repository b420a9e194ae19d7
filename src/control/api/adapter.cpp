/*
 * Binds modules' handlers to the routes they own and supplies the pool and project plumbing those
 * handlers use. bind_modules settles the state's project lookup, then gives each module a Routes
 * of its own; each binding passes through admit, which yields the route's entry or records the
 * first failure and turns later bindings into no-ops. Pooled jobs go out in two steps, permits
 * first and then the job with the request's context carried. Two process-wide tables, the fallback
 * lookup and the query forms by record name, each have their own mutex.
 */
#include "control/api/adapter.hpp"

#include <condition_variable>
#include <map>
#include <thread>

#include "service/runtime/permits.hpp"
#include "base/fault/fault.hpp"
#include "control/state/state.hpp"
#include "service/paths/spawn.hpp"

namespace rez::api {

// ---------------------------------------------------------------- projects

namespace {

std::mutex g_lookup_mu;
// Built on first use, so a call during static initialization finds it ready. Callers hold
// g_lookup_mu.
ProjectLookup& project_lookup() {
  static ProjectLookup lookup;
  return lookup;
}

}  // namespace

void set_project_lookup(ProjectLookup lookup) {
  std::lock_guard lk(g_lookup_mu);
  project_lookup() = std::move(lookup);
}

ApiError missing_path_parameter(std::string_view name) {
  return bad_request("missing path parameter `" + std::string(name) + "`");
}

Result<Project, Failure> Project::resolve(Context& cx, std::string_view id) { return resolve_in(cx.state(), id); }

Result<Project, Failure> Project::resolve_in(const state::ControlPlaneState& st, std::string_view id) {
  // Null when the state was bound without a lookup. That, an empty function and a lookup that
  // finds nothing all end in the same 404, while a lookup's own failure is passed on unchanged.
  const ProjectLookup* lookup = st.projects ? &st.projects->lookup : nullptr;
  if (lookup && *lookup) {
    auto found = (*lookup)(st, id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return std::move(**found);
  }
  return std::unexpected(Failure(ApiError{404, "no such project: " + std::string(id)}));
}

// ---------------------------------------------------------------- timer

runtime::Scheduled after(std::chrono::milliseconds within, std::function<void()> f) {
  return runtime::after(within, std::move(f));
}

void post_carried(std::function<void()> job) { paths::spawn(std::move(job)); }

actor::Actor actor_of(const Context& cx) {
  const auto& a = cx.call().actor;
  return actor::Actor{a.client, a.run, a.doc_format};
}

ApiError from_op(OpError e) {
  return ApiError{static_cast<std::uint16_t>(e.kind == OpError::Kind::Conflict ? 409 : 400), std::move(e.message)};
}

void post_pooled(std::source_location at, std::function<void()> job) {
  runtime::run_pooled(runtime::Site::here(at), [job = std::move(job)](runtime::Permits permits) mutable {
    // std::function needs a copyable callable, so the permits sit behind a shared pointer that the
    // job's closure can copy.
    auto held = std::make_shared<runtime::Permits>(std::move(permits));
    post_carried([job = std::move(job), held]() mutable {
      job();
      // The permits go back once the job has returned, not when the waiter
      // has been told.
      held.reset();
    });
  });
}

// ---------------------------------------------------------------- routes

Routes::Routes(router::Router& router, std::string_view module, std::shared_ptr<state::ControlPlaneState> st)
    : router_(router), module_(module), state_(std::move(st)) {}

router::Entry* Routes::admit(std::string_view method, std::string_view path,
                             const std::vector<std::string_view>& path_values) {
  // After one failure nothing more is bound, which keeps status_ at the first sentence.
  if (!status_) return nullptr;
  // Named in the failures only: every registration of a build passes here.
  auto route = [&] { return std::string(method) + " " + std::string(path); };
  router::Entry* entry = router_.entry(method, path);
  if (!entry) {
    status_ = fail("the module " + module_ + " binds " + route() + ", which the route table does not have");
    return nullptr;
  }
  if (const std::string_view owner = router::Router::owner_of(*entry); owner != module_) {
    status_ = fail(route() + " belongs to the module " + std::string(owner) + "; the module " + module_ +
                   " may not bind it");
    return nullptr;
  }
  for (std::string_view name : path_values) {
    // The name must fill a whole segment. In "/api/projects/:id/ping", "/:id" is found at 13 and
    // followed by '/', so id passes; in "/x/:idx" it is followed by 'x', so id is refused.
    std::string segment = "/:" + std::string(name);
    auto at = path.find(segment);
    bool whole = at != std::string_view::npos &&
                 (at + segment.size() == path.size() || path[at + segment.size()] == '/');
    if (!whole) {
      status_ = fail("the module " + module_ + " binds " + route() + " to a handler that takes :" + std::string(name) +
                     ", which the path does not have");
      return nullptr;
    }
  }
  return entry;
}

void Routes::head_check(std::string_view method, std::string_view path, router::HeadCheck check) {
  router::Entry* e = admit(method, path, {});
  if (!e) return;
  router::Router::set_head_check(*e, std::move(check));
}

void Routes::later(std::string_view method, std::string_view path, std::string_view by, std::source_location at) {
  router::Entry* e = admit(method, path, {});
  if (!e) return;
  router::Router::serve_later(*e, by);
  place(*e, at);
}

void Routes::later(std::initializer_list<std::string_view> rows, std::string_view by, std::source_location at) {
  // "GET /api/x" splits at its first space into "GET" and "/api/x". Rows before a malformed one
  // stay declared.
  for (std::string_view row : rows) {
    const auto space = row.find(' ');
    if (space == std::string_view::npos) {
      // Keeps an earlier failure rather than covering it.
      if (status_)
        status_ = fail("the module " + module_ + " lists '" + std::string(row) + "' for later: write METHOD /path");
      return;
    }
    later(row.substr(0, space), row.substr(space + 1), by, at);
  }
}

namespace {
std::mutex g_query_forms_mu;
std::map<std::string, router::QueryForm, std::less<>>& query_forms() {
  static std::map<std::string, router::QueryForm, std::less<>> forms;
  return forms;
}
}  // namespace

std::optional<router::QueryForm> query_form_named(std::string_view record) {
  std::lock_guard lk(g_query_forms_mu);
  auto it = query_forms().find(record);
  if (it == query_forms().end()) return std::nullopt;
  return it->second;
}

void Routes::declare_query(router::Entry& e, const router::QueryForm& form) {
  router::Router::set_query(e, form);
  std::lock_guard lk(g_query_forms_mu);
  auto& forms = query_forms();
  // The first form under a name stays, so a record shared by several routes is entered once. The
  // key is a string of its own, copied from the form.
  if (!forms.contains(form.record)) forms.emplace(std::string(form.record), form);
}

namespace {
std::string place_text(std::source_location at) { return tree_path(at.file_name()) + ":" + std::to_string(at.line()); }
}  // namespace

void Routes::place(router::Entry& e, std::source_location at) { router::Router::set_place(e, at, &place_text); }

std::string tree_path(std::string_view file) { return runtime::tree_path(file); }

void Routes::put_sync(router::Entry& e, router::Handler h, std::source_location at) {
  // The site is fixed when the route is bound, so the route's requests all count against one
  // place's permits. go is called once the permits are granted, and receives them to hold.
  router::Admission admission = [site = runtime::Site::here(at)](auto go) {
    runtime::run_pooled(site, [go = std::move(go)](runtime::Permits permits) {
      go(std::make_shared<runtime::Permits>(std::move(permits)));
    });
  };
  router::Router::set_handler(e, std::move(h), std::move(admission));
}

void Routes::put_async(router::Entry& e, router::AsyncHandler h) { router::Router::set_async_handler(e, std::move(h)); }

http::Response Routes::failed_handler(std::string_view pattern, std::exception_ptr error) {
  return render(internal_error("the handler of " + std::string(pattern) + " failed: " + fault::caught("handler", error)));
}

Status bind_modules(router::Router& router, std::shared_ptr<state::ControlPlaneState> st,
                    std::span<const ModuleRouter> modules, ProjectLookup projects) {
  // Set once: a later binding over the same state (the remote listener's
  // router, made while the first one serves) only reads it.
  if (!st->projects) {
    if (!projects) {
      std::lock_guard lk(g_lookup_mu);
      projects = project_lookup();
    }
    if (projects) st->projects = std::make_shared<const ProjectSource>(ProjectSource{std::move(projects)});
  }
  for (const auto& m : modules) {
    // The loop stops at the first module that fails; routes that earlier modules bound remain on
    // the router.
    Routes routes(router, m.module, st);
    m.router(routes);
    if (!routes.status()) return routes.status();
  }
  return {};
}

}  // namespace rez::api

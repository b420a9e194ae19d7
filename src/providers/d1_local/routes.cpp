#include "providers/d1_local/routes.hpp"

#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "project/changelog/changelog.hpp"
#include "providers/d1_local/bodies.hpp"
#include "providers/d1_local/local.hpp"
#include "repo/resolve/repo_report.hpp"

namespace rez::d1_local {

namespace {

using Answer = Result<json::Value, api::Failure>;

std::optional<std::string> meta_text(const json::Value& meta, std::string_view key) {
  const json::Value* v = meta.is_object() ? meta.find(key) : nullptr;
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

// The app folder of the project's repository the request names (the
// project itself the route's own 404 when it is not there).
Result<std::filesystem::path, api::Failure> resolve_app_folder(const api::Project& p, const std::optional<std::string>& folder) {
  auto repo = resolve::project_repo_path(meta_text(p.meta, "repo"), meta_text(p.meta, "workingDir"), p.id);
  if (!repo) return std::unexpected(api::Failure(api::bad_request(std::move(repo.error().message))));
  auto here = resolve_folder(*repo, folder);
  if (!here) return std::unexpected(api::Failure(api::bad_request(std::move(here.error().message))));
  return std::move(*here);
}

Answer get_local(api::Context&, const api::Project& p, const LocalFolderQuery& q) {
  auto folder = resolve_app_folder(p, q.folder);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto o = overview(*folder);
  if (!o) return std::unexpected(api::Failure(api::refusal_of(api::bad_request(std::move(o.error().message)))));
  return std::move(*o);
}

// The query on the app's local file; a write that went through is noted in
// the project's changelog (its database and how many statements ran); a
// changelog that cannot be appended to leaves the answer as it is.
Answer run_query_pooled(api::Context& cx, const api::Project& p, const QueryBody& b, bool write) {
  auto folder = resolve_app_folder(p, b.folder);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto r = run_query(*folder, QueryAsk{b.database, b.sql, json::Array(b.params.begin(), b.params.end()), write});
  if (!r) return std::unexpected(api::Failure(api::refusal_of(api::bad_request(std::move(r.error().message)))));
  if (write) {
    const json::Value* results = r->is_object() ? r->find("results") : nullptr;
    const std::uint64_t statements = results && results->is_array() ? results->as_array().size() : 0;
    const json::Value* database = r->is_object() ? r->find("database") : nullptr;
    (void)changelog::append(cx.state().root, p.id, "d1_local_write",
                            json::Object{{"database", database ? *database : json::Value(nullptr)},
                                         {"statements", statements}});
  }
  return std::move(*r);
}

Answer post_query(api::Context& cx, const api::Project& p, const QueryBody& b) {
  return run_query_pooled(cx, p, b, b.write);
}
// Never a write, whatever the body says.
Answer post_read(api::Context& cx, const api::Project& p, const QueryBody& b) {
  return run_query_pooled(cx, p, b, false);
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/d1/local", &get_local);
  routes.post("/api/projects/:id/d1/local/query", &post_query);
  routes.post("/api/projects/:id/d1/local/read", &post_read);
}

}  // namespace rez::d1_local

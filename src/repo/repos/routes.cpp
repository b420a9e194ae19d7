#include "repo/repos/routes.hpp"

#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "repo/artifacts_host/access.hpp"
#include "repo/repos/connections.hpp"
#include "repo/repos/providers.hpp"
#include "repo/repos/queries.hpp"
#include "repo/repo_roundtrip/cloud.hpp"
#include "service/known_values/known_values.hpp"

namespace rez::repos {

namespace {

using Answer = Result<json::Value, api::Failure>;

std::string redact(std::string_view text) { return known_values::redact_known_values(text); }

// A provider failure as its answer; every sentence passes the vault's
// redaction first, so a token a provider echoes never reaches the caller.
api::Failure refused(const hosting::Error& e) {
  auto body = hosting::error_body(e, &redact);
  const auto& o = body.as_object();
  json::Object extra;
  for (const auto& [k, v] : o)
    if (k != "error") extra.push_back(k, v);
  return api::error_with(hosting::status_of(e), o.find("error")->as_string(), json::Value(std::move(extra)));
}

std::expected<hosting::Provider, api::Failure> provider(const api::Param<"provider">& p) {
  auto got = hosting::provider_of(p.value);
  if (!got) return std::unexpected(refused(hosting::Error{hosting::ErrorKind::BadRequest, hosting::unknown_provider_text(p.value)}));
  return *got;
}

Answer answer(std::expected<json::Value, hosting::Error> got) {
  if (!got) return std::unexpected(refused(got.error()));
  return std::move(*got);
}

Answer get_providers(api::Context& cx) { return providers(cx.state().root); }

// Sent as the kept text: a GitHub page's answer is written once per page.
Result<http::Response, api::Failure> get_list(api::Context& cx, const api::Param<"provider">& p,
                                              const RepoListQuery& q) {
  auto which = provider(p);
  if (!which) return std::unexpected(which.error());
  auto got = list_text(cx.state().root, *which, q);
  if (!got) return std::unexpected(refused(got.error()));
  return http::Response::json_text(200, std::move(*got));
}

Answer get_repo(api::Context& cx, const api::Param<"provider">& p, const RepoFileQuery& q) {
  auto which = provider(p);
  if (!which) return std::unexpected(which.error());
  return answer(repo(cx.state().root, *which, q));
}

Answer get_commits(api::Context&, const api::Param<"provider">& p, const RepoFileQuery& q) {
  auto which = provider(p);
  if (!which) return std::unexpected(which.error());
  return answer(commits(*which, q));
}

Answer post_create(api::Context& cx, const api::Param<"provider">& p, const CreateBody& body) {
  auto which = provider(p);
  if (!which) return std::unexpected(which.error());
  return answer(create(cx.state().root, *which, body));
}

Answer get_tree(api::Context& cx, const api::Param<"provider">& p, const RepoFileQuery& q) {
  auto which = provider(p);
  if (!which) return std::unexpected(which.error());
  return answer(tree(cx.state().root, *which, q));
}

// A hosted repository as a new project here: the record read from the
// provider first (a bad id, no connection or no such repository is that
// answer, and no project is made), then the clone.
Answer post_clone(api::Context& cx, const api::Param<"provider">& p, const CloneBody& body) {
  auto which = provider(p);
  if (!which) return std::unexpected(which.error());
  auto found = fetch_record(cx.state().root, *which, body.id);
  if (!found) return std::unexpected(refused(found.error()));
  auto made = repo_roundtrip::clone_into_new_project(
      cx.state().root, {found->name, found->clone_url, found->default_branch, body.project_id, body.title, std::nullopt});
  if (!made)
    return std::unexpected(refused(hosting::Error{
        made.error().upstream ? hosting::ErrorKind::Upstream : hosting::ErrorKind::BadRequest, made.error().sentence}));
  json::Object o;
  o.push_back("projectId", json::Value(made->project_id));
  o.push_back("path", json::Value(made->path.string()));
  return json::Value(std::move(o));
}

// A connection is tried first and kept only when it works: the provider's
// status record after.
Answer put_connection(api::Context&, const api::Param<"provider">& p, const ConnectionBody& body) {
  auto which = provider(p);
  if (!which) return std::unexpected(which.error());
  return answer(save_connection(*which, body));
}

Answer get_file(api::Context& cx, const api::Param<"provider">& p, const RepoFileQuery& q) {
  auto which = provider(p);
  if (!which) return std::unexpected(which.error());
  return answer(file(cx.state().root, *which, q));
}

Answer delete_connection(api::Context&, const api::Param<"provider">& p) {
  auto which = provider(p);
  if (!which) return std::unexpected(which.error());
  return answer(remove_connection(*which));
}

// A repository token: the provider, the scope and the caller are checked
// before anything reaches the host. A token that writes is the person's to
// mint, in the window; an agent or a grant gets at most a read token.
Result<artifacts_host::TokenAnswer, api::Failure> post_token(api::Context&, const api::Param<"provider">& p,
                                                             const artifacts_host::TokenBody& body) {
  auto which = provider(p);
  if (!which) return std::unexpected(which.error());
  if (*which != hosting::Provider::Artifacts)
    return std::unexpected(refused(hosting::Error{hosting::ErrorKind::BadRequest, "only Ruz Irazuzaru repositories have repo tokens"}));
  auto write = artifacts_host::write_scope(body.scope);
  if (!write) return std::unexpected(refused(write.error()));
  if (*write)
    if (auto no = api::window_only("a repo token that writes is the person's to mint, in the window; ask for "
                                   "scope read"))
      return std::unexpected(std::move(*no));
  auto got = artifacts_host::token_job(body.id, *write, body.ttl);
  if (!got) return std::unexpected(refused(got.error()));
  return std::move(*got);
}

}  // namespace

void router(api::Routes& routes) {
  install_connection_sources();
  routes.get("/api/repos", &get_providers);
  routes.get("/api/repos/:provider/list", &get_list);
  routes.get("/api/repos/:provider/repo", &get_repo);
  routes.get("/api/repos/:provider/commits", &get_commits);
  routes.get("/api/repos/:provider/tree", &get_tree);
  routes.get("/api/repos/:provider/file", &get_file);
  routes.post("/api/repos/:provider/create", &post_create);
  routes.post("/api/repos/:provider/clone", &post_clone);
  routes.post("/api/repos/:provider/token", &post_token);
  routes.put("/api/repos/:provider/connection", &put_connection);
  routes.del("/api/repos/:provider/connection", &delete_connection);
}

}  // namespace rez::repos

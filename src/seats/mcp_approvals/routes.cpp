/*
 * Serves the HTTP routes that list a project's MCP server approvals and record an answer to one.
 * The handlers work out the folders the project's sessions start in, pass them to rows or answer,
 * and turn the result into JSON. The put handler checks who is calling before it does any of this,
 * and hands on the status and sentence of a refused answer.
 */
#include "seats/mcp_approvals/routes.hpp"

#include "seats/mcp_approvals/mcp_approvals.hpp"
#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/actor/actor.hpp"
#include "control/state/state.hpp"
#include "project/project_store/project.hpp"
#include "control/errors/errors.hpp"

namespace rez::mcp_approvals {

const json::Record<ApprovalBody>& ApprovalBody::json_record() {
  using T = ApprovalBody;
  // Built once, on the first call, and alive until the process ends, so the returned reference
  // stays valid.
  static const auto r =
      json::record<T>("ApprovalBody", json::field("file", &T::file), json::field("name", &T::name),
                      json::field("digest", &T::digest), json::field("approved", &T::approved));
  return r;
}

namespace {

api::Failure refusal(int status, std::string sentence) {
  return api::error_body(static_cast<std::uint16_t>(status), std::move(sentence));
}

// The folders a session of the project starts in: its own folder, then its
// repository when it names another one.
std::vector<fs::path> project_folders(api::Context& cx, const api::Project& p) {
  std::vector<fs::path> folders{p.dir};
  if (auto meta = project::get_meta(cx.state().root, p.id); meta && meta->repo && !meta->repo->empty()) {
    // A relative repository is taken from the project's folder: "code" in /data/p1 becomes
    // /data/p1/code. The canonical forms are compared so that two spellings of one folder do not
    // list it twice.
    const fs::path repo = fs::path(*meta->repo).is_absolute() ? fs::path(*meta->repo) : p.dir / *meta->repo;
    if (canonical_file(repo) != canonical_file(p.dir)) folders.push_back(repo);
  }
  return folders;
}

}  // namespace

namespace api_handlers {

Result<json::Value, api::Failure> list(api::Context& cx, const api::Project& p) {
  return rows_json(rows(project_folders(cx, p)));
}

Result<json::Value, api::Failure> put(api::Context& cx, const ApprovalBody& body, const api::Project& p) {
  // Must stay ahead of answer(), so that a refused caller leaves the store as it was.
  if (!actor::caller_is_person()) return std::unexpected(refusal(403, "only the person approves a project's MCP servers"));
  // The folders are derived from the project on each request and not taken from the body.
  auto r = answer(project_folders(cx, p), body.file, body.name, body.digest, body.approved);
  if (!r) return std::unexpected(refusal(r.error().status, r.error().error));
  return row_json(*r);
}

}  // namespace api_handlers

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/mcp-approvals", &api_handlers::list);
  routes.put("/api/projects/:id/mcp-approvals", &api_handlers::put);
}

}  // namespace rez::mcp_approvals

REZ_JSON_RECORD(rez::mcp_approvals::ApprovalBody);

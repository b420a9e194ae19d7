// POST /api/projects/:id/tanstack-cli: one TanStack command run for the
// project, in its repository folder; a project without a usable one is
// refused with the resolver's sentence.
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "project/project/routes.hpp"
#include "files/tanstack_cli/tanstack_cli.hpp"
#include "repo/resolve/repo_report.hpp"

namespace rez::project {

namespace {

Result<json::Value, api::Failure> run_tanstack(api::Context& cx, const tanstack_cli::TanstackCliBody& body,
                                               const api::Project& p) {
  // Comes before the repository is resolved, so a subcommand that is not proxied gets its own
  // sentence whatever state the project's folder is in.
  if (!tanstack_cli::is_proxied(body.subcommand))
    return std::unexpected(api::error_body(400, tanstack_cli::not_proxied(body.subcommand)));
  // Reads one text setting from the raw meta. A missing key, a value that is not a string, and a
  // meta that is not an object all come back as nullopt.
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    const auto* v = p.meta.is_object() ? p.meta.find(key) : nullptr;
    return v && v->is_string() ? std::optional(v->as_string()) : std::nullopt;
  };
  auto repo = resolve::project_repo_path(text_of("repo"), text_of("workingDir"), p.id);
  if (!repo) return std::unexpected(api::error_body(400, repo.error().message));
  const std::filesystem::path folder = *repo;
  // An absent query is refused here, so for search-docs the value_or("") below yields the query
  // that was sent.
  if (body.subcommand == "search-docs" && !body.query)
    return std::unexpected(api::error_body(400, "search-docs needs `query`"));
  // Whatever is not "create" goes to search_docs, so another proxied subcommand would need a
  // branch of its own here.
  auto ran = body.subcommand == "create"
                 ? tanstack_cli::create(folder, body)
                 : tanstack_cli::search_docs(folder, body.query.value_or(""), body.library, body.framework, body.limit);
  if (!ran) return std::unexpected(api::error_body(400, ran.error().message));
  return ran->to_json();
}

}  // namespace

void bind_tanstack_routes(api::Routes& routes) { routes.post("/api/projects/:id/tanstack-cli", &run_tanstack); }

}  // namespace rez::project

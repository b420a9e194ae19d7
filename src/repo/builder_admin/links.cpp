#include "repo/builder_admin/links.hpp"

#include <algorithm>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "base/time/time.hpp"
#include "repo/builder/builder.hpp"
#include "repo/repo_sync/state.hpp"
#include "v2/project_records/ids.hpp"
#include "repo/builder_admin/forward.hpp"
#include "v2/project_reads/reads.hpp"

namespace rez::builder_admin {

const json::Record<ZevireruProjectLink>& ZevireruProjectLink::json_record() {
  using L = ZevireruProjectLink;
  static const auto r = json::record<L>(
      "ZevireruProjectLink", json::field("zevireruProjectId", &L::zevireru_project_id), json::field("name", &L::name),
      json::field("kind", &L::kind), json::field("provider", &L::provider), json::field("url", &L::url),
      json::field("defaultBranch", &L::default_branch), json::field("lastPush", &L::last_push),
      json::field("lastPushFrom", &L::last_push_from), json::field("localProjectId", &L::local_project_id));
  return r;
}

namespace {

std::optional<std::string> text_at(const json::Value& v, std::string_view pointer) {
  const json::Value* at = builder::at_pointer(v, pointer);
  if (!at || !at->is_string()) return std::nullopt;
  return at->as_string();
}

// The address with any user part (user:token@) taken out.
std::string without_user(std::string url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const std::size_t host = scheme + 3;
  const std::size_t end = url.find_first_of("/?#", host);
  const std::size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at != std::string::npos && at >= host) url.erase(host, at + 1 - host);
  return url;
}

api::Failure refused(std::uint16_t status, std::string sentence) {
  return api::Failure(api::error_refusal(status, std::move(sentence)));
}

Result<json::Value, api::Failure> my_git_artifacts(api::Context& cx) {
  auto asked = builder::request("GET", "/api/zevireru/projects", std::nullopt);
  if (!asked) {
    const std::string& why = asked.error().message;
    if (why == builder::kSignedOut || why.find("not signed in") != std::string::npos) return std::unexpected(refused(401, "Sign in to reach the builder."));
    return std::unexpected(refused(502, why));
  }
  if (asked->status != 200) {
    const json::Value* e = asked->body.is_object() ? asked->body.find("error") : nullptr;
    std::string text = e && e->is_string() ? e->as_string() : json::write(asked->body);
    const long st = asked->status >= 100 && asked->status < 1000 ? asked->status : 502;
    return std::unexpected(refused(static_cast<std::uint16_t>(st), std::move(text)));
  }
  const json::Value* projects = asked->body.is_object() ? asked->body.find("projects") : nullptr;
  if (!projects || !projects->is_array())
    return std::unexpected(refused(502, "could not read the platform's project list"));
  auto local = project_reads::list_meta(cx.state().root);
  const std::vector<project::Meta> none;
  json::Array rows;
  for (const auto& row : my_repos_list(asked->body, local ? *local : none, cx.state().root))
    rows.push_back(json::to_value(row));
  return json::Value(json::Object{{"repos", json::Value(std::move(rows))}});
}

}  // namespace

std::optional<std::string> local_last_push(const std::filesystem::path& root, std::string_view id) {
  auto dir = project::project_dir(root, id);
  if (!dir) return std::nullopt;
  const repo_sync::RepoSync record = repo_sync::read(*dir);
  if (!record.last_pushed_at || *record.last_pushed_at == 0) return std::nullopt;
  return time::rfc3339_from_unix_secs(*record.last_pushed_at / 1000);
}

std::vector<ZevireruProjectLink> my_repos_list(const json::Value& platform, const std::vector<project::Meta>& local,
                                               const std::filesystem::path& root) {
  std::vector<ZevireruProjectLink> out;
  const json::Value* projects = platform.is_object() ? platform.find("projects") : nullptr;
  if (!projects || !projects->is_array()) return out;
  for (const auto& p : projects->as_array()) {
    const auto id = text_at(p, "/id");
    const auto url = text_at(p, "/repo/url");
    const std::string provider = text_at(p, "/repo/provider").value_or("artifacts");
    if (!id || !url || url->empty() || provider != "artifacts") continue;
    ZevireruProjectLink l;
    l.zevireru_project_id = *id;
    l.name = text_at(p, "/name").value_or(*id);
    l.kind = text_at(p, "/kind");
    l.provider = provider;
    l.url = without_user(*url);
    l.default_branch = text_at(p, "/repo/defaultBranch");
    for (const auto& m : local)
      if (m.zevireru_project_id && *m.zevireru_project_id == *id) l.local_project_id = m.id;
    if (auto pushed = l.local_project_id ? local_last_push(root, *l.local_project_id) : std::nullopt) {
      l.last_push = std::move(pushed);
      l.last_push_from = "local";
    } else if (auto updated = text_at(p, "/updatedAt")) {
      l.last_push = std::move(updated);
      l.last_push_from = "zevireru";
    }
    out.push_back(std::move(l));
  }
  std::stable_sort(out.begin(), out.end(), [](const ZevireruProjectLink& a, const ZevireruProjectLink& b) {
    if (a.last_push.has_value() != b.last_push.has_value()) return a.last_push.has_value();
    if (a.last_push && *a.last_push != *b.last_push) return *a.last_push > *b.last_push;
    return a.name < b.name;
  });
  return out;
}

void router(api::Routes& routes) {
  routes.get("/api/builder/git-artifacts/mine", &my_git_artifacts);
  routes.any("/api/builder/admin/*rest", &forward);
}

}  // namespace rez::builder_admin

REZ_JSON_RECORD(rez::builder_admin::ZevireruProjectLink);

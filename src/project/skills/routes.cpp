/*
 * Answers the skills requests on top of the bank functions. The small handlers at the end take the
 * root, query and body out of the request context and pass them to the *_route functions, which
 * can be called without a server. Those choose the shared bank or a project's, call the bank and
 * turn the result into JSON. Bank failures go through refused, which derives the status from the
 * sentence.
 */
#include "project/skills/routes.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "base/json/body.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/errors/errors.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "project/project_store/project.hpp"
#include "project/skills/queries.hpp"
#include "project/skills/skills.hpp"

namespace rez::skills {

namespace {

// Successful answers end here, with status 200.
http::Response answer(json::Object o) { return http::Response::json_text(200, json::write(json::Value(std::move(o)))); }

// The wording of the text decides the status, so changing a "no such" sentence in the bank changes
// the answer's code.
http::Response refused(std::string text) { return api::error_response(api::from_text(std::move(text))); }

// A projectId that is empty or only white space counts as absent; any other
// value is used exactly as sent.
std::optional<std::string> project_param(const ProjectIdQuery& q) {
  // Only the test is trimmed: "%20" means no project, while " app" is passed on with its space.
  if (!q.project_id || text::trim(*q.project_id).empty()) return std::nullopt;
  return q.project_id;
}

// The project's enabled skills: the skills list of its `ai` part, when
// it names any.
std::optional<std::vector<std::string>> enabled_skills(const project::Project& project) {
  // An empty list means the project names no skills, and list_route then leaves "enabled" out of
  // the rows instead of writing false.
  if (project.ai.skills.empty()) return std::nullopt;
  return project.ai.skills;
}

// The project of a projectId: "no such project: {id}" when there is none.
Result<project::Project> load_project(const fs::path& root, const std::string& id) {
  // exists can itself fail, for example on an id it refuses, and that error is kept apart from a
  // plain "not there".
  auto there = project::exists(root, id);
  if (!there) return std::unexpected(there.error());
  if (!*there) return fail("no such project: " + id);
  return project::get(root, id);
}

}  // namespace

http::Response list_route(const fs::path& root, const SkillsQuery& query) {
  const Bank bank = shared_bank(root);
  const auto& q = query.q;
  // A blank q is treated like a missing one and gives the unranked list.
  auto listed = q && !text::trim(*q).empty() ? search(bank, *q) : list(bank);
  if (!listed) return refused(listed.error().message);

  std::optional<std::vector<std::string>> enabled;
  std::optional<Bank> own;
  // The id is taken as sent, without project_param, so an empty projectId is refused here and does
  // not mean "no project".
  if (const auto& pid = query.project_id) {
    auto project = load_project(root, std::string(*pid));
    if (!project) return refused(project.error().message);
    enabled = enabled_skills(*project);
    if (auto b = project_bank(root, *pid)) own = *b;
  }

  json::Array rows;
  rows.reserve(listed->size());
  for (const auto& s : *listed) {
    json::Object row;
    bool forked = false;
    // The project's copy replaces the shared row only when it can be read; otherwise the row stays
    // the shared one with forked false. Rows come from the shared bank, so a skill found only in
    // the project is not listed.
    if (own && has_skill_file(*own, s.slug))
      if (auto md = read_skill_md(*own, s.slug)) {
        row = row_json(s.slug, parse_skill_md(*md));
        forked = true;
      }
    if (!forked) row = row_json(s);
    if (enabled)
      row.push_back("enabled", std::find(enabled->begin(), enabled->end(), s.slug) != enabled->end());
    if (own) {
      row.push_back("forked", forked);
      row.push_back("source", forked ? "project" : "global");
    }
    rows.emplace_back(std::move(row));
  }
  json::Object o;
  // Taken before rows is moved into the object.
  const std::size_t total = rows.size();
  o.push_back("skills", std::move(rows));
  o.push_back("total", total);
  return answer(std::move(o));
}

http::Response get_route(const fs::path& root, std::string_view slug, const ProjectIdQuery& query) {
  // The source field tells the caller whether the project's copy or the shared one was found.
  auto got = get(root, project_param(query), slug);
  if (!got) return refused(got.error().message);
  json::Object o = skill_json(got->skill);
  o.push_back("source", got->from_project ? "project" : "global");
  return answer(std::move(o));
}

http::Response remove_route(const fs::path& root, std::string_view slug, const ProjectIdQuery& query) {
  if (auto ok = revert(root, project_param(query), slug); !ok) return refused(ok.error().message);
  return answer(json::Object{{"ok", true}});
}

http::Response put_route(const fs::path& root, const ProjectIdQuery& query, std::optional<std::string_view> content_type,
                         std::string_view body) {
  auto skill = json::read_body<Skill>(content_type, body);
  // Decoding failures carry their own status and text, such as 415 for a missing content type, so
  // they do not go through refused.
  if (!skill) return http::Response::text(skill.error().status, skill.error().text, std::string(json::kFailureContentType));
  const auto pid = project_param(query);
  if (pid)
    if (auto project = load_project(root, std::string(*pid)); !project) return refused(project.error().message);
  if (auto ok = save(root, pid, *skill); !ok) return refused(ok.error().message);
  json::Object o;
  o.push_back("ok", true);
  o.push_back("slug", skill->slug);
  // Null tells the caller that the skill went into the shared bank.
  o.push_back("projectId", pid ? json::Value(*pid) : json::Value(nullptr));
  return answer(std::move(o));
}

namespace {

http::Response list_skills(api::Context& cx, const SkillsQuery& q) { return list_route(cx.state().root, q); }
http::Response put_skill(api::Context& cx, const ProjectIdQuery& q) {
  const auto& req = cx.request();
  return put_route(cx.state().root, q, req.headers.get("content-type"), req.body);
}
http::Response get_skill(api::Context& cx, const ProjectIdQuery& q, const api::Param<"slug">& path_slug) {
  return get_route(cx.state().root, path_slug.value, q);
}
http::Response remove_skill(api::Context& cx, const ProjectIdQuery& q, const api::Param<"slug">& path_slug) {
  return remove_route(cx.state().root, path_slug.value, q);
}

}  // namespace

// Reading and removing take the slug from the path, while writing takes it from the body.
void router(api::Routes& routes) {
  routes.get("/api/skills", &list_skills);
  routes.post("/api/skills", &put_skill);
  routes.get("/api/skills/:slug", &get_skill);
  routes.del("/api/skills/:slug", &remove_skill);
}

}  // namespace rez::skills

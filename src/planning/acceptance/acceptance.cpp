#include "planning/acceptance/acceptance.hpp"

#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/documents.hpp"
#include "project/collections/load.hpp"
#include "project/project_state/state_doc.hpp"
#include "project/project_store/project.hpp"
#include "project/tasks/task_list.hpp"
#include "v2/layout/parts.hpp"

namespace rez::acceptance {

namespace fs = std::filesystem;

VerdictCounts verdict_counts(const json::Array& items) {
  VerdictCounts c;
  for (const auto& item : items) {
    const json::Value* v = item.is_object() ? item.find("verdict") : nullptr;
    const std::string* word = v ? v->get_string() : nullptr;
    if (word && *word == "pass")
      ++c.pass;
    else if (word && *word == "fail")
      ++c.fail;
  }
  c.unmarked = items.size() - c.pass - c.fail;
  return c;
}

json::Value summary(const json::Array& items) {
  const auto c = verdict_counts(items);
  json::Object o;
  o.push_back("total", static_cast<std::uint64_t>(items.size()));
  o.push_back("pass", c.pass);
  o.push_back("fail", c.fail);
  o.push_back("unmarked", c.unmarked);
  return json::Value(std::move(o));
}

Result<json::Array> derive_checklist(const fs::path& root, std::string_view project_id) {
  auto p = project::get(root, project_id);
  if (!p) {
    // A project that is not there is named so, whatever the loader said.
    auto there = project::exists(root, project_id);
    if (!there) return std::unexpected(there.error());
    if (!*there) return fail("no such project: " + std::string(project_id));
    return std::unexpected(p.error());
  }
  const auto st = project_state::load(root, project_id);
  auto prd = collections::load_prd(root, project_id);
  if (!prd) return fail(prd.error());

  json::Array items;
  std::size_t criteria = 0;
  for (const auto& section : prd->doc.sections) criteria += section.acceptance.size();
  items.reserve(criteria + p->steps.size() * 4);
  for (const auto& step : p->steps)
    for (auto& t : tasks::tickables(step)) {
      json::Object o;
      o.members().reserve(7);
      auto tick = st.checks.find(t.id);
      const bool done = tick != st.checks.end() && tick->second;
      auto mark = st.acceptance.find(t.id);
      o.push_back("id", std::move(t.id));
      o.push_back("source", "outline");
      o.push_back("text", std::move(t.text));
      o.push_back("done", done);
      if (mark != st.acceptance.end()) {
        o.push_back("verdict", mark->second.verdict);
        if (mark->second.note) o.push_back("note", *mark->second.note);
        o.push_back("at", mark->second.at);
      }
      items.push_back(std::move(o));
    }
  for (auto& section : prd->doc.sections)
    for (auto& c : section.acceptance) {
      json::Object o;
      o.members().reserve(8);
      o.push_back("id", "prd:" + section.id + ":" + c.id);
      o.push_back("source", "prd");
      o.push_back("sectionId", section.id);
      o.push_back("text", std::move(c.text));
      o.push_back("kind", std::move(c.kind));
      if (c.verdict) o.push_back("verdict", std::move(*c.verdict));
      if (c.note) o.push_back("note", std::move(*c.note));
      if (c.at) o.push_back("at", std::move(*c.at));
      items.push_back(std::move(o));
    }
  return items;
}

std::optional<std::pair<std::string, std::string>> split_prd_item_id(std::string_view id) {
  if (!id.starts_with("prd:")) return std::nullopt;
  std::string_view rest = id.substr(4);
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size()) return std::nullopt;
  return std::pair{std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))};
}

Result<json::Value> record_verdict(const fs::path& root, std::string_view project_id, const AcceptanceBody& body) {
  auto before = derive_checklist(root, project_id);
  if (!before) return std::unexpected(before.error());
  bool listed = false;
  for (const auto& item : *before)
    if (const json::Value* id = item.find("id"); id && id->is_string() && id->as_string() == body.id) listed = true;
  if (!listed)
    return fail("'" + body.id +
                "' is not in the derived acceptance checklist \u2014 the items come from the outline's tasks and the "
                "PRD's acceptance criteria; GET /api/projects/" + std::string(project_id) +
                "/acceptance lists the current ids");
  const bool clearing = body.verdict == "clear";
  std::optional<std::string> note;
  if (body.note && !text::trim(*body.note).empty()) note = *body.note;

  if (auto prd = split_prd_item_id(body.id)) {
    auto wrote = collections::prd_set_acceptance_verdict(root, project_id, prd->first, prd->second,
                                                         clearing ? std::nullopt : std::optional(body.verdict), note);
    if (!wrote) return fail(wrote.error().text);
  } else {
    auto wrote = project_state::update(root, project_id, [&](project_state::ProjectState& st) {
      if (clearing) return st.acceptance.erase(body.id) > 0;
      st.acceptance[body.id] = project_state::AcceptanceMark{body.verdict, note, time::now_rfc3339()};
      return true;
    });
    if (!wrote) return std::unexpected(wrote.error());
  }
  (void)changelog::append(root, project_id, "acceptance",
                          json::Value(json::Object{{"itemId", body.id}, {"verdict", body.verdict}}));

  auto after = derive_checklist(root, project_id);
  if (!after) return std::unexpected(after.error());
  json::Object out;
  out.push_back("ok", true);
  out.push_back("id", body.id);
  out.push_back("verdict", clearing ? json::Value() : json::Value(body.verdict));
  out.push_back("summary", summary(*after));
  return json::Value(std::move(out));
}

}  // namespace rez::acceptance

/*
 * Builds the JSON list of a project's enabled skills for the hosted service. It walks the names in
 * the project's own order, loads the skill behind each and adds its attached files as far as the
 * byte budget allows.
 */
#include "ai/ai_service/skills.hpp"

#include <algorithm>

#include "v2/project_records/ids.hpp"
#include "project/project_store/project.hpp"
#include "project/skills/skills.hpp"

namespace rez::ai_service {

Result<json::Array, AiAnswer> collect_project_skills(const std::filesystem::path& root, std::string_view project_id) {
  auto p = project::get(root, project_id);
  if (!p) return std::unexpected(error_answer(404, p.error().message));
  // An id that fails validate_id is not passed on as a folder name; the lookup then gets nullopt
  // in its place.
  const bool own_folder = project::validate_id(project_id).has_value();
  json::Array out;
  for (const auto& name : p->ai.skills) {
    auto got = skills::get(root, own_folder ? std::optional<std::string>(std::string(project_id)) : std::nullopt, name);
    if (!got) continue;  // a skill that does not load is left out
    const skills::Skill& s = got->skill;
    std::size_t total = s.description.size() + s.body.size();
    std::vector<const skills::SkillFile*> files;
    if (s.files)
      for (const auto& f : *s.files)
        if (f.path != "SKILL.md") files.push_back(&f);
    // Largest first, equal sizes in their stored order. With 300,000 bytes of description and
    // body, files of 600,000, 200,000 and 50,000 bytes go like this: the first fits (900,000), the
    // second would reach 1,100,000 and is skipped, the third fits (950,000).
    std::stable_sort(files.begin(), files.end(),
                     [](const skills::SkillFile* a, const skills::SkillFile* b) { return a->content.size() > b->content.size(); });
    json::Object included;
    for (const auto* f : files) {
      if (total + f->content.size() > kSkillBudget) continue;  // a later, smaller file may still fit
      included.push_back(f->path, f->content);
      total += f->content.size();
    }
    json::Object spec;
    spec.push_back("name", name);
    spec.push_back("description", s.description);
    spec.push_back("instructions", s.body);
    spec.push_back("files", included.empty() ? json::Value(nullptr) : json::Value(std::move(included)));
    out.push_back(json::Value(std::move(spec)));
  }
  return out;
}

}  // namespace rez::ai_service

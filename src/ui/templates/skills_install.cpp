/*
 * Brings a template's skills into the shared bank and works out which skills the new project has.
 * A first pass goes over the skill folders the template ships, a second over the skills its
 * manifest names; both add to one list, which the second pass checks to avoid repeats. A skill
 * that cannot be used adds a warning and the rest go on.
 */
#include "ui/templates/skills_install.hpp"

#include <algorithm>
#include <set>

#include "project/skills/skills.hpp"

namespace rez::templates {

namespace {

bool in_bank(const skills::Bank& bank, const std::string& name) {
  return skills::has_skill_file(bank, name) || skills::is_builtin(name);
}

}  // namespace

std::vector<std::string> install_skills(const std::filesystem::path& root, const CatalogueEntry& e,
                                        const std::vector<std::string>& chosen, std::vector<std::string>& warnings) {
  const std::string& tid = e.manifest.id;
  std::set<std::string> optional;
  for (const auto& s : e.manifest.skill_entries)
    if (s.optional) optional.insert(s.slug);
  // A shipped folder the manifest does not mention counts as wanted, since only slugs marked
  // optional need choosing.
  auto wanted = [&](const std::string& name) {
    return !optional.count(name) || std::find(chosen.begin(), chosen.end(), name) != chosen.end();
  };
  std::set<std::string> shipped;
  for (const auto& [path, text] : list_files(e.files, "skills")) {
    (void)text;
    // "lint/SKILL.md" yields "lint"; a file lying directly in skills/ has no slash and is ignored.
    if (auto slash = path.find('/'); slash != std::string::npos) shipped.insert(path.substr(0, slash));
  }
  const skills::Bank bank = skills::shared_bank(root);
  std::vector<std::string> counted;
  for (const auto& name : shipped) {
    if (!wanted(name)) continue;
    // Checked before the name is used for a bank lookup or a write.
    if (!skills::validate_slug(name)) {
      warnings.push_back("skill '" + name + "' in template '" + tid + "' has an unusable slug — skipped");
      continue;
    }
    // The bank's copy is kept, so a template never overwrites a skill already there.
    if (in_bank(bank, name)) {
      counted.push_back(name);
      continue;
    }
    auto md = read_text(e.files, "skills/" + name + "/SKILL.md");
    if (!md) {
      warnings.push_back("skill '" + name + "' in template '" + tid + "' has no SKILL.md — skipped");
      continue;
    }
    const skills::Parsed parsed = skills::parse_skill_md(*md);
    skills::Skill skill{name, parsed.description, parsed.body, std::vector<skills::SkillFile>{}, parsed.category,
                        parsed.tags};
    // SKILL.md is left out because its parsed parts are already in the skill.
    for (const auto& [path, text] : list_files(e.files, "skills/" + name))
      if (path != "SKILL.md") skill.files->push_back({path, text});
    if (auto written = skills::write_skill(bank, skill); !written) {
      warnings.push_back("skill '" + name + "' could not be installed: " + written.error().message);
      continue;
    }
    counted.push_back(name);
  }
  for (const auto& s : e.manifest.skill_entries) {
    if (s.optional && std::find(chosen.begin(), chosen.end(), s.slug) == chosen.end()) continue;
    if (std::find(counted.begin(), counted.end(), s.slug) != counted.end()) continue;
    if (in_bank(bank, s.slug)) counted.push_back(s.slug);
    else
      warnings.push_back("template '" + tid + "' names skill '" + s.slug + "' but ships no skills/" + s.slug +
                         "/ and the bank has none");
  }
  return counted;
}

}  // namespace rez::templates

#pragma once
// A template's skeleton seeded into a project's PRD, and the first prompt
// the PRD tab's generation agent is handed.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "project/prd_templates/prd_templates.hpp"
#include "v2/item_files/records.hpp"
#include "v2/project_records/records.hpp"

namespace rez::prd_templates {

struct Seeded {
  std::string id, title;
};
struct Skipped {
  std::string title, reason;
};
struct SeedResult {
  std::vector<Seeded> seeded;
  std::vector<Skipped> skipped;
};

// Every template section whose title (trimmed, lower-cased) the PRD lacks
// is created as a draft with a stub body of its guidance; the others are
// skipped and left as they are. One "record_create" changelog entry with
// origin "template-seed" when anything was created. A failing write ends
// the seed; what was created before it stays.
Result<SeedResult> seed(const std::filesystem::path& root, std::string_view project, const PrdTemplate& t);

// The prompt from what the project already has (the first 24 scope cards,
// approved technology, settled brainstorm questions) and what the seed did.
std::string first_prompt(std::string_view title, const PrdTemplate& t, const std::vector<item_file::ScopeCard>& scope,
                         const std::vector<project::TechChoice>& technology,
                         const std::vector<item_file::BrainstormQuestion>& brainstorm, const SeedResult& seed);

}  // namespace rez::prd_templates

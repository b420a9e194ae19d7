#pragma once
// The PRD template catalogue: the built-in templates compiled into the
// program and the person's user file over them (a user template with a
// built-in id takes its place; removing it brings the built-in back).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"

namespace rez::prd_templates {

struct TemplateSection {
  std::string title;
  std::uint8_t level = 2;  // 1 a group heading, 2 a requirement
  std::string guidance;
  static const json::Record<TemplateSection>& json_record();
};

struct PrdTemplate {
  std::string id;
  std::string name;
  std::string description;
  std::vector<TemplateSection> sections;
  bool builtin = false;  // written out, never read from a file
  static const json::Record<PrdTemplate>& json_record();
};

struct Catalogue {
  std::vector<PrdTemplate> templates;
  std::vector<std::string> warnings;
};

// REZ_PRD_TEMPLATES when set, else prd-templates.json in the per-user
// configuration folder.
std::filesystem::path user_file_path();

// The built-in templates then the user file's; bad files and templates
// become warnings. Never fails.
Catalogue catalogue();
// The template ids in catalogue order.
std::vector<std::string> catalogue_ids();
// "'<id>' is not a known PRD template — pick one of: <ids>" unless known.
Status check_id(std::string_view id);

Status validate(const PrdTemplate& t);
// A {"templates": [...]} text: its templates (builtin false).
Result<std::vector<PrdTemplate>> parse_catalogue(std::string_view text);
// The user file's templates (none when there is no file), or
// "<path>: <error>".
Result<std::vector<PrdTemplate>> load_user_file();
Result<PrdTemplate> save_user_template(PrdTemplate t);
Status remove_user_template(std::string_view id);

}  // namespace rez::prd_templates

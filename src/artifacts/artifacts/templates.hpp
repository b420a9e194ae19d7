#pragma once
// The four starter pages new artifacts begin from: blank, mockup,
// questionnaire and live-status, each one self-contained themed document
// with "{{title}}" where the artifact's title goes.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace rez::artifacts {

struct ArtifactTemplate {
  std::string_view id, title, kind, description;
  std::string html;
};

std::span<const ArtifactTemplate> templates_table();
// The template whose id is exactly `id`.
const ArtifactTemplate* template_by_id(std::string_view id);
// {"id", "title", "kind", "description"}.
json::Value template_summary(const ArtifactTemplate& t);

}  // namespace rez::artifacts

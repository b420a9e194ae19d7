// The technology routes' writes of the project document's technology list.
#include <memory>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "project/collections/technology.hpp"
#include "project/project_store/project.hpp"

namespace rez::collections {

namespace {

// Builds the reply both routes give from the project as the edit returned it. An empty list still
// yields the "technology" key, with an empty array.
json::Value list_of(const project::Project& p) {
  json::Array out;
  out.reserve(p.technology.size());
  for (const auto& c : p.technology) out.push_back(json::to_value(c));
  return json::Value(json::Object{{"technology", json::Value(std::move(out))}});
}

// The match is exact and case-sensitive. Any other text, "Approved" with a capital included,
// becomes Proposed instead of an error.
project::TechStatus status_of(std::string_view s) {
  if (s == "approved") return project::TechStatus::Approved;
  if (s == "rejected") return project::TechStatus::Rejected;
  return project::TechStatus::Proposed;
}

}  // namespace

Result<json::Value, std::string> set_technology(const fs::path& root, std::string_view project_id,
                                                const TechLayerChoice& body) {
  const std::string layer = text::to_lower(text::trim(body.layer));
  const std::string choice(text::trim(body.choice));
  // Both values are already trimmed, so one made only of spaces is refused here, before the edit
  // begins.
  if (layer.empty() || choice.empty()) return std::unexpected(std::string("a layer and a choice are required"));
  const std::string status = body.status.value_or("proposed");
  auto saved = project::edit(root, project_id, "set_technology", [&](project::Project& p) -> Result<json::Value> {
    project::TechChoice c;
    // The id is taken from the project inside the edit, so the lock covers both choosing it and
    // storing the record that uses it.
    c.id = project::take_technology_id(p);
    c.layer = layer;
    c.choice = choice;
    c.why = body.why;
    c.rejected = body.rejected;
    c.status = status_of(status);
    c.updated_at = time::now_rfc3339();
    // The journal details read c.id, so they are built before push_back moves the record away.
    json::Value args = change_details("technology", c.id);
    stamp_decision(args, status);
    p.technology.push_back(std::move(c));
    return args;
  });
  if (!saved) return std::unexpected(saved.error().message);
  return list_of(*saved);
}

Result<json::Value, std::string> remove_technology_layer(const fs::path& root, std::string_view project_id,
                                                         std::string_view layer) {
  auto saved = project::edit_maybe(root, project_id, "remove_technology", [&](project::Project& p) -> Result<project::Edit> {
    // The argument is compared as given, neither trimmed nor lower-cased: "Database" does not
    // remove a layer stored as "database". With no match the list is unchanged and the edit still
    // goes on to save.
    std::erase_if(p.technology, [&](const project::TechChoice& c) { return c.layer == layer; });
    return project::Edit{json::Value(), true, false};
  });
  if (!saved) return std::unexpected(saved.error().message);
  return list_of(*saved);
}

}  // namespace rez::collections

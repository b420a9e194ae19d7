/*
 * Turns scan proposals into a project's technology choices, filling only layers that had none when
 * the call began.
 */
#include "providers/scan/record.hpp"

#include <set>
#include <string>

#include "base/text/text.hpp"
#include "project/collections/technology.hpp"
#include "v2/project_reads/reads.hpp"

namespace rez::scan {
namespace {

// Layers are compared trimmed and in lower case, so " Framework" and "framework" are one layer.
// Only the comparison uses this key; the choice stores the layer as proposed.
std::string layer_key(std::string_view layer) { return text::to_lower(text::trim(layer)); }

// Points into v, so the result must not outlive it. Null means no usable text.
const std::string* member_text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? m->get_string() : nullptr;
}

}  // namespace

Result<std::uint64_t> record_proposals(const std::filesystem::path& root, std::string_view project_id,
                                       const json::Value& proposals) {
  auto project = project_reads::get(root, project_id);
  if (!project) return std::unexpected(std::move(project.error()));
  std::set<std::string, std::less<>> taken;
  for (const auto& c : project->technology) taken.insert(layer_key(c.layer));
  // Proposals that are not an array count as nothing to record, not as an error.
  const json::Array* list = proposals.get_array();
  if (!list) return 0;
  std::uint64_t written = 0;
  for (const auto& p : *list) {
    const std::string* layer = member_text(p, "layer");
    const std::string* choice = member_text(p, "choice");
    if (!layer || !choice || taken.contains(layer_key(*layer))) continue;
    const std::string* why = member_text(p, "why");
    if (!why) why = member_text(p, "evidence");
    collections::TechLayerChoice c;
    c.layer = *layer;
    c.choice = *choice;
    if (why) c.why = *why;
    // A failed write lowers the count but does not stop the loop.
    if (collections::set_technology(root, project_id, c)) ++written;
  }
  return written;
}

}  // namespace rez::scan

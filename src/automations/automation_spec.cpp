/*
 * Turns a document into its typed record and back, and puts problems into words.
 */
#include "automations/automation_spec.hpp"

#include "base/json/record.hpp"

namespace rez::automation_spec {

std::string problem_text(const Problem& p) { return p.path.empty() ? p.message : p.path + ": " + p.message; }

Result<Automation, Problems> parse(const json::Value& doc) {
  // Normalizing first makes null members absent, so defaults apply to them too.
  auto read = json::from_value<Automation>(normalize(doc));
  if (!read) return std::unexpected(Problems{{"", "not an automation document: " + read.error().text()}});
  return std::move(*read);
}

json::Value to_value(const Automation& a) { return json::to_value(a); }

}  // namespace rez::automation_spec

/*
 * Checks a typed process spec without changing it and returns the first problem as a message, or
 * an empty status when there is none. Stages are walked first, then the checks, then the
 * accessibility floor, so a faulty stage hides anything wrong further on.
 */
#include "project/process_doc/validate.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "base/text/text.hpp"

namespace rez::processes {

namespace {

bool validate_blank(std::string_view s) { return text::trim(s).empty(); }

// Compares plain character ranges, so the answer does not depend on the locale; an empty id fails.
bool validate_stage_id_ok(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

Status validate(const project::ProcessSpec& spec) {
  std::vector<std::string> declared;
  // Collected before the stage loop because the message about an undeclared check lists the
  // declared ids.
  for (const auto& [id, c] : spec.checks) declared.push_back(id);
  const std::string declared_text = declared.empty() ? std::string("(none)") : text::join(declared, ", ");
  std::vector<std::string> seen;
  for (const auto& s : spec.stages) {
    if (validate_blank(s.id) || !validate_stage_id_ok(s.id))
      return fail("stage id '" + s.id + "' must be letters, digits, '_' or '-' — it is what tools name the stage by");
    if (std::find(seen.begin(), seen.end(), s.id) != seen.end()) return fail("stage '" + s.id + "' is declared twice");
    // Only ids of earlier stages are in the list, so the second of two equal ids is the one
    // reported.
    seen.push_back(s.id);
    if (validate_blank(s.label)) return fail("stage '" + s.id + "' needs a label");
    for (const auto& c : s.checks)
      if (!spec.checks.contains(c))
        return fail("stage '" + s.id + "' wants check '" + c + "', which `checks` does not declare — declared: " +
                    declared_text);
    // Rules of another kind pass unchecked here.
    if (s.rule)
      if (const auto* c = std::get_if<project::CollectionRule>(&*s.rule);
          c && (validate_blank(c->collection) || validate_blank(c->field) || validate_blank(c->all)))
        return fail("stage '" + s.id + "': a collection rule needs collection, field and all, none empty");
  }
  static const std::vector<std::string> kKinds{"test", "lint", "typecheck", "build"};
  for (const auto& [id, c] : spec.checks) {
    if (validate_blank(id) || validate_blank(c.script))
      return fail("check '" + id + "' needs a run-script id in `script`");
    // The kind is optional: a check without one passes.
    if (c.kind && std::find(kKinds.begin(), kKinds.end(), *c.kind) == kKinds.end())
      return fail("check '" + id + "' has kind '" + *c.kind + "' — one of: test, lint, typecheck, build");
  }
  // The last two are the older words. They are accepted as written and not converted here.
  static const std::vector<std::string> kA11y{"none", "no-moderate", "no-serious", "no-critical", "serious", "moderate"};
  if (spec.floors.a11y && std::find(kA11y.begin(), kA11y.end(), *spec.floors.a11y) == kA11y.end())
    return fail("floors.a11y '" + *spec.floors.a11y +
                "' must be one of: none (any violation fails), no-moderate (moderate, serious or critical fails), "
                "no-serious (serious or critical fails), no-critical (only critical fails); the older serious (= "
                "no-critical) and moderate (= no-serious) are also accepted");
  return {};
}

}  // namespace rez::processes

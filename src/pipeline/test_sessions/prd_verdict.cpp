// A step that came from a PRD acceptance criterion carries its verdict onto
// that criterion, so the project's Verify stage counts it; taking the step
// back takes back only a verdict a manual test wrote.
#include "pipeline/test_sessions/test_sessions.hpp"

#include "project/collections/documents.hpp"
#include "project/collections/load.hpp"

namespace rez::test_sessions {

namespace {

constexpr std::string_view kManualNote = "manual test ";

}  // namespace

void write_back_verdict(const fs::path& root, std::string_view project_id, std::string_view sid, const Marked& marked,
                        std::string_view status, const std::optional<std::string>& note) {
  if (!marked.ref || !marked.ref->starts_with("prd:")) return;
  const std::string_view rest = std::string_view(*marked.ref).substr(4);
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return;
  const std::string section(rest.substr(0, colon));
  const std::string criterion(rest.substr(colon + 1));
  auto prd = collections::load_prd(root, project_id);
  if (!prd) return;
  for (const item_file::PrdSection& s : prd->doc.sections) {
    if (s.id != section) continue;
    json::Array acceptance;
    bool changed = false;
    for (const item_file::Acceptance& a : s.acceptance) {
      json::Object entry{{"id", a.id}, {"text", a.text}, {"kind", a.kind}};
      if (a.id == criterion) {
        if (status == "pass" || status == "fail") {
          entry.push_back("verdict", std::string(status));
          entry.push_back("note", std::string(kManualNote) + std::string(sid) + ": " + note.value_or(marked.text));
          changed = true;
        } else if (a.note && a.note->starts_with(kManualNote)) {
          entry.push_back("verdict", nullptr);
          entry.push_back("note", "");
          changed = true;
        }
      }
      acceptance.push_back(std::move(entry));
    }
    // What the PRD refuses leaves it as it was; the step's verdict stands.
    if (changed)
      (void)collections::prd_patch(root, project_id, "prd", section,
                                   json::Object{{"fields", json::Object{{"acceptance", std::move(acceptance)}}}});
    return;
  }
}

}  // namespace rez::test_sessions

/*
 * Turns a change of an application mark into journal arguments and tests whole marks. journal_args
 * writes the same four keys whatever the patch holds. validate_marker works on the mark alone and
 * stops at the first broken rule, so the order of its tests decides which message a caller sees.
 */
#include "project/application/records.hpp"

#include <set>

#include "base/text/text.hpp"
#include "project/application/source_change.hpp"
#include "project/project_store/project.hpp"

namespace rez::application {

json::Value Patch::journal_args() const {
  // Keeps a given false apart from a flag that was not given, which becomes null.
  auto flag = [](const std::optional<bool>& b) { return b ? json::Value(*b) : json::Value(); };
  json::Object o;
  o.push_back("enabled", flag(enabled));
  o.push_back("memberOf", member_of.is_set() ? json::Value(member_of.value()) : json::Value());
  o.push_back("excluded", flag(excluded));
  if (scan) {
    json::Object s;
    s.push_back("mode", scan->mode ? json::Value(*scan->mode) : json::Value());
    s.push_back("auto", flag(scan->auto_scan));
    o.push_back("scan", json::Value(std::move(s)));
  } else {
    o.push_back("scan", json::Value());
  }
  return json::Value(std::move(o));
}

bool marker_is_empty(const ApplicationMeta& m) { return m == ApplicationMeta{}; }

Status validate_marker(const ApplicationMeta& m) {
  if (m.member_of)
    if (auto ok = project::validate_id(*m.member_of); !ok) return fail("application.memberOf: " + ok.error().message);
  // The same limit as kMaxLinkedSources, which check_source_room reads; change both together.
  if (m.sources.size() > 24) return fail("an application has at most 24 linked sources");
  std::set<std::string, std::less<>> ids;
  for (const AppSource& s : m.sources) {
    if (s.label && text::char_count(*s.label) > 80) return fail("source " + s.id + ": a label is at most 80 characters");
    if (!ids.insert(s.id).second) return fail("two sources have the id " + s.id);
    // Tests the text only and never the disk, so a linked folder that has since vanished does not
    // block other changes to the mark.
    const bool path_ok = !text::trim(s.path).empty() && s.path.find('\0') == std::string::npos &&
                         s.path.starts_with('/') && s.path.size() <= 4096;
    if (!path_ok) return fail("source " + s.id + ": the path must be an absolute folder");
    // The name must be known to be present before it is dereferenced for check_full_name.
    if (s.kind == SourceKind::Github && (!s.full_name || !check_full_name(*s.full_name)))
      return fail("source " + s.id + ": a GitHub source needs an owner/name");
    if (s.kind == SourceKind::Folder && s.full_name) return fail("source " + s.id + ": a folder has no fullName");
  }
  if (m.scan.mode != "light" && m.scan.mode != "deterministic")
    return fail("application.scan.mode '" + m.scan.mode + "' must be 'light' or 'deterministic'");
  return {};
}

}  // namespace rez::application


/*
 * Finds widget lists in a workspace document, checks single values for it and brings older layout
 * overlays to the six-section form. The checks change nothing and report a refusal as a message,
 * often starting with a label from the caller, so one check can serve several fields.
 * widget_target and map_overlay_to_six_sections do change the object they are given, but neither
 * saves it nor takes a lock: that is left to the caller, as edit_workspace does around
 * widget_target. No function here keeps state between calls.
 */
#include "project/config/lookups.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "base/filesys/leftovers.hpp"
#include "base/json/record_fwd.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "project/config/migrate.hpp"
#include "project/config/views.hpp"
#include "project/project_store/project.hpp"
#include "store/digest/digest.hpp"

namespace rez::config {

Result<std::vector<Widget>*> widget_target(Workspace& w, std::string_view type_id, std::string_view target) {
  auto find_type = [&]() -> ProjectType* {
    for (ProjectType& t : w.project_types)
      if (t.id == type_id) return &t;
    return nullptr;
  };
  // Anything with this prefix is taken for a rail, so a view whose id starts with "rail:" cannot
  // be reached through this function.
  if (target.substr(0, 5) == "rail:") {
    if (target != "rail:left" && target != "rail:right")
      return fail("rail must be 'rail:left' or 'rail:right', got '" + std::string(target) + "'");
    const bool left = target == "rail:left";
    const auto& own = left ? w.rails.left : w.rails.right;
    // A type without its own rail on this side starts from the workspace's widgets, or from an
    // empty list if there are none. If the workspace's left rail holds a and b, the first edit of
    // the type's left rail works on a copy of a and b, and the workspace's rail stays unchanged.
    std::vector<Widget> copy = own ? *own : std::vector<Widget>{};
    ProjectType* t = find_type();
    if (!t) return fail("no such project type: " + std::string(type_id));
    if (!t->rails) t->rails = Rails{};
    auto& side = left ? t->rails->left : t->rails->right;
    if (!side) side = std::move(copy);
    // Points into the document, so it holds only until the types or this rail are replaced.
    return &*side;
  }
  ProjectType* t = find_type();
  if (!t) return fail("no such project type: " + std::string(type_id));
  for (View& v : t->views)
    if (v.id == target) return &v.widgets;
  return fail("no such view '" + std::string(target) + "' in project type '" + std::string(type_id) + "'");
}

Status check_pinned_project_id(std::string_view id) {
  if (id.size() >= 2 && id.substr(0, 2) == "r:")
    return fail("ui.pinnedProjectId '" + std::string(id) +
                "' is a project of another host; only a project of this machine can be pinned yet.");
  // The size test keeps both substr calls within the text. "__all__" is refused, and so is "__"
  // alone, whose two characters serve as both start and end.
  if (id.size() >= 2 && id.substr(0, 2) == "__" && id.substr(id.size() - 2) == "__")
    return fail("ui.pinnedProjectId '" + std::string(id) + "' is not a project.");
  if (auto st = project::validate_id(id); !st) return fail("ui.pinnedProjectId: " + st.error().message);
  return {};
}

Status check_pinned_project_id_as(std::string_view id, std::string_view name) {
  auto st = check_pinned_project_id(id);
  if (st) return st;
  // The message of check_pinned_project_id starts with the field's name, and only that start is
  // exchanged: with the name projectId, "ui.pinnedProjectId 'r:x' is ..." becomes "projectId 'r:x'
  // is ...". The prefix here must stay the same as the one used there.
  std::string m = st.error().message;
  constexpr std::string_view from = "ui.pinnedProjectId";
  if (m.starts_with(from)) m = std::string(name) + m.substr(from.size());
  return fail(m);
}

bool is_space_id(std::string_view id) {
  // Three characters of prefix and eight of a-z or 0-9 make 11, so "sp_ab12cd34" passes and
  // "sp_AB12cd34" does not.
  if (id.size() != 11 || id.substr(0, 3) != "sp_") return false;
  for (char c : id.substr(3))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

Status check_percentage(std::string_view label, std::uint8_t value) {
  // Both ends are allowed. to_string takes the value as an int, so the message shows a number and
  // not a character.
  if (value < 20 || value > 90)
    return fail(std::string(label) + " '" + std::to_string(value) + "' must be a percentage between 20 and 90");
  return {};
}

Status check_http_url(std::string_view label, std::string_view text) {
  auto refuse = [&] { return fail(std::string(label) + " '" + std::string(text) + "' must be an http(s) URL"); };
  const std::string_view t = text::trim(text);
  const auto colon = t.find(':');
  if (colon == std::string_view::npos) return refuse();
  const std::string scheme = text::ascii_lower(t.substr(0, colon));
  if (scheme != "http" && scheme != "https") return refuse();
  std::string_view rest = t.substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const auto end = rest.find_first_of("/?#\\");
  std::string_view authority = rest.substr(0, end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // An IPv6 host has colons of its own, so it is taken up to the bracket and not up to the first
  // colon: "[::1]:80" gives "[::1]".
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return refuse();
    host = host.substr(0, close + 1);
  } else if (const auto c = host.find(':'); c != std::string_view::npos) {
    host = host.substr(0, c);
  }
  if (host.empty()) return refuse();
  // The cast to unsigned matters: where char is signed, the bytes of a non-ASCII host are negative
  // and would otherwise fall below 0x20 and be refused.
  for (char c : host)
    if (c == ' ' || c == '<' || c == '>' || c == '^' || c == '|' || c == '%' || static_cast<unsigned char>(c) < 0x20)
      return refuse();
  return {};
}

Status validate_name(std::string_view name) {
  auto ok = [&] {
    if (name.empty() || name.size() > 64) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      // A '-' is refused only in first place; one at the end, or two in a row, passes. The length
      // limit above counts bytes.
      if (!alnum && (i == 0 || c != '-')) return false;
    }
    return true;
  };
  if (ok()) return {};
  return fail("'" + std::string(name) +
              "' is not a usable skill slug. Lowercase letters, digits and '-', starting with a letter or digit, up "
              "to 64 characters — 'code-review', 'rez-api'.");
}

std::optional<std::string> first_duplicate(const std::vector<std::string>& items) {
  // The set holds views of the strings in `items`, so it copies no text. The answer is the first
  // item seen before: a, b, b, a gives b.
  std::unordered_set<std::string_view> seen;
  for (const std::string& s : items)
    if (!seen.insert(s).second) return s;
  return std::nullopt;
}

bool digest_matches(const json::Object& recorded, std::string_view name, std::string_view bytes) {
  const json::Value* d = recorded.find(name);
  // A name that is missing or not recorded as a text counts as no match. The comparison is exact,
  // so the recorded digest must use the same letter case as sha256_hex gives.
  return d && d->is_string() && d->as_string() == store::digest::sha256_hex(bytes);
}

namespace {
bool type_has_section(const ProjectType& t, std::string_view id) {
  return std::any_of(t.sections.begin(), t.sections.end(), [&](const SectionSpec& s) { return s.id == id; });
}
bool type_has_view(const ProjectType& t, std::string_view id) {
  return std::any_of(t.views.begin(), t.views.end(), [&](const View& v) { return v.id == id; });
}
bool is_early_section(const std::optional<std::string>& s) {
  return s && (*s == "ai" || *s == "uiux" || *s == "planning" || *s == "tech");
}
// A view id of the four-section era: the frozen coding preset's, or one
// the early releases added beside it.
bool is_early_view(std::string_view id) {
  return id == "decisions" || id == "design" || id == "services" || legacy_coding_view(id).has_value();
}
}  // namespace

void rename_section_for_type(const ProjectType* type, std::optional<std::string>& section) {
  if (!type || !section) return;
  const std::string& old = *section;
  // An empty result means the section has no new name, which is also the case for "ai". `renamed`
  // refers to a literal and not to `old`, so it stays valid when `section` is assigned below.
  const std::string_view renamed = old == "planning" ? "plan" : old == "uiux" ? "design" : old == "tech" ? "code" : "";
  // The old name stays when the type still has that section, or when it lacks the new one; a
  // rename there would point to a section that does not exist.
  if (renamed.empty() || type_has_section(*type, old) || !type_has_section(*type, renamed)) return;
  section = std::string(renamed);
}

bool map_overlay_to_six_sections(layout::LayoutOverlay& o, const ProjectType* type) {
  // Taken before any change, so that the result can tell whether the overlay really became
  // different. An early return added below would have to make the same comparison.
  const json::Value before = json::to_value(o);
  auto& added = o.views.add;
  if (o.base == layout::LayoutBase::Type) {
    if (type)
      std::erase_if(o.sections, [&](const SectionSpec& s) {
        return (s.id == "uiux" || s.id == "planning" || s.id == "tech") && !type_has_section(*type, s.id);
      });
    // Added views with these ids are dropped from an overlay that builds on a type, whether or not
    // the type is known. Their widget changes go with them in the predicate, as they are kept
    // apart under the view's id.
    std::vector<std::string> six_ids{"agents"};
    for (const View& v : six_section_views()) six_ids.push_back(v.id);
    std::erase_if(added, [&](const View& v) {
      if (std::find(six_ids.begin(), six_ids.end(), v.id) == six_ids.end()) return false;
      o.widgets.erase(v.id);
      return true;
    });
    for (View& v : added) rename_section_for_type(type, v.section);
    for (auto& [id, patch] : o.views.patch) rename_section_for_type(type, patch.section);
  } else {
    std::vector<std::string> section_ids;
    for (const SectionSpec& s : o.sections) section_ids.push_back(s.id);
    // All three conditions must hold before the whole layout is converted. A single added view
    // with an id or section from outside the early set is enough to leave the layout as it is,
    // apart from making sure of an overview.
    const bool early = only_early_sections(section_ids) &&
                       std::any_of(added.begin(), added.end(), [](const View& v) { return v.id == "tasks"; }) &&
                       std::all_of(added.begin(), added.end(),
                                   [](const View& v) { return is_early_view(v.id) && is_early_section(v.section); });
    if (early) convert_to_six_sections(o.sections, added, false);
    else ensure_overview_view(added);
  }
  // Asked after the steps above, since they may have added or removed the overview view. For an
  // overlay on a type, the type's own overview counts as well.
  const bool has_overview =
      std::any_of(added.begin(), added.end(), [](const View& v) { return v.id == "overview"; }) ||
      (o.base == layout::LayoutBase::Type && type && type_has_view(*type, "overview"));
  auto& order = o.views.order;
  // An overview already placed keeps its position. An order of tasks, design becomes overview,
  // tasks, design, and an empty order becomes just overview.
  if (has_overview && std::find(order.begin(), order.end(), "overview") == order.end())
    order.insert(order.begin(), "overview");
  return json::to_value(o) != before;
}

Status check_folder_setting(std::string_view label, std::string_view path) {
  const std::filesystem::path p{std::string(path)};
  if (!p.is_absolute()) return fail(std::string(label) + " '" + std::string(path) + "' must be an absolute path");
  // With an error code the test does not throw: a path that cannot be examined gives false and the
  // same refusal as one that is missing.
  std::error_code ec;
  if (!std::filesystem::is_directory(p, ec))
    return fail(std::string(label) + " '" + std::string(path) + "' is not an existing directory");
  return {};
}

Status write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path tmp = filesys::staging_sibling(path);
  auto r = paths::replace_via(tmp, path, bytes, 0644);
  if (!r) {
    // Copied into a string at once, because strerror may reuse its buffer on a later call. The
    // step in the error tells a failed replacement from a failure before it, and the two messages
    // keep them apart.
    const std::string why = std::strerror(r.error().error);
    if (r.error().step == paths::ReplaceError::Step::Replace) return fail("replace " + path.string() + ": " + why);
    return fail("write " + path.string() + ": " + why);
  }
  return {};
}

}  // namespace rez::config

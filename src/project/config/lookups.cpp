#include "project/config/lookups.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "project/project/project.hpp"

namespace rez::config {

Result<std::vector<Widget>*> widget_target(Workspace& w, std::string_view type_id, std::string_view target) {
  auto find_type = [&]() -> ProjectType* {
    for (ProjectType& t : w.project_types)
      if (t.id == type_id) return &t;
    return nullptr;
  };
  if (target.substr(0, 5) == "rail:") {
    if (target != "rail:left" && target != "rail:right")
      return fail("rail must be 'rail:left' or 'rail:right', got '" + std::string(target) + "'");
    const bool left = target == "rail:left";
    const auto& own = left ? w.rails.left : w.rails.right;
    std::vector<Widget> copy = own ? *own : std::vector<Widget>{};
    ProjectType* t = find_type();
    if (!t) return fail("no such project type: " + std::string(type_id));
    if (!t->rails) t->rails = Rails{};
    auto& side = left ? t->rails->left : t->rails->right;
    if (!side) side = std::move(copy);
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
  if (id.size() >= 2 && id.substr(0, 2) == "__" && id.substr(id.size() - 2) == "__")
    return fail("ui.pinnedProjectId '" + std::string(id) + "' is not a project.");
  if (auto st = project::validate_id(id); !st) return fail("ui.pinnedProjectId: " + st.error().message);
  return {};
}

Status check_percentage(std::string_view label, std::uint8_t value) {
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
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return refuse();
    host = host.substr(0, close + 1);
  } else if (const auto c = host.find(':'); c != std::string_view::npos) {
    host = host.substr(0, c);
  }
  if (host.empty()) return refuse();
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
  std::unordered_set<std::string_view> seen;
  for (const std::string& s : items)
    if (!seen.insert(s).second) return s;
  return std::nullopt;
}

Status check_folder_setting(std::string_view label, std::string_view path) {
  const std::filesystem::path p{std::string(path)};
  if (!p.is_absolute()) return fail(std::string(label) + " '" + std::string(path) + "' must be an absolute path");
  std::error_code ec;
  if (!std::filesystem::is_directory(p, ec))
    return fail(std::string(label) + " '" + std::string(path) + "' is not an existing directory");
  return {};
}

Status write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1);
  const std::filesystem::path tmp =
      path.string() + "." + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp";
  auto r = paths::replace_via(tmp, path, bytes, 0644);
  if (!r) {
    const std::string why = std::strerror(r.error().error);
    if (r.error().step == paths::ReplaceError::Step::Replace) return fail("replace " + path.string() + ": " + why);
    return fail("write " + path.string() + ": " + why);
  }
  return {};
}

}  // namespace rez::config

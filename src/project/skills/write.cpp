// Writing a skill whole: every check first, then the files.
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "project/skills/builtins.hpp"
#include "project/skills/files.hpp"
#include "project/skills/skills.hpp"

namespace rez::skills {

namespace {

Status check_aux_path(std::string_view p) {
  const std::string s(p);
  if (p.empty() || p.size() > 128) return fail("aux path must be 1-128 characters, got " + std::to_string(p.size()));
  if (p.starts_with('/') || p.find("..") != std::string_view::npos || p.find('\\') != std::string_view::npos)
    return fail("aux path '" + s + "' must be relative and stay inside the skill");
  if (p == "SKILL.md") return fail("SKILL.md is written from `description` and `body`, not as an aux file");
  std::string_view rest = p;
  while (true) {
    const auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool ok = !seg.empty() && !seg.starts_with('.');
    for (unsigned char c : seg)
      ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.');
    if (!ok)
      return fail("aux path '" + s + "': every segment must be letters, digits, '-', '_' or '.', and may not start "
                  "with '.'");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

// The first link on the way from the skill folder to rel (rel itself
// included), or nothing.
std::optional<std::string> link_on_the_way(const fs::path& dir, std::string_view rel) {
  fs::path at = dir;
  std::string so_far;
  std::string_view rest = rel;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    so_far += so_far.empty() ? std::string(seg) : "/" + std::string(seg);
    at /= std::string(seg);
    if (is_link(at)) return so_far;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::nullopt;
}

}  // namespace

Status write_skill(const Bank& bank, const Skill& skill) {
  if (auto ok = seed(bank); !ok) return fail("seed skills: " + ok.error().message);
  auto dir_r = skill_dir(bank, skill.slug);
  if (!dir_r) return std::unexpected(dir_r.error());
  const fs::path dir = *dir_r;
  if (text::trim(skill.description).empty())
    return fail("a skill needs a description — it is what a session reads to decide whether to load the body");
  if (skill.files)
    for (const auto& f : *skill.files)
      if (auto ok = check_aux_path(f.path); !ok) return ok;

  // Nothing is written through a link: not the skill folder, not SKILL.md,
  // not an auxiliary file or a folder on its way.
  const std::string slug = skill.slug;
  if (is_link(dir)) return fail("skills/" + slug + " is a symlink — refusing to write through it");
  if (is_link(dir / "SKILL.md")) return fail("skills/" + slug + "/SKILL.md is a symlink — refusing to write through it");
  if (skill.files)
    for (const auto& f : *skill.files)
      if (auto link = link_on_the_way(dir, f.path))
        return fail("'" + *link + "' is a symlink — refusing to write through it");

  if (bank.seeds && is_builtin(slug))
    if (auto ok = revoke_removed(bank, slug); !ok)
      return fail("'" + slug + "' was not written: its recorded deletion could not be revoked (" + ok.error().message +
                  "), and a stale record would suppress seeding after some later delete");

  if (auto ok = paths::create_dirs(dir); !ok) return ok;
  if (skill.files) {
    // The list is the skill's whole set: files it no longer names go, links
    // among them as links.
    std::set<std::string> keep;
    for (const auto& f : *skill.files) keep.insert(f.path);
    if (auto walked = walk_aux(dir)) {
      for (const auto* group : {&walked->files, &walked->links})
        for (const auto& p : *group)
          if (!keep.contains(p)) {
            std::error_code ec;
            fs::remove(dir / p, ec);  // a stale file that stays is harmless
          }
    }
  }

  const std::string md = render_skill_md(skill);
  if (auto ok = paths::write_atomic(dir / "SKILL.md", md); !ok) return ok;
  if (bank.seeds) {
    // A person's text is never taken for an unedited seed, which seeding
    // would replace: only the shipped text itself is recorded.
    std::optional<std::string> hash;
    for (const auto& b : builtins())
      if (b.slug == slug && b.text == md) hash = sha256_hex(md);
    if (auto ok = record_seeded_hash(bank, slug, hash); !ok) return ok;
  }

  if (skill.files)
    for (const auto& f : *skill.files) {
      const fs::path target = dir / f.path;
      if (auto ok = paths::create_dirs(target.parent_path()); !ok) return ok;
      if (auto link = link_on_the_way(dir, f.path))
        return fail("'" + *link + "' is a symlink — refusing to write through it");
      if (auto ok = paths::write_atomic(target, f.content); !ok) return ok;
    }
  return {};
}

Status save(const fs::path& projects_root, const std::optional<std::string>& project_id, const Skill& skill) {
  if (!project_id) return write_skill(shared_bank(projects_root), skill);
  auto own = project_bank(projects_root, *project_id);
  if (!own) return std::unexpected(own.error());
  return write_skill(*own, skill);
}

}  // namespace rez::skills

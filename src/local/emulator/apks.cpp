// The APKs an Android build left in a project's repository, and installing
// one that lies inside a project's repository.
#include "local/emulator/apks.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "base/text/text.hpp"
#include "repo/repofs/working_dir.hpp"
#include "repo/resolve/targets.hpp"
#include "v2/project_reads/reads.hpp"

namespace rez::emulator {

namespace {

bool inside(const fs::path& file, const fs::path& root) {
  auto f = file.begin(), r = root.begin();
  for (; r != root.end(); ++r, ++f) {
    if (r->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *r) return false;
  }
  return true;
}

std::optional<fs::path> canonical_or_none(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

bool newer(const ApkRecord& a, const ApkRecord& b) {
  if (a.modified_at != b.modified_at) return a.modified_at > b.modified_at;
  return a.path < b.path;
}

void walk_apks(const fs::path& dir, const fs::path& base, const fs::path& root, int depth, std::size_t& budget,
               std::vector<ApkRecord>& out) {
  if (depth > 8 || budget == 0) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec || budget == 0) return;
    --budget;
    const fs::path p = it->path();
    struct stat sb {};
    if (::lstat(p.c_str(), &sb) != 0) continue;
    if (S_ISDIR(sb.st_mode)) {
      walk_apks(p, base, root, depth + 1, budget, out);
      continue;
    }
    if (S_ISLNK(sb.st_mode)) {
      std::error_code e2;
      if (fs::is_directory(p, e2)) continue;
    }
    if (p.extension() != ".apk") continue;
    auto c = canonical_or_none(p);
    if (!c || !inside(*c, root)) continue;
    struct stat fb {};
    if (::stat(c->c_str(), &fb) != 0) continue;
    ApkRecord r;
    r.path = c->string();
    std::error_code e3;
    auto rel = fs::relative(c->parent_path(), base, e3);
    if (!e3 && !rel.empty() && *rel.begin() != "..") {
      std::string v;
      for (const auto& part : rel) {
        if (part == ".") continue;
        v += (v.empty() ? "" : "/") + part.string();
      }
      r.variant = v;
    }
    r.bytes = static_cast<std::uint64_t>(fb.st_size);
    r.modified_at = fb.st_mtime > 0 ? static_cast<std::uint64_t>(fb.st_mtime) : 0;
    out.push_back(std::move(r));
  }
}

Result<fs::path> project_folder(const fs::path& projects_root, std::string_view id,
                                const std::optional<std::string>& worktree) {
  auto p = project_reads::get(projects_root, id);
  if (!p) return std::unexpected(p.error());
  auto root = repofs::resolve_working_dir(*p, worktree ? std::optional<std::string_view>(*worktree) : std::nullopt);
  if (!root) return std::unexpected(root.error());
  return root->folder;
}

}  // namespace

Result<std::vector<fs::path>> apk_roots(const fs::path& projects_root, const std::optional<std::string>& project_id,
                                        const std::optional<std::string>& worktree) {
  if (project_id) {
    auto f = project_folder(projects_root, *project_id, worktree);
    if (!f) return std::unexpected(f.error());
    return std::vector<fs::path>{*f};
  }
  auto metas = project_reads::list(projects_root);
  if (!metas) return std::unexpected(metas.error());
  std::vector<fs::path> out;
  for (const auto& m : *metas) {
    auto root = resolve::target_working_dir(m, resolve::WorktreeChoice::none());
    if (root) out.push_back(root->folder);
  }
  return out;
}

std::vector<ApkRecord> list_apks(const std::vector<fs::path>& repos, std::size_t limit) {
  std::vector<std::vector<ApkRecord>> kept;
  for (const auto& repo : repos) {
    auto root = canonical_or_none(repo);
    if (!root) continue;
    const fs::path outputs = *root / "src-tauri/gen/android/app/build/outputs/apk";
    std::size_t budget = 20000;
    std::vector<ApkRecord> found;
    walk_apks(outputs, outputs, *root, 0, budget, found);
    if (found.empty()) continue;
    std::sort(found.begin(), found.end(), newer);
    kept.push_back(std::move(found));
  }
  // Every repository's newest APK first gets a place; the rest by age.
  std::vector<ApkRecord> result, rest;
  for (auto& list : kept) {
    (result.size() < limit ? result : rest).push_back(list.front());
    rest.insert(rest.end(), list.begin() + 1, list.end());
  }
  std::sort(rest.begin(), rest.end(), newer);
  for (std::size_t i = 0; i < rest.size() && result.size() < limit; ++i) result.push_back(rest[i]);
  std::sort(result.begin(), result.end(), newer);
  return result;
}

Result<fs::path> apk_path_in_repo(const fs::path& projects_root, std::string_view path,
                                  const std::optional<std::string>& project_id,
                                  const std::optional<std::string>& worktree) {
  fs::path p(std::string(text::trim(path)));
  if (!p.is_absolute()) return std::unexpected(std::string("path must be absolute"));
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::unexpected(p.string() + ": " + ec.message());
  if (!fs::is_regular_file(c, ec)) return std::unexpected(c.string() + " is not a file");
  auto roots = apk_roots(projects_root, project_id, worktree);
  if (!roots) return std::unexpected(roots.error());
  for (const auto& r : *roots) {
    auto rc = canonical_or_none(r);
    if (rc && inside(c, *rc)) return c;
  }
  return std::unexpected(c.string() + " is not inside a project's repository");
}

Result<std::string> adb_install(EmulatorState& st, std::string_view serial, const fs::path& apk) {
  auto r = adb_capture(st, serial, {"install", "-r", apk.string()}, std::chrono::seconds(180));
  if (!r) return std::unexpected(r.error());
  const std::string out(text::trim(text::lossy_utf8(r->out)));
  if (r->success() && out.find("Failure") == std::string::npos) return out;
  std::string detail = out.empty() ? std::string(text::trim(r->err)) : out;
  return std::unexpected("adb install: " + detail);
}

}  // namespace rez::emulator

#include "repo/fs_git/repo_path.hpp"

#include <system_error>

#include "base/text/text.hpp"

namespace rez::fs_git {

namespace fs = std::filesystem;

fs::path files_root(const fs::path& projects_root) { return projects_root; }

Result<fs::path> resolve_repo(const fs::path& root, std::optional<std::string_view> repo) {
  constexpr const char* outside = "that path must be relative to the Files root and stay inside it";
  std::string_view r = repo ? text::trim(*repo) : std::string_view();
  fs::path rel(r);
  if (rel.is_absolute() || (!r.empty() && (r.front() == '/' || r.front() == '\\'))) return fail(outside);
  for (const auto& part : rel) {
    if (part == "..") return fail(outside);
    if (part == ".git") return fail("'.git' is not part of what the Files view shows");
  }
  std::error_code ec;
  fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return fail("the Files root " + root.string() + " cannot be read: " + ec.message());
  fs::path folder = fs::weakly_canonical(base / rel, ec);
  if (ec) return fail(outside);
  auto [b, f] = std::mismatch(base.begin(), base.end(), folder.begin(), folder.end());
  if (b != base.end()) return fail(outside);
  if (!fs::is_directory(folder, ec)) return fail("there is no folder at " + std::string(r.empty() ? "." : r));
  if (!fs::exists(folder / ".git", ec)) return fail("'" + std::string(r.empty() ? "." : r) + "' is not a git repository");
  return folder;
}

}  // namespace rez::fs_git

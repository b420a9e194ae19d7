/*
 * Walks the folders directly under a projects root and picks names by what their stored sync
 * record says. Both selections share one walk, which reads a folder's record and hands it to a
 * visitor. The push selection then asks the caller for a repository folder and git for its HEAD,
 * leaving the git calls for records that pass the flag tests. The walk takes no state lock, so a
 * record may change right after it is read.
 */
#include "repo/repo_sync/select.hpp"

#include <system_error>

#include "base/text/text.hpp"
#include "repo/git/refs.hpp"
#include "repo/git/run.hpp"
#include "repo/repo_sync/state.hpp"

namespace rez::repo_sync {

namespace fs = std::filesystem;

namespace {

// The folders of the root, each with its state, in the order they are read.
template <typename F>
void each_project(const fs::path& root, F&& visit) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code, so an entry that cannot be examined is skipped without ending the
    // whole walk.
    std::error_code kind;
    if (!it->is_directory(kind)) continue;
    visit(it->path().filename().string(), read(it->path()));
  }
}

}  // namespace

std::optional<std::string> head_commit(const fs::path& repo) {
  // The `^{commit}` suffix with `--verify` makes git fail in a repository that has no commit yet,
  // instead of echoing the name back.
  auto out = git::output(repo, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"});
  if (!out || !out->ok) return std::nullopt;
  auto sha = std::string(text::trim(out->text));
  if (sha.empty()) return std::nullopt;
  return sha;
}

std::vector<std::string> due_for_retry(const fs::path& root, std::uint64_t now_ms) {
  std::vector<std::string> out;
  each_project(root, [&](const std::string& name, const RepoSync& s) {
    if (s.pending && (!s.retry_after_ms || *s.retry_after_ms <= now_ms)) out.push_back(name);
  });
  return out;
}

std::vector<std::string> needs_push(const fs::path& root, const CodeTarget& target) {
  std::vector<std::string> out;
  each_project(root, [&](const std::string& name, const RepoSync& s) {
    // A pending record is left to due_for_retry, so one record is never picked by both selections.
    if (!s.want_cloud || s.pending) return;
    auto repo = target ? target(root, name) : std::nullopt;
    if (!repo) return;
    if (!git::remotes_with_urls(*repo)) return;
    auto head = head_commit(*repo);
    // An unset sha never equals a HEAD that was found, so a project never pushed passes this test.
    if (!head || head == s.last_pushed_sha || head == s.blocked_at_sha) return;
    out.push_back(name);
  });
  return out;
}

}  // namespace rez::repo_sync

// The library's repository: its git runner, the checkpoints every change
// makes, the guarded removal of set and component folders, the summary the
// listing shows and the push to the library's Ruz Irazuzaru remote.
#include <system_error>

#include "base/text/text.hpp"
#include "repo/checkpoints/commit.hpp"
#include "repo/git/remotes.hpp"
#include "repo/git/runner.hpp"
#include "service/logs/logs.hpp"
#include "ui/component_library/changes.hpp"

namespace rez::component_library {

namespace {

// The limit holds for one git call, not for a whole operation: git_summary makes three such calls.
// A push depends on the network and has its own, longer limit.
constexpr std::chrono::seconds kGitLimit{60};
constexpr std::chrono::seconds kPushLimit{300};
constexpr std::uint64_t kStagedLimit = 32'000'000;

}  // namespace

// One lock for the whole process. It is not recursive and send() holds it while calling
// checkpoint(), so checkpoint() must not take it.
std::mutex& library_lock() {
  static std::mutex m;
  return m;
}

// There are three outcomes. Git that could not be run is a 500 error; git that ran and failed is a
// value with `succeeded` false and its trimmed error text; success carries the output untrimmed.
// Callers therefore test both the result and `succeeded`.
Result<GitOutcome, ApiError> git(const fs::path& root, const std::vector<std::string>& args) {
  auto r = git::run_for(root, args, kGitLimit);
  if (!r) return std::unexpected(ApiError{500, r.error().message});
  if (r->success) return GitOutcome{true, std::move(r->out)};
  return GitOutcome{false, std::string(text::trim(r->err))};
}

// Stages everything in the library, deletions included, and commits it. A failure is logged and
// not returned, so the caller carries on without a checkpoint.
void checkpoint(const fs::path& root, std::string_view message) {
  (void)git(root, {"add", "-A"});
  auto made = guards::checkpoint_commit(root, message, std::nullopt, kStagedLimit);
  if (!made) logs::warn("component_library", "checkpoint '" + std::string(message) + "': " + made.error().message);
}

// Removes a path below sets/ from git and from disk. A path that is already gone counts as
// success.
Result<void, ApiError> git_remove(const fs::path& root, const fs::path& path) {
  // Links resolved first: the folders above the path, and the path itself
  // when it is a link (a sets/x that points out of sets/ is refused; one
  // that points inside is removed as the link it is).
  std::error_code ec, lec;
  const fs::path real_root = fs::weakly_canonical(root, ec);
  // Only the parent is resolved and the last name is put back as given; resolving the full path
  // would turn a link into its target. A path such as sets/ios/../../x comes out as x and is
  // refused.
  const fs::path real = fs::weakly_canonical(path.parent_path(), ec) / path.filename();
  const std::string rel = relative_path(real_root, real);
  // "sets/" is five characters long, so the size test refuses the sets folder itself.
  bool inside = rel.starts_with("sets/") && rel.size() > 5;
  if (inside && fs::is_symlink(fs::symlink_status(path, lec))) {
    const std::string to = relative_path(real_root, fs::weakly_canonical(path, ec));
    inside = to.starts_with("sets/") && to.size() > 5;
  }
  if (!inside) return std::unexpected(ApiError{500, "refused to remove a path outside sets/"});
  (void)git(root, {"rm", "-r", "-q", "-f", "--ignore-unmatch", "--", rel});
  // `git rm` takes only tracked files away. Whatever git did not know is still on disk and is
  // removed here.
  const fs::path target = root / rel;
  // symlink_status also finds a link whose target is missing, and remove_all on a link removes the
  // link, not what it points to.
  if (fs::exists(fs::symlink_status(target, lec))) {
    fs::remove_all(target, ec);
    if (ec) return std::unexpected(ApiError{500, "remove " + target.string() + ": " + ec.message()});
  }
  return {};
}

// Accepts only https, a host under the suffix, and a path of git/, one folder and one repository:
// git/team/lib and git/team/lib.git both give "team" and "lib". The remote's name stays empty for
// artifacts_remote to fill in.
std::optional<ArtifactsRemote> parse_artifacts_remote(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  constexpr std::string_view kSuffix = ".artifacts.cloudflare.net";
  if (!url.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string host = text::ascii_lower(rest.substr(0, slash));
  // A user name, password or port before the first '/' makes the address no match.
  if (host.find('@') != std::string::npos || host.find(':') != std::string::npos) return std::nullopt;
  // The suffix alone is refused; something must stand before its leading dot.
  if (host.size() <= kSuffix.size() || !host.ends_with(kSuffix)) return std::nullopt;
  std::string_view path = rest.substr(slash + 1);
  if (!path.starts_with("git/")) return std::nullopt;
  path.remove_prefix(4);
  const auto mid = path.find('/');
  if (mid == std::string_view::npos || mid == 0) return std::nullopt;
  std::string_view repo = path.substr(mid + 1);
  if (repo.ends_with(".git")) repo.remove_suffix(4);
  // Tested after ".git" is cut off, so a last part of just ".git" counts as empty. A further '/'
  // means extra path parts.
  if (repo.empty() || repo.find('/') != std::string_view::npos) return std::nullopt;
  return ArtifactsRemote{"", std::string(url), host, std::string(path.substr(0, mid)), std::string(repo)};
}

std::optional<ArtifactsRemote> artifacts_remote(const fs::path& root) {
  auto remotes = git::remote_kinds(root);
  if (!remotes) return std::nullopt;
  std::vector<ArtifactsRemote> found;
  for (const auto& r : *remotes)
    if (auto a = parse_artifacts_remote(r.url)) {
      a->name = r.name;
      found.push_back(std::move(*a));
    }
  // The wanted names form the outer loop, so `mossgate` wins even when `origin` is listed before
  // it. Without either, the first matching remote is used.
  for (std::string_view want : {"mossgate", "origin"})
    for (const auto& a : found)
      if (a.name == want) return a;
  if (found.empty()) return std::nullopt;
  return found.front();
}

// Has no error path: what git cannot tell becomes null or false. The test for .git in the root
// itself matters because git would otherwise search the parent folders and describe a repository
// around the library.
json::Value git_summary(const fs::path& root) {
  std::error_code ec;
  if (!fs::exists(root / ".git", ec)) return json::Object{{"repository", false}};
  json::Object o;
  o.set("repository", true);
  json::Value branch = nullptr, head = nullptr;
  // A detached HEAD prints an empty name with success, which leaves the branch null.
  if (auto b = git(root, {"branch", "--show-current"}); b && b->succeeded) {
    const std::string name(text::trim(b->text));
    if (!name.empty()) branch = name;
  }
  // Before the first commit HEAD cannot be verified, so the head stays null.
  if (auto h = git(root, {"rev-parse", "--verify", "-q", "HEAD"}); h && h->succeeded) {
    const std::string id(text::trim(h->text));
    if (!id.empty()) head = id.substr(0, 10);
  }
  o.set("branch", std::move(branch));
  o.set("head", std::move(head));
  // A reader takes no index lock, so a change committing beside it never
  // meets one.
  auto st = git(root, {"--no-optional-locks", "status", "--porcelain"});
  // A failed status call reads as not clean.
  o.set("clean", st && st->succeeded && text::trim(st->text).empty());
  auto remote = artifacts_remote(root);
  o.set("artifactsRemote", remote ? json::Value(remote->name) : json::Value(nullptr));
  return o;
}

// Holds the library lock from the checkpoint through the push, so another holder may wait as long
// as the push limit.
Result<json::Object, ApiError> send(const fs::path& root) {
  std::lock_guard lk(library_lock());
  std::error_code ec;
  if (!fs::exists(root / ".git", ec)) return std::unexpected(ApiError{404, "the library is not a repository yet"});
  // The save comes before the search for a remote, so changes are committed even when there is
  // nowhere to send them.
  checkpoint(root, "library: save before sending");
  auto remote = artifacts_remote(root);
  if (!remote)
    return json::Object{{"pushed", false},
                        {"reason",
                         "the library has no Ruz Irazuzaru remote yet; add one with `git remote add mossgate <url>` "
                         "in the library folder"}};
  // Batch mode makes ssh fail instead of asking for a password, which would otherwise hang until
  // the time limit.
  auto pushed = git::run_for(root, {"push", "--porcelain", remote->name, "HEAD"}, kPushLimit,
                             {{"GIT_SSH_COMMAND", "ssh -oBatchMode=yes"}});
  if (!pushed) return std::unexpected(ApiError{400, pushed.error().message});
  if (!pushed->success) {
    const std::string all = pushed->out + "\n" + pushed->err;
    // A remote that has moved ahead is a conflict, 409; other failures are 400. Git's words may
    // come on either stream, so both are searched.
    const bool rejected = all.find("[rejected]") != std::string::npos ||
                          all.find("non-fast-forward") != std::string::npos ||
                          all.find("fetch first") != std::string::npos;
    std::string why(text::trim(pushed->err));
    // The output stands in when the error stream is blank, so the reply still has a reason.
    if (why.empty()) why = std::string(text::trim(pushed->out));
    return std::unexpected(ApiError{static_cast<std::uint16_t>(rejected ? 409 : 400), why});
  }
  return json::Object{{"pushed", true}, {"remote", remote->name}};
}

}  // namespace rez::component_library

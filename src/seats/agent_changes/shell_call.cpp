/*
 * Compares two hashed snapshots of a working tree and turns the differences into change inputs for
 * the store. The caller takes one snapshot before a shell call and one after it, then passes both
 * to the comparison. For each path that differs, the comparison builds an input with its recorded
 * path, adds the two hashes and tries to attach a patch. Patches come from the tree as it stands
 * at that moment, not from the snapshots, so the comparison has to run before the tree changes
 * again.
 */
#include "seats/agent_changes/shell_call.hpp"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "seats/agent_changes/store.hpp"
#include "seats/agent_changes/snapshot.hpp"
#include "base/clock/clock.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "store/digest/digest.hpp"
#include "sync/guard/detect.hpp"

namespace rez::agent_changes {

namespace fs = std::filesystem;

namespace {

// A regular file (not a link) of at most `max` bytes: its bytes.
std::optional<std::string> read_small_shell(const fs::path& p, std::uintmax_t max) {
  struct stat st {};
  // lstat does not follow links, so a link fails the regular-file test instead of having its
  // target read. The size is checked before the file is opened.
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > max)
    return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string home_relative_shell(const std::string& p) {
  const std::string home = paths::home_dir().string();
  // With a home of "/" every absolute path would match, so nothing is shortened.
  if (home.empty() || home == "/") return p;
  if (p == home) return "~/";
  // The slash is part of the match: with home /home/u, "/home/u/a" becomes "~/a", while
  // "/home/u2/a" stays whole.
  if (p.starts_with(home + "/")) return "~/" + p.substr(home.size() + 1);
  return p;
}

}  // namespace

// Fails whenever the snapshot gives none, which includes a folder on back-off. A path that is a
// link, too large or unreadable stays in the result without a hash.
Result<HashedSnapshot> take(const fs::path& folder) {
  auto s = snapshot(folder);
  if (!s) return fail("the working tree could not be read (not a git repository, or too big)");
  HashedSnapshot out;
  for (const auto& [path, status] : *s) {
    SnapshotEntry e;
    e.status = status;
    if (status != 'D')
      if (auto bytes = read_small_shell(folder / path, kHashedFileMax)) e.hash = store::digest::sha256_hex(*bytes);
    out.emplace(path, std::move(e));
  }
  return out;
}

ChangeInput input_for_path(const CallContext& cx, std::string_view path, ChangeOp op, ChangeSource source,
                           std::string key) {
  // Normalizing is by text alone, so the path need not exist, as for a deleted file. With
  // repository /p/repo, "src/../a.txt" is recorded as "a.txt", while "../x" gives the relative
  // path "../x" and counts as outside.
  const fs::path joined = (cx.repository / std::string(path)).lexically_normal();
  const std::string text = text::lossy_utf8(joined.string());
  const auto rel = joined.lexically_relative(cx.repository.lexically_normal());
  const bool outside = rel.empty() || *rel.begin() == "..";
  const std::string recorded = outside ? home_relative_shell(text) : text::lossy_utf8(rel.generic_string());
  ChangeInput in = new_input(cx.cli, cx.agent, cx.session, cx.tool, recorded, op, source, cx.ts_ms, std::move(key));
  in.outside = outside;
  in.worktree = cx.worktree;
  in.cwd = home_relative_shell(cx.cwd.string());
  return in;
}

ChangeInput fill_patch(ChangeInput in, const fs::path& repository, std::string_view path, char status,
                       bool may_read) {
  // Comes before any read, so the contents of such a file never enter the input.
  if (in.outside || is_secret_path(path)) {
    in.patch_state = PatchState::Withheld;
    return in;
  }
  // The state stays unset here and at the other early returns without content; the store then
  // records that there is no patch.
  if (!may_read) return in;
  std::optional<std::string> text;
  // Git's diff against HEAD leaves untracked files out, so their patch is built here as one hunk
  // of added lines. A file "a\nb\n" gives "@@ -0,0 +1,2 @@", "+a", "+b"; an empty one gives a
  // count of 0.
  if (status == '?') {
    auto bytes = read_small_shell(repository / std::string(path), kHashedFileMax);
    if (!bytes) return in;
    text.emplace();
    std::size_t lines = 0;
    std::string_view rest = *bytes;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      *text += "+" + std::string(rest.substr(0, nl)) + "\n";
      ++lines;
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
    *text = "--- /dev/null\n+++ b/" + std::string(path) + "\n@@ -0,0 +1," + std::to_string(lines) + " @@\n" + *text;
  } else {
    // Git is not asked to diff a link or a file above the size limit. A deleted path has no file
    // left to check.
    if (status != 'D' && !read_small_shell(repository / std::string(path), kHashedFileMax)) return in;
    text = git_output(repository,
                      {"diff", "--no-color", "--no-ext-diff", "--no-textconv", "-U3", "HEAD", "--", std::string(path)});
    if (!text || text->empty()) return in;
  }
  const std::size_t scan = std::min<std::size_t>(text->size(), kBinaryScan);
  if (std::memchr(text->data(), 0, scan)) {
    in.patch_state = PatchState::Binary;
    return in;
  }
  if (text->size() > kPatchCap) {
    in.patch_state = PatchState::TooLarge;
    return in;
  }
  std::uint32_t adds = 0, dels = 0;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // The "+++" and "---" header lines must not count as changes.
    if (line.starts_with('+') && !line.starts_with("+++")) ++adds;
    else if (line.starts_with('-') && !line.starts_with("---")) ++dels;
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  in.content = std::move(*text);
  in.adds = adds;
  in.dels = dels;
  return in;
}

std::vector<ChangeInput> diff_shell_call(const fs::path& repository, const HashedSnapshot& before,
                                         const HashedSnapshot& after, std::string_view tool_use_id,
                                         const CallContext& cx) {
  const std::int64_t deadline = clock::monotonic_ms() + kPatchBudgetMs;
  std::vector<ChangeInput> out;
  std::size_t looked = 0;
  // Walks the later snapshot only, so a path whose earlier change was reverted by the call yields
  // nothing.
  for (const auto& [path, entry] : after) {
    // The limit counts paths looked at, in map order, including unchanged ones that are skipped.
    if (looked++ == kShellEntries) break;
    const auto was = before.find(path);
    const bool had = was != before.end();
    if (had && was->second.hash == entry.hash && was->second.status == entry.status) continue;
    ChangeOp op = ChangeOp::Edit;
    // A new file that was already listed before the call was edited by it, not created.
    if (entry.status == '?' || entry.status == 'A') op = had ? ChangeOp::Edit : ChangeOp::Create;
    else if (entry.status == 'D') op = ChangeOp::Delete;
    ChangeInput in = input_for_path(cx, path, op, ChangeSource::BashSnapshot,
                                    "bash:" + std::string(tool_use_id) + ":" + path);
    in.tool_use_id = std::string(tool_use_id);
    if (had) in.before_hash = was->second.hash;
    in.after_hash = entry.hash;
    out.push_back(fill_patch(std::move(in), repository, path, entry.status,
                             !had && clock::monotonic_ms() < deadline));
  }
  return out;
}

}  // namespace rez::agent_changes

/*
 * Reads the newest commits with a single "git log" call and cuts its output into CommitInfo
 * records. log_commits asks for a format built on control bytes and hands the raw output to
 * parse_commit_log, which splits on those same bytes, so the format and the parser must change
 * together. recent_commits_or_empty wraps the call for callers that can do without commits, and
 * turns a failure into an empty list.
 */
#include "repo/git/commits.hpp"

#include "base/text/text.hpp"
#include "repo/git/run.hpp"

namespace rez::git {

std::vector<CommitInfo> parse_commit_log(std::string_view out) {
  std::vector<CommitInfo> commits;
  // Each record starts with 0x1E, so bytes before the first one are ignored and output without one
  // gives no commits.
  std::size_t at = out.find('\x1e');
  while (at != std::string_view::npos) {
    const std::size_t next = out.find('\x1e', at + 1);
    std::string_view block = out.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
    // Moved on before the block is parsed, so the "continue" below goes to the next record instead
    // of repeating this one.
    at = next;
    // The first NUL ends the hash and trailers; the changed paths follow it. Without a NUL the
    // whole block is the head and the commit has no files.
    const std::size_t head_end = block.find('\0');
    const std::string_view head = block.substr(0, head_end);
    const std::size_t sep = head.find('\x1f');
    CommitInfo c;
    c.hash = text::ascii_lower(head.substr(0, sep));
    if (c.hash.empty()) continue;
    if (sep != std::string_view::npos) {
      std::string_view rest = head.substr(sep + 1);
      while (!rest.empty()) {
        const std::size_t end = rest.find('\x1d');
        const std::string_view one = rest.substr(0, end);
        // Splits at the first colon only: "Link: a:b" becomes key "link" and value "a:b". A piece
        // without a colon or with a blank key is dropped.
        if (const std::size_t colon = one.find(':'); colon != std::string_view::npos) {
          const std::string key(text::trim(one.substr(0, colon)));
          if (!key.empty())
            c.trailers.emplace_back(text::ascii_lower(key), std::string(text::trim(one.substr(colon + 1))));
        }
        // The last piece has no separator. Going on would add 1 to npos, which wraps to 0, and the
        // loop would not end.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
      }
    }
    if (head_end != std::string_view::npos) {
      std::string_view files = block.substr(head_end + 1);
      // A newline can stand before the first path and would otherwise become part of its name.
      if (files.starts_with('\n')) files.remove_prefix(1);
      while (!files.empty()) {
        const std::size_t end = files.find('\0');
        if (end != 0) c.files.emplace_back(files.substr(0, end));
        if (end == std::string_view::npos) break;
        files.remove_prefix(end + 1);
      }
    }
    commits.push_back(std::move(c));
  }
  return commits;
}

Result<std::vector<CommitInfo>> log_commits(const std::filesystem::path& repo, std::size_t limit) {
  auto out = run(repo,
                 {"-c", "core.quotepath=off", "log", "-z", "-n", std::to_string(limit), "--name-only",
                  "--format=%x1e%H%x1f%(trailers:unfold,separator=%x1d)", "--end-of-options", "HEAD"},
                 kQueryLimit);
  if (!out) return std::unexpected(std::move(out.error()));
  // git ran but refused, for example because HEAD names no commit yet; its own error text is
  // passed on.
  if (!out->success) return fail("git log failed: " + std::string(text::trim(text::lossy_utf8(out->stderr_bytes))));
  return parse_commit_log(out->stdout_bytes);
}

std::vector<CommitInfo> recent_commits_or_empty(const std::filesystem::path& repo) {
  auto commits = log_commits(repo, 500);
  return commits ? std::move(*commits) : std::vector<CommitInfo>{};
}

}  // namespace rez::git

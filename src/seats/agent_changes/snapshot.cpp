/*
 * Reads a folder's changed paths from git's status and keeps slow or oversized trees from being
 * read again too soon. A snapshot first checks the back-off map, then asks git for the folder's
 * place in its repository, then parses the status output into path and kind. The map is shared by
 * the whole process and guarded by its own mutex, which is not held while git runs.
 */
#include "seats/agent_changes/snapshot.hpp"

#include <mutex>
#include <string_view>
#include <unordered_map>

#include "base/clock/clock.hpp"
#include "base/text/text.hpp"
#include "repo/git/run.hpp"
#include "repo/git/runner.hpp"

namespace fs = std::filesystem;

namespace rez::agent_changes {

namespace {

struct Backoff {
  std::mutex m;
  std::unordered_map<std::string, std::int64_t> since;  // folder -> monotonic ms
};

Backoff& backoff() {
  static Backoff b;
  return b;
}

void hold_back(const fs::path& folder) {
  auto& b = backoff();
  std::lock_guard lk(b.m);
  b.since[folder.string()] = clock::monotonic_ms();
}

std::optional<std::string> git_quiet(const fs::path& folder, std::vector<std::string> args) {
  auto r = git::run(folder, args, std::chrono::seconds(3));
  if (!r || !r->success) return std::nullopt;
  return std::move(r->stdout_bytes);
}

// Parses `status --porcelain=v1 -z`; none when more than 2000 entries.
std::optional<Snapshot> parse_status(std::string_view out, std::string_view prefix) {
  Snapshot snap;
  std::size_t at = 0;
  const auto next_field = [&]() -> std::optional<std::string_view> {
    if (at >= out.size()) return std::nullopt;
    const auto nul = out.find('\0', at);
    // A last field without its NUL is still taken, up to the end of the output.
    const std::string_view f = out.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at);
    at = nul == std::string_view::npos ? out.size() : nul + 1;
    return f;
  };
  while (auto f = next_field()) {
    // Two status letters, a space and at least one path character make four.
    if (f->size() < 4) continue;
    const char x = (*f)[0], y = (*f)[1];
    std::string_view path = f->substr(3);
    // Git gives these paths from the repository root: with prefix "sub/", "sub/deep/in.txt"
    // becomes "deep/in.txt".
    if (!prefix.empty() && path.starts_with(prefix)) path.remove_prefix(prefix.size());
    const bool moved = x == 'C' || x == 'R' || y == 'C' || y == 'R';
    // With -z the old path follows as a field of its own; left unread, it would be parsed as the
    // next entry.
    if (moved) (void)next_field();  // the source path
    char kind;
    // The order decides mixed states: "AM" stays added, "RD" is a deletion, and a copy falls
    // through to modified.
    if (x == '?')
      kind = '?';
    else if (x == 'D' || y == 'D')
      kind = 'D';
    else if (x == 'A')
      kind = 'A';
    else if (moved && (x == 'R' || y == 'R'))
      kind = 'R';
    else
      kind = 'M';
    if (snap.size() >= kMaxStatusEntries) return std::nullopt;
    snap.insert_or_assign(std::string(path), kind);
  }
  return snap;
}

}  // namespace

std::optional<Snapshot> snapshot(const fs::path& folder) {
  const std::int64_t started = clock::monotonic_ms();
  {
    auto& b = backoff();
    std::lock_guard lk(b.m);
    // Whole seconds are compared: 59,999 ms gives 59 and is refused, 60,000 ms gives 60 and is
    // read.
    if (auto it = b.since.find(folder.string()); it != b.since.end() && (started - it->second) / 1000 <= 59)
      return std::nullopt;
  }
  std::optional<Snapshot> result;
  bool too_big = false;
  // Also serves as the test for a repository. The prefix is empty at the root and ends in a line
  // feed otherwise, hence the trim below.
  if (auto prefix = git_quiet(folder, {"rev-parse", "--show-prefix"}); prefix && text::valid_utf8(*prefix)) {
    auto out = git_quiet(folder, {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--", "."});
    if (out && text::valid_utf8(*out)) {
      result = parse_status(*out, text::trim(*prefix));
      too_big = !result || result->size() > kMaxChanged;
      if (too_big) result.reset();
    }
  }
  // A slow but successful read is still returned; the next one is refused. A quick git failure
  // causes no back-off.
  if (too_big || clock::monotonic_ms() - started > kSlowMs) hold_back(folder);
  return result;
}

Result<Snapshot, std::string> changes_of_folder(const std::optional<std::string>& folder) {
  if (!folder || folder->empty()) return fail_with(std::string("the session names no folder"));
  auto s = snapshot(fs::path(*folder));
  if (!s) return fail_with(std::string("the working tree could not be read (not a git repository, or too big)"));
  return std::move(*s);
}

std::optional<std::string> git_output(const fs::path& folder, std::vector<std::string> args) {
  return git_quiet(folder, std::move(args));
}

void forget_backoff() {
  auto& b = backoff();
  std::lock_guard lk(b.m);
  b.since.clear();
}

}  // namespace rez::agent_changes

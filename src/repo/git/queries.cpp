#include "repo/git/queries.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "base/text/text.hpp"
#include "repo/git/contents.hpp"
#include "repo/git/run.hpp"

namespace rez::git {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRecordCap = 1024 * 1024;

std::string trim_copy(std::string_view s) { return std::string(text::trim(s)); }


std::vector<CommitEntry> log_entries(std::string_view t) {
  std::vector<CommitEntry> out;
  for (auto line : output_lines(t))
    if (auto e = parse_log_record(line)) out.push_back(std::move(*e));
  return out;
}

// The two bytes a path entry's record begins with ("1 ", "2 ", "u ", "? ",
// "! "); headers begin "# ".
bool entry_head(char a, char b) { return b == ' ' && (a == '1' || a == '2' || a == 'u' || a == '?' || a == '!'); }

bool is_path_entry(std::string_view rec) { return rec.size() > 2 && entry_head(rec[0], rec[1]); }

// How much of git's NUL-separated porcelain output is read: every whole
// record up to the entry limit and the record cap; `stopped` when either
// ended the reading.
std::size_t readable_prefix(std::string_view out, std::size_t limit, bool* stopped) {
  std::size_t at = 0, entries = 0;
  while (at < out.size()) {
    const auto nul = out.find('\0', at);
    const std::size_t len = (nul == std::string_view::npos ? out.size() : nul) - at;
    if (len > kRecordCap) {
      *stopped = true;
      return at;
    }
    if (nul == std::string_view::npos) return at;  // a record git did not finish
    const std::string_view rec = out.substr(at, len);
    if (is_path_entry(rec)) {
      if (entries == limit) {
        *stopped = true;
        return at;
      }
      ++entries;
    }
    std::size_t next = nul + 1;
    if (rec.starts_with("2 ")) {  // a rename: its source path is the next record
      const auto orig = out.find('\0', next);
      if (orig == std::string_view::npos) return at;
      next = orig + 1;
    }
    at = next;
  }
  return at;
}

// Counts the path entries of porcelain output as it arrives, so that git
// is ended as soon as the reading would stop: one entry past the limit,
// or a record past the record cap. (The kept output is then read again by
// readable_prefix, which draws the same line.)
class EntryCounter {
 public:
  explicit EntryCounter(std::size_t limit) : limit_(limit) {}
  bool enough(std::string_view piece) {
    while (!piece.empty()) {
      const auto nul = piece.find('\0');
      const std::string_view part = piece.substr(0, nul);
      for (std::size_t i = 0; len_ + i < 2 && i < part.size(); ++i) head_[len_ + i] = part[i];
      len_ += part.size();
      if (len_ > kRecordCap) return true;
      if (nul == std::string_view::npos) break;
      end_record();
      piece.remove_prefix(nul + 1);
    }
    return entries_ > limit_;
  }

 private:
  void end_record() {
    if (orig_path_next_) {
      orig_path_next_ = false;
    } else {
      if (len_ > 2 && entry_head(head_[0], head_[1])) ++entries_;
      orig_path_next_ = len_ >= 2 && head_[0] == '2' && head_[1] == ' ';  // a rename's source path follows
    }
    len_ = 0;
  }
  std::size_t limit_, entries_ = 0, len_ = 0;
  char head_[2] = {0, 0};
  bool orig_path_next_ = false;
};

std::uint32_t stash_file_count(const fs::path& folder) {
  const auto dot = dot_git_path(folder);
  if (!dot) return 0;
  std::ifstream in(common_dir(*dot) / "logs" / "refs" / "stash", std::ios::binary);
  if (!in) return 0;
  std::uint32_t n = 0;
  std::string line;
  while (std::getline(in, line))
    if (line.find_first_not_of(" \t\r\n\f") != std::string::npos) ++n;
  return n;
}

}  // namespace

std::vector<std::string_view> output_lines(std::string_view t) {
  std::vector<std::string_view> out;
  while (!t.empty()) {
    const auto nl = t.find('\n');
    std::string_view line = t.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    t.remove_prefix(nl + 1);
  }
  return out;
}

Result<GitStatus> status_within(const fs::path& folder, std::size_t entry_limit, std::chrono::milliseconds budget) {
  if (budget.count() < 0) budget = std::chrono::milliseconds(0);
  EnvPairs env;
  if (folder.has_parent_path() && folder.parent_path() != folder)
    env.emplace_back("GIT_CEILING_DIRECTORIES", folder.parent_path().string());
  const std::size_t limit = std::max<std::size_t>(entry_limit, 1);
  auto r = run_keeping(folder, {"--no-optional-locks", "status", "--porcelain=v2", "--branch", "-z"}, budget, env,
                       kStatusBytesCap, [counter = EntryCounter(limit)](std::string_view piece) mutable {
                         return counter.enough(piece);
                       });
  if (!r) return std::unexpected(std::move(r.error()));
  const std::string_view out(r->out.stdout_bytes);
  bool stopped = r->out.stdout_bytes.size() >= kStatusBytesCap;
  const std::size_t upto = readable_prefix(out, limit, &stopped);
  if (r->timed_out && !stopped) return fail("git status did not answer within " + std::to_string(budget.count()) + " ms");
  if (!r->timed_out && !r->out.success && !stopped) {
    std::string err = trim_copy(text::lossy_utf8(r->out.stderr_bytes));
    return fail(err.empty() ? "git status failed" : masked(err));
  }
  GitStatus st = parse_status(text::lossy_utf8(out.substr(0, upto)), false);
  st.truncated = st.truncated || stopped;
  st.state = operation_in_progress(folder);
  st.stash_count = stash_file_count(folder);
  return st;
}

std::optional<fs::path> git_path(const fs::path& folder, std::string_view name) {
  auto r = output(folder, {"rev-parse", "--git-path", std::string(name)});
  if (!r || !r->ok) return std::nullopt;
  const fs::path p(trim_copy(r->text));
  if (p.empty()) return std::nullopt;
  return p.is_absolute() ? p : folder / p;
}

Result<std::optional<std::string>> head_commit(const fs::path& folder) {
  auto r = output(folder, {"rev-parse", "-q", "--verify", "HEAD"});
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->ok) return std::optional<std::string>{};
  std::string id = trim_copy(r->text);
  if (id.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(id));
}

std::optional<fs::path> show_toplevel(const fs::path& folder) {
  auto r = output(folder, {"rev-parse", "--show-toplevel"});
  if (!r || !r->ok) return std::nullopt;
  fs::path top(trim_copy(r->text));
  if (!top.is_absolute()) return std::nullopt;
  return top;
}

Result<std::vector<CommitEntry>> grep_log(const fs::path& folder, std::string_view pattern, std::size_t limit) {
  const std::size_t count = limit == 0 ? 1 : std::min<std::size_t>(limit, 200);
  auto r = output(folder, {"log", "--all", "-" + std::to_string(count), "--grep=" + std::string(pattern),
                           "--pretty=format:" + std::string(kLogFormat)});
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->ok) {
    if (r->text.find("does not have any commits") != std::string::npos) return std::vector<CommitEntry>{};
    return fail(trim_copy(r->text));
  }
  return log_entries(r->text);
}

bool path_in_scopes(std::string_view path, const std::vector<std::string>& scopes) {
  if (scopes.empty()) return true;
  return std::any_of(scopes.begin(), scopes.end(), [&](const std::string& s) {
    return path == s || (path.size() > s.size() && path.starts_with(s) && path[s.size()] == '/');
  });
}

std::optional<std::string> check_revision(std::string_view rev) {
  static constexpr std::string_view kMarks = "/._-~^@{}";
  const bool ok = !rev.empty() && rev.size() <= 120 && rev.front() != '-' && std::all_of(rev.begin(), rev.end(), [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) || kMarks.find(c) != std::string_view::npos;
                  });
  if (ok) return std::nullopt;
  return "'" + std::string(rev) + "' is not a git revision";
}

Result<std::vector<CommitEntry>> log_ahead(const fs::path& folder, std::string_view base) {
  if (auto bad = check_revision(base)) return fail(std::move(*bad));
  auto r = output(folder, {"log", std::string(base) + "..HEAD", "--pretty=format:" + std::string(kLogFormat)});
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->ok) {
    if (r->text.find("does not have any commits") != std::string::npos ||
        text::to_lower(r->text).find("unknown revision") != std::string::npos)
      return std::vector<CommitEntry>{};
    return fail(trim_copy(r->text));
  }
  return log_entries(r->text);
}

Result<json::Value> show_file(const fs::path& folder, std::string_view object, std::uint64_t limit) {
  auto checked = check_value(object);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto r = run(folder, {"show", *checked}, kQueryLimit);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->success) return fail(failure_text(r->stderr_bytes, ""));
  return content_document(r->stdout_bytes, limit);
}

std::optional<std::string> origin_url(const fs::path& folder) {
  auto r = output(folder, {"remote", "get-url", "origin"});
  if (!r || !r->ok) return std::nullopt;
  std::string url = trim_copy(r->text);
  if (url.empty()) return std::nullopt;
  return url;
}

Result<Captured> run_captured(const fs::path& folder, const std::vector<std::string>& args) {
  auto r = run(folder, args, std::chrono::milliseconds(30000));
  if (!r) return std::unexpected(std::move(r.error()));
  return Captured{text::lossy_utf8(r->stdout_bytes), r->success, trim_copy(text::lossy_utf8(r->stderr_bytes))};
}

}  // namespace rez::git

#include "kg/sources/git_read.hpp"

#include <algorithm>
#include <optional>

#include "base/text/text.hpp"
#include "proc/launch/spawn.hpp"
#include "repo/git/runner.hpp"

namespace rez::sources {

namespace {

constexpr unsigned kGitSeconds = 20;

Result<std::string> git_read_run(const std::filesystem::path& repo, std::vector<std::string> args,
                                              std::string_view label) {
  std::vector<std::string> full{"-c", "core.quotepath=off"};
  full.insert(full.end(), args.begin(), args.end());
  // The runner keeps git's sentences in one language: the empty-history
  // case is told by its text.
  return git::run_text(repo, full, std::chrono::seconds(kGitSeconds), label);
}

std::vector<std::string_view> git_read_split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (true) {
    auto next = s.find(sep, at);
    out.push_back(s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  return out;
}

// A full object name, SHA-1 or SHA-256: what every record begins with.
bool git_read_object_name(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A commit's header as the log prints it: \x1e, its full name, then its
// fields, each ended by \x1f (the message's last, with the detail); none
// for other text.
std::optional<GitCommit> git_read_header(std::string_view record, bool full) {
  if (!record.starts_with('\x1e')) return std::nullopt;
  record.remove_prefix(1);
  if (full) {
    // The message may hold any text but a NUL: it runs up to the last \x1f.
    const auto end = record.rfind('\x1f');
    if (end == std::string_view::npos) return std::nullopt;
    record = record.substr(0, end);
  }
  auto f = git_read_split(record, '\x1f');
  if (f.size() < (full ? 9u : 8u) || !git_read_object_name(f[0])) return std::nullopt;
  GitCommit c;
  c.hash = std::string(f[0]);
  c.short_hash = std::string(f[1]);
  c.author = std::string(f[2]);
  c.email = std::string(f[3]);
  c.when = std::string(f[4]);
  c.subject = std::string(f[5]);
  for (auto ref : git_read_split(f[6], ','))
    if (auto r = text::trim(ref); !r.empty()) c.refs.emplace_back(r);
  for (auto t : git_read_split(f[7], '\x1d')) {
    auto line = text::trim(t);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    c.trailers.emplace_back(text::ascii_lower(text::trim(line.substr(0, colon))),
                            std::string(text::trim(line.substr(colon + 1))));
  }
  if (full) {
    // Everything after the eighth field: the message, \x1f and all.
    const auto from = static_cast<std::size_t>(f[8].data() - record.data());
    c.message = std::string(text::trim(record.substr(from)));
  }
  return c;
}

}  // namespace

Result<std::vector<GitCommit>> git_log(const std::filesystem::path& repo, std::size_t count, GitDetail detail) {
  count = std::clamp<std::size_t>(count, 1, 1000);
  const bool full = detail == GitDetail::MessageAndFiles;
  // -z ends each commit's header with a NUL, and each changed path after
  // it (no quoting): a NUL is the one byte no message or path holds. The
  // first path comes after a line feed. --root lists a first commit's files
  // and --no-renames gives a rename's two paths, whatever the repository's
  // settings say.
  std::string format = "--format=%x1e%H%x1f%h%x1f%an%x1f%ae%x1f%aI%x1f%s%x1f%D%x1f%(trailers:only,unfold,separator=%x1d)";
  std::vector<std::string> args{"log", "-" + std::to_string(count), "--no-color", "-z"};
  if (full) {
    format += "%x1f%B%x1f";
    args.insert(args.end(), {"--name-only", "--root", "--no-renames"});
  }
  args.push_back(std::move(format));
  auto out = git_read_run(repo, std::move(args), "git log");
  if (!out) {
    if (out.error().message.find("does not have any commits") != std::string::npos) return std::vector<GitCommit>{};
    return std::unexpected(std::move(out.error()));
  }
  std::vector<GitCommit> commits;
  bool in_commit = false;
  for (auto record : git_read_split(*out, '\0')) {
    if (auto header = git_read_header(record, full)) {
      commits.push_back(std::move(*header));
      in_commit = true;
      continue;
    }
    if (!full || !in_commit) continue;
    auto& files = commits.back().files;
    if (files.empty() && record.starts_with('\n')) record.remove_prefix(1);
    if (!record.empty()) files.emplace_back(record);
  }
  return commits;
}

Result<std::vector<GitBranch>> git_branches(const std::filesystem::path& repo) {
  auto out = git_read_run(repo,
                          {"for-each-ref", "--format=%(refname)%1f%(objectname)%1f%(upstream:short)%1f%(HEAD)",
                           "refs/heads", "refs/remotes"},
                          "git for-each-ref");
  if (!out) return std::unexpected(std::move(out.error()));
  std::vector<GitBranch> branches;
  for (auto line : git_read_split(*out, '\n')) {
    auto f = git_read_split(line, '\x1f');
    if (f.size() < 4) continue;
    GitBranch b;
    std::string_view ref = f[0];
    if (ref.starts_with("refs/heads/")) {
      b.name = std::string(ref.substr(11));
    } else if (ref.starts_with("refs/remotes/")) {
      b.name = std::string(ref.substr(13));
      b.remote = true;
      if (b.name.ends_with("/HEAD")) continue;
    } else {
      continue;
    }
    b.hash = std::string(f[1]);
    b.upstream = std::string(f[2]);
    b.current = text::trim(f[3]) == "*";
    branches.push_back(std::move(b));
  }
  return branches;
}

std::pair<std::string, std::string> parse_name_email(std::string_view t) {
  auto open = t.find('<');
  auto close = t.rfind('>');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return {std::string(text::trim(t)), ""};
  return {std::string(text::trim(t.substr(0, open))), std::string(text::trim(t.substr(open + 1, close - open - 1)))};
}

bool is_agent_author(std::string_view name_in, std::string_view email_in) {
  const std::string name = text::to_lower(name_in), email = text::to_lower(email_in);
  if (name.starts_with("loop-")) return true;
  if (email.ends_with("@anthropic.com")) return true;
  if (email.find("[bot]") != std::string::npos || email.find("noreply@github.com") != std::string::npos) return true;
  if (name.find("[bot]") != std::string::npos) return true;
  static const std::string_view words[] = {"claude", "copilot", "codex", "gpt", "gemini", "agent"};
  std::string run;
  auto check = [&] { return std::find(std::begin(words), std::end(words), run) != std::end(words); };
  for (std::size_t i = 0; i <= name.size(); ++i) {
    char c = i < name.size() ? name[i] : ' ';
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0x80;
    if (alnum) {
      run += c;
    } else {
      if (check()) return true;
      run.clear();
    }
  }
  return false;
}

}  // namespace rez::sources

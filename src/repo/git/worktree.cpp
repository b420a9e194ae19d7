#include "repo/git/worktree.hpp"

#include <algorithm>
#include <system_error>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "repo/git/run.hpp"

namespace rez::git {

namespace fs = std::filesystem;

const json::Record<WorktreeStat>& WorktreeStat::json_record() {
  using S = WorktreeStat;
  static const auto r = json::record<S>(
      "WorktreeStat", json::field("branch", &S::branch), json::field("base", &S::base),
      json::field("ahead", &S::ahead), json::field("committed", &S::committed), json::field("dirty", &S::dirty),
      json::field("dirtyCount", &S::dirty_count), json::field("uncommitted", &S::uncommitted),
      json::field("clean", &S::clean));
  return r;
}

namespace {

// A failing git's words: its error output, else its standard output.
std::string words_of(const GitOutput& out) {
  std::string_view e = text::trim(out.stderr_bytes);
  if (e.empty()) e = text::trim(out.stdout_bytes);
  return std::string(e);
}

// The trimmed text of a git that exited 0, else its words.
Result<std::string> git_trimmed(const fs::path& folder, const std::vector<std::string>& args) {
  auto r = output(folder, args);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->ok) return fail(std::string(text::trim(r->text)));
  return std::string(text::trim(r->text));
}

// A path without trailing separators and with its "." and ".." parts gone.
// The first, text-only comparison: white space trimmed (trailing separators
// stay), both separators spelled '/', then compared exactly. Anything
// looser is the canonical comparison's job, which needs the folder to exist.
std::string plain_text(std::string_view path) {
  std::string t(text::trim(path));
  std::replace(t.begin(), t.end(), '\\', '/');
  return t;
}

std::optional<fs::path> canonical_or_none(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

bool name_kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

std::vector<Worktree> parse_worktree_list(std::string_view porcelain) {
  std::vector<Worktree> out;
  while (!porcelain.empty()) {
    const auto nl = porcelain.find('\n');
    std::string_view line = porcelain.substr(0, nl);
    porcelain = nl == std::string_view::npos ? std::string_view() : porcelain.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto word = [&](std::string_view w) -> std::optional<std::string_view> {
      if (line.size() > w.size() && line.starts_with(w) && line[w.size()] == ' ') return line.substr(w.size() + 1);
      return std::nullopt;
    };
    if (auto p = word("worktree")) {
      out.push_back(Worktree{std::string(*p), {}, std::nullopt});
    } else if (out.empty()) {
      continue;
    } else if (auto h = word("HEAD")) {
      out.back().head = std::string(*h);
    } else if (auto b = word("branch")) {
      std::string_view ref = *b;
      if (ref.starts_with("refs/heads/")) ref.remove_prefix(11);
      out.back().branch = std::string(ref);
    }
  }
  return out;
}

Result<std::vector<Worktree>> list_worktrees(const fs::path& repo) {
  auto out = output(repo, {"worktree", "list", "--porcelain"});
  if (!out) return std::unexpected(std::move(out.error()));
  if (!out->ok) return fail("git worktree list failed: " + std::string(text::trim(out->text)));
  auto listed = parse_worktree_list(out->text);
  if (!listed.empty()) listed.front().is_main = true;
  return listed;
}

std::optional<FoundWorktree> match_worktree(const std::vector<Worktree>& listed, std::string_view path) {
  const std::string asked = plain_text(path);
  for (std::size_t i = 0; i < listed.size(); ++i)
    if (plain_text(listed[i].path) == asked) return FoundWorktree{i, listed[i]};
  const auto here = canonical_or_none(fs::path(std::string(text::trim(path))));
  if (!here) return std::nullopt;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto there = canonical_or_none(fs::path(listed[i].path));
    if (there && *there == *here) return FoundWorktree{i, listed[i]};
  }
  return std::nullopt;
}

Result<std::optional<FoundWorktree>> find_worktree(const fs::path& repo, std::string_view path) {
  auto listed = list_worktrees(repo);
  if (!listed) return std::unexpected(std::move(listed.error()));
  return match_worktree(*listed, path);
}

Result<std::string> worktree_name(std::string_view requested) {
  const std::string_view t = text::trim(requested);
  if (t.empty()) return fail("the worktree name is empty");
  std::string out;
  bool run = false;
  for (char c : t) {
    if (name_kept(c)) {
      if (run && !out.empty()) out += '-';
      run = false;
      out += c;
    } else {
      run = true;
    }
  }
  const std::string name(t);
  if (out.empty()) return fail("'" + name + "' has no usable characters for a worktree name");
  if (out.find("..") != std::string::npos)
    return fail("'" + name + "' is not a usable worktree name \u2014 it must not contain '..'");
  if (out.front() == '-')
    return fail("'" + name + "' is not a usable worktree name \u2014 it must not start with '-'");
  return out;
}

Result<std::string> abbrev_head(const fs::path& folder) {
  auto head = git_trimmed(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!head) return head;
  if (head->empty()) return fail("could not determine this repository's current branch");
  return head;
}

Result<Worktree> worktree_add(const fs::path& repo, const fs::path& folder, std::string_view name,
                                           const std::optional<std::string>& base,
                                           const std::optional<std::string>& branch) {
  auto usable = worktree_name(name);
  if (!usable) return std::unexpected(std::move(usable.error()));
  std::string on = *usable;
  if (branch) {
    auto checked = check_value(*branch);
    if (!checked) return std::unexpected(std::move(checked.error()));
    on = *checked;
  }
  std::string from;
  if (base) {
    auto checked = check_value(*base);
    if (!checked) return std::unexpected(std::move(checked.error()));
    from = *checked;
  } else {
    auto head = abbrev_head(repo);
    if (!head) return std::unexpected(std::move(head.error()));
    from = *head;
  }
  std::error_code ec;
  if (fs::exists(fs::symlink_status(folder, ec))) return fail(folder.string() + " already exists");
  if (folder.has_parent_path()) {
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return fail("could not create " + folder.parent_path().string() + ": " + ec.message());
  }
  auto first = run(repo, {"worktree", "add", "--no-track", "-b", on, folder.string(), from}, kActionLimit);
  if (!first) return std::unexpected(std::move(first.error()));
  if (!first->success) {
    const std::string said = words_of(*first);
    if (text::to_lower(said).find("already exists") == std::string::npos) return fail(said);
    auto second = run(repo, {"worktree", "add", folder.string(), on}, kActionLimit);
    if (!second) return std::unexpected(std::move(second.error()));
    if (!second->success) return fail(words_of(*second));
  }
  const fs::path here = canonical_or_none(folder).value_or(folder);
  auto listed = list_worktrees(repo);
  if (!listed) return std::unexpected(std::move(listed.error()));
  for (const auto& w : *listed) {
    const auto there = canonical_or_none(fs::path(w.path));
    if (there && *there == here) return w;
  }
  return fail("the worktree was created at " + folder.string() +
                         " but did not show up in `git worktree list` afterward");
}

Result<WorktreeStat> worktree_stat(const fs::path& worktree, const fs::path& repo) {
  WorktreeStat st;
  auto base = abbrev_head(repo);
  if (!base) return std::unexpected(std::move(base.error()));
  st.base = *base;
  if (auto b = git_trimmed(worktree, {"rev-parse", "--abbrev-ref", "HEAD"}); b && !b->empty() && *b != "HEAD")
    st.branch = *b;
  if (auto n = git_trimmed(worktree, {"rev-list", "--count", st.base + "..HEAD"}); n) {
    if (auto v = text::parse_u64(*n); v && *v <= 0xFFFFFFFFu) st.ahead = static_cast<std::uint32_t>(*v);
  }
  if (st.ahead > 0) {
    auto c = git_trimmed(worktree, {"diff", "--shortstat", st.base + "...HEAD"});
    if (!c) return std::unexpected(std::move(c.error()));
    st.committed = *c;
  }
  if (auto s = output(worktree, {"--no-optional-locks", "status", "--porcelain", "-uall"}); s && s->ok) {
    for (std::string_view rest = s->text; !rest.empty();) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (text::trim(line).empty()) continue;
      ++st.dirty_count;
      if (st.dirty.size() < kStatDirtyLines) st.dirty.emplace_back(line);
    }
  } else if (s && !s->ok) {
    return fail(std::string(text::trim(s->text)));
  } else if (!s) {
    return std::unexpected(std::move(s.error()));
  }
  if (st.dirty_count > 0) {
    if (auto u = git_trimmed(worktree, {"diff", "--shortstat", "HEAD"})) st.uncommitted = *u;
  }
  st.clean = st.ahead == 0 && st.dirty_count == 0;
  return st;
}

Result<std::vector<std::pair<std::string, std::string>>> patch_ids(const fs::path& folder,
                                                                                std::string_view diff) {
  std::vector<std::pair<std::string, std::string>> out;
  if (diff.empty()) return out;
  auto r = run_fed(folder, {"patch-id", "--stable"}, kActionLimit, std::string(diff));
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->success) return fail("git patch-id: " + std::string(text::trim(r->stderr_bytes)));
  const std::string got = text::lossy_utf8(r->stdout_bytes);
  for (std::string_view rest = got; !rest.empty();) {
    const auto nl = rest.find('\n');
    std::string_view line = text::trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const auto sp = line.find_first_of(" \t");
    if (sp == std::string_view::npos) continue;
    std::string_view second = text::trim(line.substr(sp + 1));
    if (second.empty() || second.find_first_of(" \t") != std::string_view::npos) continue;
    out.emplace_back(std::string(line.substr(0, sp)), std::string(second));
  }
  return out;
}

bool succeeds(const fs::path& folder, const std::vector<std::string>& args) {
  auto r = run(folder, args, kQueryLimit);
  return r && r->success;
}

}  // namespace rez::git

#include "sync/guard/rewrite.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "sync/guard/detect.hpp"
#include "sync/objects/objects.hpp"
#include "sync/path_rules/path_rules.hpp"
#include "sync/repo/upkeep.hpp"

namespace rez::guard {

namespace fs = std::filesystem;
using sync::git::GitCall;
using sync::git::GitError;

namespace {

// Words of a line, split at single spaces.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    auto at = s.find(sep, start);
    if (at == std::string_view::npos) at = s.size();
    out.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
  return out;
}

std::vector<std::string> nonempty_lines(std::string_view s) {
  std::vector<std::string> out;
  for (auto& l : split(s, '\n')) {
    std::string_view t = text::trim(l);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// The scratch index file, deleted however the rewrite ends.
struct ScratchIndex {
  fs::path path;
  ~ScratchIndex() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

struct Entry {
  std::string path;
  std::string mode;
  std::optional<std::string> bytes;  // none: remove
};

std::optional<std::string> read_working(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

GitError rewrite_error(std::string message) {
  GitError e;
  e.command = "rewrite";
  e.message = std::move(message);
  e.kind = sync::git::GitFailureKind::Local;
  return e;
}

Result<std::uint64_t, GitError> rewrite_unpushed(const GitCall& repo, const std::vector<std::string>& exclude,
                                                 const std::vector<std::string>& paths,
                                                 const RewriteCallback& callback) {
  using sync::git::exec_text;
  auto old_head = exec_text(repo, {"rev-parse", "HEAD"});
  if (!old_head) return std::unexpected(old_head.error());
  // A ref the destination has not made yet holds nothing to keep.
  std::vector<std::string> known;
  for (const auto& ref : exclude)
    if (sync::git::exec_ok(repo, {"rev-parse", "--verify", "--quiet", ref + "^{commit}"})) known.push_back(ref);
  std::vector<std::string> list_args = {"rev-list", "--reverse", "--topo-order"};
  for (auto& a : range_args("HEAD", known)) list_args.push_back(std::move(a));
  auto listed = exec_text(repo, list_args);
  if (!listed) return std::unexpected(listed.error());
  const std::vector<std::string> commits = nonempty_lines(*listed);
  if (commits.empty()) return 0;

  auto git_dir = exec_text(repo, {"rev-parse", "--absolute-git-dir"});
  if (!git_dir) return std::unexpected(git_dir.error());
  ScratchIndex scratch{fs::path(*git_dir) / ("rez-rewrite-" + std::to_string(::getpid()) + ".index")};
  const GitCall indexed = sync::objects::with_index(repo, scratch.path);

  std::map<std::string, std::string> moved;  // old id -> new id
  std::uint64_t count = 0;
  for (const std::string& c : commits) {
    auto parents_line = exec_text(repo, {"rev-list", "--parents", "-n1", c});
    if (!parents_line) return std::unexpected(parents_line.error());
    std::vector<std::string> parents = split(*parents_line, ' ');
    parents.erase(parents.begin());
    std::erase(parents, std::string());
    std::vector<std::string> new_parents = parents;
    for (auto& p : new_parents)
      if (auto it = moved.find(p); it != moved.end()) p = it->second;
    auto tree = exec_text(repo, {"rev-parse", c + "^{tree}"});
    if (!tree) return std::unexpected(tree.error());

    std::vector<Entry> entries;
    for (const std::string& path : paths) {
      auto listing = sync::git::exec_checked(repo, {"ls-tree", "-z", c, "--", path});
      if (!listing) return std::unexpected(listing.error());
      std::string out = sync::git::stdout_text(*listing);
      while (!out.empty() && out.back() == '\0') out.pop_back();
      const auto tab = out.find('\t');
      if (tab == std::string::npos || out.substr(tab + 1) != path) continue;
      const auto head = split(std::string_view(out).substr(0, tab), ' ');
      if (head.size() != 3 || head[1] != "blob") continue;
      auto blob = sync::objects::read_blob(repo, head[2]);
      if (!blob) return std::unexpected(blob.error());
      RewriteAction action = callback(path, *blob);
      if (auto* r = std::get_if<rewrite::Replace>(&action))
        entries.push_back({path, head[0], std::move(r->bytes)});
      else if (std::holds_alternative<rewrite::Remove>(action))
        entries.push_back({path, head[0], std::nullopt});
    }

    std::string new_tree = *tree;
    if (!entries.empty()) {
      if (auto r = sync::git::exec_checked(indexed, {"read-tree", *tree}); !r) return std::unexpected(r.error());
      for (const Entry& e : entries) {
        if (!e.bytes) {
          if (auto r = sync::git::exec_checked(indexed, {"update-index", "--force-remove", "--", e.path}); !r)
            return std::unexpected(r.error());
          continue;
        }
        auto id = sync::objects::write_blob(repo, *e.bytes);
        if (!id) return std::unexpected(id.error());
        if (auto r = sync::git::exec_checked(indexed, {"update-index", "--add", "--cacheinfo",
                                                       e.mode + "," + *id + "," + e.path});
            !r)
          return std::unexpected(r.error());
      }
      auto written = exec_text(indexed, {"write-tree"});
      if (!written) return std::unexpected(written.error());
      new_tree = *written;
    }
    if (new_tree == *tree && new_parents == parents) continue;

    auto who = sync::git::exec_checked(repo, {"log", "-1", "--format=%an%x00%ae%x00%aI%x00%cn%x00%ce%x00%cI", c});
    if (!who) return std::unexpected(who.error());
    std::string who_text = sync::git::stdout_text(*who);
    while (!who_text.empty() && (who_text.back() == '\n' || who_text.back() == '\r')) who_text.pop_back();
    const auto parts = split(who_text, '\0');
    if (parts.size() < 6) return std::unexpected(rewrite_error("could not read the author of " + c));
    auto message = sync::git::exec_checked(repo, {"log", "-1", "--format=%B", c});
    if (!message) return std::unexpected(message.error());

    GitCall as_before = repo;
    as_before.identity.reset();
    static constexpr const char* kIdentity[] = {"GIT_AUTHOR_NAME",    "GIT_AUTHOR_EMAIL",    "GIT_AUTHOR_DATE",
                                                "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "GIT_COMMITTER_DATE"};
    for (std::size_t i = 0; i < 6; ++i) as_before.add_env(kIdentity[i], parts[i]);
    std::vector<std::string> args = {"commit-tree", new_tree};
    for (const auto& p : new_parents) {
      args.push_back("-p");
      args.push_back(p);
    }
    args.push_back("-F");
    args.push_back("-");
    auto made = sync::git::exec_checked(as_before, args, message->stdout_bytes);
    if (!made) return std::unexpected(made.error());
    moved[c] = sync::git::first_line(*made);
    ++count;
  }
  if (count == 0) return 0;
  auto tip = moved.find(*old_head);
  if (tip == moved.end()) return std::unexpected(rewrite_error("HEAD was not part of the range"));
  if (auto r = sync::git::exec_checked(
          repo, {"update-ref", "-m", "rez: rewrite unpushed commits", "refs/heads/main", tip->second, *old_head});
      !r)
    return std::unexpected(r.error());
  if (auto r = sync::git::exec_checked(repo, {"read-tree", "HEAD"}); !r) return std::unexpected(r.error());
  return count;
}

std::string ignore_line(std::string_view path) {
  std::string out = "/";
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\' || (i == 0 && (c == '!' || c == '#')))
      out += '\\';
    out += c;
  }
  return out;
}

Result<std::uint64_t, std::string> redact_hits(const GitCall& repo, const std::vector<std::string>& exclude,
                                               const std::vector<GuardHit>& hits, const FileWriter& write) {
  // path -> (rule, value) of its hits, in hit order
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> by_path;
  for (const GuardHit& h : hits) {
    if (!sync::integrate::path_allowed(h.path)) return std::unexpected(h.path + " is not a path REZ will change");
    auto it = std::find_if(by_path.begin(), by_path.end(), [&](const auto& e) { return e.first == h.path; });
    if (it == by_path.end()) {
      by_path.push_back({h.path, {}});
      it = std::prev(by_path.end());
    }
    it->second.emplace_back(h.rule, h.value);
  }
  std::vector<std::string> paths;
  for (const auto& [path, pairs] : by_path) {
    paths.push_back(path);
    const fs::path file = repo.dir / path;
    auto current = read_working(file);
    if (!current || !text::valid_utf8(*current)) continue;
    std::string redacted = redact_with_hits(*current, pairs);
    if (redacted == *current) continue;
    std::error_code ec;
    const auto perms = static_cast<unsigned>(fs::status(file, ec).permissions() & fs::perms::mask);
    if (auto w = write ? write(file, redacted) : paths::write_atomic(file, redacted, ec ? 0644u : perms); !w)
      return std::unexpected("could not write " + path + ": " + w.error().message);
  }
  RewriteCallback redact = [&by_path](const std::string& path, const std::string& blob) -> RewriteAction {
    if (!text::valid_utf8(blob)) return rewrite::Keep{};
    auto it = std::find_if(by_path.begin(), by_path.end(), [&](const auto& e) { return e.first == path; });
    if (it == by_path.end()) return rewrite::Keep{};
    std::string redacted = redact_with_hits(blob, it->second);
    if (redacted == blob) return rewrite::Keep{};
    return rewrite::Replace{std::move(redacted)};
  };
  auto n = rewrite_unpushed(repo, exclude, paths, redact);
  if (!n) return std::unexpected(n.error().text());
  return *n;
}

Result<std::uint64_t, std::string> leave_out(const GitCall& repo, const std::vector<std::string>& exclude,
                                             const std::vector<std::string>& paths) {
  for (const auto& p : paths)
    if (!sync::integrate::path_allowed(p)) return std::unexpected(p + " is not a path REZ will change");
  for (const auto& ref : exclude)
    for (const auto& p : paths) {
      auto listed = sync::git::exec(repo, {"ls-tree", "--name-only", ref, "--", p});
      if (!listed) return std::unexpected(listed.error().text());
      if (listed->code != 0) continue;  // e.g. a ref that does not exist yet
      for (const auto& line : split(sync::git::stdout_text(*listed), '\n'))
        if (line == p)
          return std::unexpected(p +
                                 " is already on the target, so leaving it out of sync now would delete it on your "
                                 "other machines. Redact the secret in it instead, or say it is not a secret");
    }
  const fs::path ignore = repo.dir / ".kivignore";
  std::string text = read_working(ignore).value_or("");
  auto lines = split(text, '\n');
  for (const auto& p : paths) {
    const std::string line = ignore_line(p);
    if (std::find(lines.begin(), lines.end(), line) != lines.end()) continue;
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += line;
    text += '\n';
    lines.push_back(line);
  }
  if (auto w = paths::write_atomic(ignore, text); !w)
    return std::unexpected("could not write .kivignore: " + w.error().message);
  (void)sync::repo::write_exclude(repo.dir);  // upkeep: git keeps its own rules meanwhile
  RewriteCallback remove = [](const std::string&, const std::string&) -> RewriteAction { return rewrite::Remove{}; };
  auto n = rewrite_unpushed(repo, exclude, paths, remove);
  if (!n) return std::unexpected(n.error().text());
  return *n;
}

}  // namespace rez::guard

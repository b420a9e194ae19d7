/*
 * Runs git for merges, stashes and the listing of remotes, and turns its exit status and text into
 * results. The merging and stashing calls check the names they are given, run under kActionLimit
 * and sort a failure into a conflict or a refusal by what git printed; merge also looks at the
 * state left in the folder. remotes works out the branch, its upstream remote and the default
 * once, then has remote_row build each row from them.
 */
#include "repo/git/more.hpp"

#include <charconv>
#include <sstream>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "repo/git/actions.hpp"
#include "repo/git/refs.hpp"
#include "repo/git/runner.hpp"
#include "repo/git/status.hpp"
#include "repo/git/sync.hpp"

namespace rez::git {

namespace fs = std::filesystem;

// The record is built on the first call and lives until the program ends, so the returned
// reference stays valid.
const json::Record<StashEntry>& StashEntry::json_record() {
  static const auto r = json::record<StashEntry>("StashEntry", json::field("ref", &StashEntry::ref),
                                                 json::field("message", &StashEntry::message),
                                                 json::field("whenRel", &StashEntry::when_rel));
  return r;
}

const json::Record<RemoteEntry>& RemoteEntry::json_record() {
  static const auto r = json::record<RemoteEntry>(
      "RemoteEntry", json::field("name", &RemoteEntry::name), json::field("url", &RemoteEntry::url),
      json::field("provider", &RemoteEntry::provider), json::field("host", &RemoteEntry::host),
      json::field("ahead", &RemoteEntry::ahead), json::field("behind", &RemoteEntry::behind),
      json::field("tracking", &RemoteEntry::tracking), json::field("isDefault", &RemoteEntry::is_default));
  return r;
}

namespace {

std::string git_said(const GitText& t) { return std::string(text::trim(t.text)); }

// Drops a trailing carriage return and skips lines that are empty after that, so the caller sees
// only lines with text.
std::vector<std::string> text_lines(std::string_view t) {
  std::vector<std::string> out;
  std::istringstream in{std::string(t)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// The whole string must be a decimal number that fits: "12" gives 12, while "", "-1", "12x" and
// "4294967296" give nothing.
std::optional<std::uint32_t> as_u32(std::string_view s) {
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

OpResult<void> merge(const fs::path& folder, std::string_view given) {
  auto name = check_value(given);
  if (!name) return std::unexpected(OpError::refused(name.error().message));
  std::vector<std::string> args = fallback_identity(folder);
  // --no-edit takes the prepared message instead of opening an editor, which would wait for a
  // user. --end-of-options keeps the name from being read as an option.
  args.insert(args.end(), {"merge", "--no-edit", "--end-of-options", *name});
  auto r = output_with(folder, args, kActionLimit);
  if (!r) return std::unexpected(OpError::refused(r.error().message));
  if (r->ok) return {};
  // Two tests are needed: a merge stopped by conflicts leaves the folder in the merging state, but
  // one that would overwrite local changes stops before it begins and shows only in the text.
  if (operation_in_progress(folder) == "merging" || would_overwrite_local_changes(r->text))
    return std::unexpected(OpError::conflict(git_said(*r)));
  return std::unexpected(OpError::refused(git_said(*r)));
}

OpResult<void> merge_abort(const fs::path& folder) {
  auto r = output_with(folder, {"merge", "--abort"}, kActionLimit);
  if (!r) return std::unexpected(OpError::refused(r.error().message));
  if (!r->ok) return std::unexpected(OpError::refused(git_said(*r)));
  return {};
}

Result<std::vector<StashEntry>> stashes(const fs::path& folder) {
  // The unit separator 0x1f parts the fields, since a stash message may well contain spaces,
  // colons or tabs.
  auto r = output(folder, {"stash", "list", "--format=%gd%x1f%gs%x1f%cr"});
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->ok) return fail(git_said(*r));
  std::vector<StashEntry> out;
  for (const auto& line : text_lines(r->text)) {
    StashEntry e;
    std::string_view rest(line);
    std::string* fields[] = {&e.ref, &e.message, &e.when_rel};
    for (auto* f : fields) {
      // Without a further separator the field takes all that is left and rest becomes empty, so a
      // short line leaves its later fields empty instead of failing.
      const auto at = rest.find('\x1f');
      *f = std::string(rest.substr(0, at));
      rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// message and include_untracked count only for "push", and ref only for the other three; without a
// ref git takes the latest stash. An unknown action or a bad ref is refused before git runs.
OpResult<void> stash_action(const fs::path& folder, std::string_view action, const std::optional<std::string>& ref,
                            const std::optional<std::string>& message, bool include_untracked) {
  std::vector<std::string> args = fallback_identity(folder);
  args.push_back("stash");
  if (action == "push") {
    args.push_back("push");
    if (include_untracked) args.push_back("--include-untracked");
    if (message) args.insert(args.end(), {"-m", *message});
  } else if (action == "apply" || action == "pop" || action == "drop") {
    args.emplace_back(action);
    if (ref) {
      auto r = check_value(*ref);
      if (!r) return std::unexpected(OpError::refused(r.error().message));
      args.push_back(*r);
    }
  } else {
    return std::unexpected(OpError::refused("unknown stash action '" + std::string(action) + "'"));
  }
  auto r = output_with(folder, args, kActionLimit);
  if (!r) return std::unexpected(OpError::refused(r.error().message));
  if (r->ok) return {};
  // The signs are written in lower case, so git's "CONFLICT" is found only in the lowered copy;
  // the error still carries the text as git wrote it.
  const std::string lower = text::ascii_lower(r->text);
  for (std::string_view sign : {"conflict", "already exists, no checkout", "could not restore untracked files"})
    if (lower.find(sign) != std::string::npos) return std::unexpected(OpError::conflict(git_said(*r)));
  if (would_overwrite_local_changes(r->text)) return std::unexpected(OpError::conflict(git_said(*r)));
  return std::unexpected(OpError::refused(git_said(*r)));
}

std::string git_provider(std::string_view url) {
  if (git_credentials::is_artifacts_remote(url)) return "artifacts";
  auto host = url_host(url);
  if (!host) return "other";
  if (host->host == "github.com") return "github";
  if (host->host.find("forgejo") != std::string::npos || host->host == "codeberg.org") return "forgejo";
  return "other";
}

RemoteEntry remote_row(const fs::path& folder, const std::optional<std::string>& branch,
                       const std::optional<std::string>& upstream, const std::optional<std::string>& default_remote,
                       std::string_view name) {
  RemoteEntry e;
  e.name = std::string(name);
  std::string url;
  if (auto u = output(folder, {"remote", "get-url", "--", e.name}); u && u->ok) url = git_said(*u);
  e.url = listed_url(url);
  e.provider = git_provider(url);
  if (auto h = url_host(url); h && !h->host.empty()) e.host = h->host;
  if (branch) {
    const std::string ref = "refs/remotes/" + e.name + "/" + *branch;
    if (ref_exists(folder, ref)) {
      // With three dots git counts the commits found on one side only, HEAD's first: "2 5" means 2
      // ahead and 5 behind.
      auto c = output(folder, {"rev-list", "--left-right", "--count", "HEAD..." + ref});
      if (c && c->ok) {
        std::istringstream nums(c->text);
        std::string a, b;
        if (nums >> a >> b) {
          auto ahead = as_u32(a), behind = as_u32(b);
          // Both counts are set or neither is, so a row never shows half a comparison.
          if (ahead && behind) {
            e.ahead = ahead;
            e.behind = behind;
          }
        }
      }
    }
  }
  e.tracking = upstream && *upstream == name;
  e.is_default = default_remote && *default_remote == name;
  return e;
}

Result<std::vector<RemoteEntry>> remotes(const fs::path& folder) {
  auto names = remote_names(folder);
  if (!names) return std::unexpected(std::move(names.error()));
  std::optional<std::string> branch, upstream;
  // --show-current prints nothing on a detached HEAD. branch then stays unset, no upstream is
  // looked up, and the rows have no ahead or behind.
  if (auto b = output(folder, {"branch", "--show-current"}); b && b->ok && !git_said(*b).empty()) branch = git_said(*b);
  if (branch)
    if (auto u = output(folder, {"config", "--get", "branch." + *branch + ".remote"}); u && u->ok && !git_said(*u).empty())
      upstream = git_said(*u);
  const auto listed = [&](std::string_view n) { return std::find(names->begin(), names->end(), n) != names->end(); };
  std::optional<std::string> def;
  // The default is chosen by name before position: with "backup" and "origin" listed it is
  // "origin", and with neither known name the first remote. An empty list leaves it unset.
  if (listed("mossgate")) def = "mossgate";
  else if (listed("origin")) def = "origin";
  else if (!names->empty()) def = names->front();
  std::vector<RemoteEntry> out;
  for (const auto& name : *names) out.push_back(remote_row(folder, branch, upstream, def, name));
  return out;
}

}  // namespace rez::git

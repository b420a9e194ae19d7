/*
 * Marks commits with the agent that made them and finds those commits again. For a terminal,
 * seat_git_env writes the hook scripts and returns environment pairs that point git at them, so
 * the script adds the mark while git commits; a message handed to with_trailer gets it in this
 * process instead. Later commits_by_agent runs git log, cuts the output into records and lets
 * commit_of_agent compare the trailer values. Both sides compare the agent name as text, so it
 * must be spelled the same when written and when queried.
 */
#include "seats/seat_commits/seat_commits.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <system_error>

#include "base/env/env.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "proc/launch/spawn.hpp"
#include "repo/git/run.hpp"
#include "service/logs/logs.hpp"

namespace rez::seat_commits {

namespace {

// With core.hooksPath set, git looks for hooks in that folder alone, so a repository hook whose
// name is absent here would silently stop running in a seat.
constexpr const char* kHookNames[] = {"applypatch-msg",  "pre-applypatch", "post-applypatch", "pre-commit",
                                      "pre-merge-commit", "prepare-commit-msg", "commit-msg", "post-commit",
                                      "pre-rebase",      "post-checkout",  "post-merge",      "pre-push",
                                      "pre-receive",     "update",         "proc-receive",    "post-receive",
                                      "post-update",     "reference-transaction", "pre-auto-gc", "post-rewrite",
                                      "sendemail-validate"};

// Two seats starting together write the same staging names: one at a time.
std::mutex& hooks_mutex_commits() {
  static std::mutex m;
  return m;
}

// The part before the first ": " must be letters, digits or hyphens: "Reviewed-by: x" passes, "see
// this: x" fails on the space.
bool trailer_like_commits(std::string_view line) {
  const std::size_t at = line.find(": ");
  if (at == std::string_view::npos || at == 0) return false;
  return std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(at), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::vector<std::string_view> lines_commits(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The bound is inclusive so that text after the last newline is kept even when empty: "a\n"
  // gives "a" and "", and "" gives one empty line.
  while (start <= s.size()) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace

fs::path hooks_dir() { return paths::rez_data_dir() / "seat-git-hooks"; }

// The script finds the repository's hooks by asking git with the injected configuration unset;
// otherwise git would answer with this very folder. Comparing the resolved paths keeps the script
// from calling itself. A failing repository hook ends the script with its own status, so it can
// still block a commit, while a failure to add the trailer is ignored. The trailer step runs only
// under the name prepare-commit-msg, where $1 is the message file.
std::string hook_script() {
  const std::string key(kTrailerKey);
  return "#!/bin/sh\n"
         "# REZ Zevireru (50.82-T165): a seat's terminal points core.hooksPath here. This runs the repository's own hook "
         "first, then marks a\n"
         "# commit the seat writes with `" + key + ": <seat>`. Written by REZ; it is rewritten when REZ starts a seat.\n"
         "name=$(basename \"$0\")\n"
         "here=$(cd \"$(dirname \"$0\")\" && pwd -P)\n"
         "real=$(env -u GIT_CONFIG_COUNT -u GIT_CONFIG_KEY_0 -u GIT_CONFIG_VALUE_0 -u REZ_GIT_HOOKS git rev-parse "
         "--path-format=absolute --git-path hooks 2>/dev/null)\n"
         "if [ -n \"$real\" ] && [ -d \"$real\" ] && [ \"$(cd \"$real\" && pwd -P)\" != \"$here\" ] && [ -x "
         "\"$real/$name\" ]; then\n"
         "  \"$real/$name\" \"$@\" || exit $?\n"
         "fi\n"
         "if [ \"$name\" = prepare-commit-msg ] && [ -n \"$REZ_AGENT\" ] && [ -n \"$1\" ]; then\n"
         "  # a commit git replays (a cherry-pick, each pick of a rebase) is not the seat's: git leaves these behind "
         "while it does\n"
         "  gd=$(git rev-parse --git-dir 2>/dev/null)\n"
         "  if [ -n \"$gd\" ] && [ ! -e \"$gd/CHERRY_PICK_HEAD\" ] && [ ! -d \"$gd/rebase-merge\" ] && [ ! -d "
         "\"$gd/rebase-apply\" ]; then\n"
         "    git interpret-trailers --in-place --if-exists addIfDifferent --trailer \"" + key +
         ": $REZ_AGENT\" \"$1\" 2>/dev/null || true\n"
         "  fi\n"
         "fi\n"
         "exit 0\n";
}

Status write_hooks(const fs::path& folder) {
  std::lock_guard lk(hooks_mutex_commits());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(folder.string() + ": " + ec.message());
  const std::string script = hook_script();
  for (const char* name : kHookNames) {
    const fs::path hook = folder / name;
    if (auto now = filesys::read_regular(hook, 1 << 20, true); now.bytes && *now.bytes == script) continue;
    // The process id keeps two processes from staging under one name; the mutex does the same for
    // threads within this one.
    const fs::path tmp = folder / ("." + std::string(name) + "." + std::to_string(::getpid()));
    // A separate error code, never read: having no leftover staging file to remove is the normal
    // case.
    std::error_code rm;
    fs::remove(tmp, rm);
    auto r = paths::replace_via(tmp, hook, script, 0755);
    if (!r) {
      const std::string why = std::generic_category().message(r.error().error);
      return fail((r.error().step == filesys::ReplaceError::Step::Replace ? hook : tmp).string() + ": " + why);
    }
  }
  return {};
}

// n is the number of pairs already in the environment. Git numbers them from 0, so the new pair
// takes index n and the earlier ones stay in force: n = 2 gives a count of 3 and GIT_CONFIG_KEY_2.
EnvPairs git_config_env(const fs::path& folder, std::uint64_t n) {
  const std::string at = std::to_string(n);
  return {{"GIT_CONFIG_COUNT", std::to_string(n + 1)},
          {"GIT_CONFIG_KEY_" + at, "core.hooksPath"},
          {"GIT_CONFIG_VALUE_" + at, folder.string()},
          {"REZ_GIT_HOOKS", folder.string()}};
}

EnvPairs seat_git_env() {
  const fs::path folder = hooks_dir();
  if (auto ok = write_hooks(folder); !ok) {
    logs::warn("seat-commits",
               "a seat's commits will carry no `" + std::string(kTrailerKey) + "` line: " + ok.error().message);
    return {};
  }
  std::uint64_t n = 0;
  if (auto v = env::raw("GIT_CONFIG_COUNT")) {
    auto [end, errc] = std::from_chars(v->data(), v->data() + v->size(), n);
    // Text that is not wholly a number, such as "2x", counts as no pairs; the reset is needed
    // because from_chars has already stored the 2.
    if (errc != std::errc() || end != v->data() + v->size()) n = 0;
  }
  return git_config_env(folder, n);
}

std::string with_trailer(std::string_view raw, std::string_view agent) {
  const std::string message = text::lossy_utf8(raw);
  // A blank message stays blank, since a trailer would make it look filled in.
  if (text::trim(message).empty()) return message;
  const std::string trailer = std::string(kTrailerKey) + ": " + std::string(agent);
  for (auto line : lines_commits(message))
    if (text::trim(line) == trailer) return message;
  // Only the last paragraph can be a trailer block, and only if each of its lines looks like a
  // trailer; then the new line joins it directly. Without a blank line there is no such block, so
  // the subject "fix: parser" is not mistaken for one and the trailer starts a new paragraph.
  if (const std::size_t sep = message.rfind("\n\n"); sep != std::string::npos) {
    const std::string_view last = std::string_view(message).substr(sep + 2);
    if (!text::trim(last).empty()) {
      bool all = true;
      for (auto line : lines_commits(text::trim(last)))
        if (!trailer_like_commits(line)) all = false;
      if (all) return message + "\n" + trailer;
    }
  }
  return message + "\n\n" + trailer;
}

std::optional<std::string> commit_of_agent(std::string_view record, std::string_view agent) {
  const std::string_view rec = text::trim(record);
  const std::size_t us = rec.find('\x1f');
  if (us == std::string_view::npos) return std::nullopt;
  std::string_view values = rec.substr(us + 1);
  // Walks values separated by \x1d. On the last one gs is npos, so substr takes the whole
  // remainder, which is compared before the loop gives up.
  while (true) {
    const std::size_t gs = values.find('\x1d');
    if (text::trim(values.substr(0, gs)) == agent) return std::string(text::trim(rec.substr(0, us)));
    if (gs == std::string_view::npos) return std::nullopt;
    values.remove_prefix(gs + 1);
  }
}

bool is_unlisted(const std::set<std::string, std::less<>>& listed, std::string_view commit) {
  for (const auto& id : listed)
    if (id == commit || (id.size() > 6 && commit.starts_with(id))) return false;
  return true;
}

Result<std::vector<std::string>> commits_by_agent(const fs::path& repo, std::string_view agent,
                                                  std::uint64_t since_ms) {
  // Each record is the commit id, \x1f, the trailer values joined by \x1d, then \x1e. The limit of
  // 500 counts commits by anyone, before the agent filter below.
  std::vector<std::string> args{"log", "--all", "-n", "500",
                                "--format=%H%x1f%(trailers:key=" + std::string(kTrailerKey) +
                                    ",valueonly,separator=%x1d)%x1e"};
  // Git takes whole seconds, so 1500 becomes @1; a value under one second, 0 included, sets no
  // lower bound.
  if (since_ms > 999) args.push_back("--since=@" + std::to_string(since_ms / 1000));
  auto r = git::run(repo, args, git::kQueryLimit);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->success)
    return fail("git log in " + repo.string() + " failed: " + std::string(text::trim(text::lossy_utf8(r->stderr_bytes))));
  std::vector<std::string> out;
  std::string_view rest = r->stdout_bytes;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\x1e');
    std::string_view rec = text::trim(rest.substr(0, end));
    // The newline git prints after the final \x1e forms one more piece; it trims to nothing, has
    // no \x1f and is skipped.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (auto id = commit_of_agent(rec, agent)) out.push_back(std::move(*id));
  }
  // Git log lists newest first, while callers are promised oldest first.
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace rez::seat_commits

/*
 * Finds out where git looks for a repository's hooks, decides whether writing there is allowed,
 * and puts shell scripts in place or takes them away. repo_status is the base of the rest:
 * install_hooks and remove_hooks call it first to choose a step for each hook, and again at the
 * end so that the caller gets the state on disk after the change. No record of an install is kept,
 * so the state is read each time from the hook files and their chained neighbours. One mutex keeps
 * installs and removals in this process from overlapping.
 */
#include "automations/git_hooks/hooks.hpp"

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "automations/refs/ref_moves.hpp"
#include "automations/trigger_sources/sources.hpp"
#include "base/text/text.hpp"

namespace rez::git_hooks {

namespace {

// The marker has to stay within the first three lines, since hook_state looks no further. Git
// feeds pre-push its ref lines on stdin, which can be read only once, so they are held in a
// variable and replayed to the chained hook. The call to REZ runs in the background with its
// streams detached, so git does not wait for it. The exit code is the chained hook's, so that hook
// can still refuse a push; without one it is 0.
constexpr std::string_view kTemplate = R"sh(#!/bin/sh
# rez-managed-git-hook v1
# Written by REZ because its owner asked for it in the Automations view: it
# tells REZ that a ref moved, so a git automation starts at once; it cannot
# stop git. The hook that was here lives on as <hook>.rez-chained and keeps
# its say; the Automations view removes this one and puts that hook back.
hook=$(basename "$0")
here=$(cd "$(dirname "$0")" && pwd)
input=
if [ "$hook" = "pre-push" ]; then input=$(cat); fi
rez_tell() {
  endpoint='@ENDPOINT@'
  [ -r "$endpoint" ] || return 0
  command -v curl >/dev/null 2>&1 || return 0
  port=$(sed -n 's/.*"port"[[:space:]]*:[[:space:]]*\([0-9][0-9]*\).*/\1/p' "$endpoint" | head -n 1)
  token=$(sed -n 's/.*"token"[[:space:]]*:[[:space:]]*"\([^"]*\)".*/\1/p' "$endpoint" | head -n 1)
  [ -n "$port" ] && [ -n "$token" ] || return 0
  top=$(git rev-parse --show-toplevel 2>/dev/null) || return 0
  top=$(printf '%s' "$top" | sed 's/\\/\\\\/g; s/"/\\"/g')
  # The token goes in a header file of its own (0600), never on a command line.
  head=$(mktemp) || return 0
  printf 'X-REZ-Hook-Token: %s\n' "$token" >"$head"
  printf '{"hook":"%s","repo":"%s"}' "$hook" "$top" | curl -sS -m 2 --connect-timeout 1 -X POST \
    -H 'Content-Type: application/json' -H @"$head" --data-binary @- \
    "http://127.0.0.1:$port/api/automations/git-hook" >/dev/null 2>&1
  rm -f "$head"
  return 0
}
( rez_tell ) </dev/null >/dev/null 2>&1 &
chained="$here/$hook.rez-chained"
if [ -x "$chained" ]; then
  if [ -n "$input" ]; then
    printf '%s\n' "$input" | "$chained" "$@"
  else
    "$chained" "$@" </dev/null
  fi
  exit $?
fi
exit 0
)sh";

// Held from the first status read to the last rename, so the states an install or removal acts on
// are not changed midway by another one in this process.
std::mutex g_install_mu;

// The link itself is looked at, not its target, so a dangling symlink still counts as a hook that
// is there.
bool exists_nofollow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Falls back to the path as given when it cannot be resolved, for example because it does not
// exist.
fs::path canonical_or(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}


// Git ends its answers with a newline, which would otherwise become part of a path. Spaces inside
// the text stay, and text of blanks alone comes back empty.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
  return s.substr(i);
}

Result<void> write_script(const fs::path& at, const std::string& text) {
  // The script is written beside its target, made runnable and only then renamed over it, so git
  // never finds a half-written or non-runnable file under the hook's name.
  const fs::path tmp = at.string() + ".rez-tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return fail("could not write " + tmp.string());
  }
  if (::chmod(tmp.c_str(), 0755) != 0) return fail("could not make " + tmp.string() + " runnable");
  std::error_code ec;
  fs::rename(tmp, at, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return fail(ec.message());
  }
  return {};
}

}  // namespace

// An empty list counts as not installed, so a status whose hooks were never filled in does not
// pass for a complete install.
bool HooksStatus::installed() const {
  for (const auto& h : hooks)
    if (h.state != "managed") return false;
  return !hooks.empty();
}

json::Value status_json(const HooksStatus& s, std::string_view project) {
  json::Array hooks;
  for (const auto& h : s.hooks)
    hooks.push_back(json::Value(json::Object{{"name", h.name}, {"state", h.state}, {"chained", h.chained}}));
  return json::Value(json::Object{{"repo", s.repo},
                                  {"hooksDir", s.hooks_dir},
                                  {"hooksPathConfigured", s.hooks_path_configured},
                                  {"installable", s.installable()},
                                  {"reason", s.reason ? json::Value(*s.reason) : json::Value()},
                                  {"installed", s.installed()},
                                  {"hooks", std::move(hooks)},
                                  {"project", std::string(project)}});
}

HookState hook_state(const fs::path& dir, std::string_view hook) {
  HookState h;
  h.name = std::string(hook);
  // Set whatever the hook's own state is: remove_hooks needs it even when the hook itself is
  // absent.
  h.chained = exists_nofollow(dir / (std::string(hook) + std::string(kChainedSuffix)));
  std::ifstream in(dir / std::string(hook), std::ios::binary);
  std::string head(4096, '\0');
  // A folder, an unreadable file or a dangling link under the hook's name is foreign, not absent,
  // so an install moves it aside and does not write over it. This path does not report blocked,
  // even with a chained file present.
  if (!in || fs::is_directory(dir / std::string(hook))) {
    h.state = exists_nofollow(dir / std::string(hook)) ? "foreign" : "absent";
    return h;
  }
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  const std::string text = text::lossy_utf8(head);
  std::istringstream lines(text);
  std::string line;
  for (int i = 0; i < 3 && std::getline(lines, line); ++i)
    if (line.find(kHookMarker) != std::string::npos) {
      h.state = "managed";
      return h;
    }
  // Someone else's hook beside a chained file is blocked: moving it aside would overwrite the
  // chained one.
  h.state = h.chained ? "blocked" : "foreign";
  return h;
}

Result<HooksStatus> repo_status(const fs::path& repo) {
  std::error_code ec;
  if (!fs::exists(repo / ".git", ec)) return fail(repo.string() + " is not a git repository — there is no .git in it.");
  HooksStatus s;
  s.repo = repo.string();
  if (auto hp = refs::run_git(repo, {"config", "--get", "core.hooksPath"}); hp && !trimmed(*hp).empty())
    s.hooks_path_configured = true;
  // Git's own answer already takes core.hooksPath into account; the config read above only fills
  // the flag in the report.
  auto gp = refs::run_git(repo, {"rev-parse", "--git-path", "hooks"});
  if (!gp) return std::unexpected(gp.error());
  fs::path hooks(trimmed(*gp));
  if (hooks.is_relative()) hooks = repo / hooks;
  s.hooks_dir = hooks.string();
  fs::path common;
  if (auto c = refs::run_git(repo, {"rev-parse", "--git-common-dir"})) {
    common = fs::path(trimmed(*c));
    if (common.is_relative()) common = repo / common;
  } else {
    common = repo / ".git";
  }
  common = canonical_or(common);
  // The hooks folder may not exist yet, and a missing path cannot be resolved, so the climb goes
  // up to the nearest folder that does. With /r/.git/hooks missing it stops at /r/.git. Resolving
  // that one also shows where a symlinked hooks folder really lies.
  fs::path nearest = hooks;
  while (!fs::exists(nearest, ec) && nearest.has_relative_path() && nearest != nearest.parent_path())
    nearest = nearest.parent_path();
  nearest = canonical_or(nearest);
  // Only a folder inside the repository's common git folder may be written to. The two reasons
  // differ just in the explanation; either one makes installable() false.
  if (!trigger_sources::path_within(common, nearest)) {
    auto top = refs::run_git(repo, {"rev-parse", "--show-toplevel"});
    if (top && trigger_sources::path_within(canonical_or(fs::path(trimmed(*top))), nearest))
      s.reason = "this repository keeps its hooks in its work tree (" + s.hooks_dir +
                 "), so a script written there would be committed with the code; the git automation sees every move "
                 "of a ref on its own within a few seconds";
    else
      s.reason = "git runs this repository's hooks from " + s.hooks_dir +
                 ", a folder other repositories may share, and REZ does not write into it; the git automation sees "
                 "every move of a ref on its own within a few seconds";
  }
  for (std::string_view name : kManagedHooks) s.hooks.push_back(hook_state(hooks, name));
  return s;
}

std::string script(const fs::path& endpoint) {
  std::string path = endpoint.generic_string();
  // The path lands between single quotes in the shell script, so a quote in it must close, escape
  // and reopen them: /home/o'b/e becomes /home/o'\''b/e. Backslashes turn into forward slashes.
  std::string quoted;
  for (char c : path) {
    if (c == '\\')
      quoted += '/';
    else if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  std::string out(kTemplate);
  // The 10 is the length of the placeholder, which must stay in the template: without it find
  // gives npos and replace throws.
  out.replace(out.find("@ENDPOINT@"), 10, quoted);
  return out;
}

Result<HooksStatus> install_hooks(const fs::path& repo, const fs::path& endpoint) {
  std::lock_guard lk(g_install_mu);
  auto st = repo_status(repo);
  if (!st) return st;
  if (st->reason) return fail(*st->reason);
  // All hooks are checked before the first one is touched, so a blocked hook refuses the install
  // with nothing changed.
  for (const auto& h : st->hooks)
    if (h.state == "blocked")
      return fail(h.name + " has a hook of its own and a " + h.name +
                  ".rez-chained already: REZ will not guess which to keep. Look at them in " + st->hooks_dir +
                  " and remove one.");
  const fs::path dir(st->hooks_dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("could not make the hooks folder: " + ec.message());
  const std::string text = script(endpoint);
  // A managed hook is simply written again, which refreshes its endpoint path and does not chain
  // the script to itself.
  for (const auto& h : st->hooks) {
    const fs::path at = dir / h.name;
    const fs::path chained = dir / (h.name + std::string(kChainedSuffix));
    bool moved = false;
    if (h.state == "foreign") {
      // Asked again because hook_state can call a hook foreign while a chained file exists, and
      // the rename would replace that file.
      if (exists_nofollow(chained))
        return fail(h.name + " has a hook of its own and a " + h.name +
                    ".rez-chained already: REZ will not guess which to keep.");
      fs::rename(at, chained, ec);
      if (ec) return fail("could not keep the " + h.name + " hook that is there: " + ec.message());
      moved = true;
    }
    if (auto w = write_script(at, text); !w) {
      // Without the script in place the owner's hook must go back under its own name, or git would
      // no longer run it.
      if (moved) fs::rename(chained, at, ec);
      return fail("could not write the " + h.name + " hook: " + w.error().message);
    }
  }
  return repo_status(repo);
}

Result<HooksStatus> remove_hooks(const fs::path& repo) {
  std::lock_guard lk(g_install_mu);
  auto st = repo_status(repo);
  if (!st) return st;
  const fs::path dir(st->hooks_dir);
  std::error_code ec;
  // Unlike an install, a removal does not look at reason, so managed scripts can be taken out of a
  // folder that REZ would not write to now.
  for (const auto& h : st->hooks) {
    const fs::path at = dir / h.name;
    const fs::path chained = dir / (h.name + std::string(kChainedSuffix));
    if (h.state == "managed") {
      fs::remove(at, ec);
      if (ec) return fail("could not remove the " + h.name + " hook: " + ec.message());
    }
    // The chained hook returns only where its place is free: after the managed script is gone, or
    // where the hook was already absent. With a foreign or blocked hook both files stay as they
    // are.
    if ((h.state == "managed" || h.state == "absent") && h.chained) {
      fs::rename(chained, at, ec);
      if (ec) return fail("could not put the " + h.name + " hook that was there back: " + ec.message());
    }
  }
  return repo_status(repo);
}

}  // namespace rez::git_hooks

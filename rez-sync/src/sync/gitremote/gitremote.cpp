/*
 * Carries out the work of a git target on three kinds of place, choosing the way by the
 * alternative the address variant holds. Ssh targets get POSIX shell scripts sent through run_ssh,
 * whose output is then parsed; local folders are handled with std::filesystem and git calls; https
 * servers are only asked with git ls-remote. Calls about one repository begin with repo_url, so an
 * unusable project name ends them before a process starts or its name reaches a script. The opened
 * target is the only state, so each call asks the place afresh.
 */
#include "sync/gitremote/gitremote.hpp"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "base/json/record_fwd.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "store/text/names.hpp"
#include "sync/gitremote/ssh.hpp"
#include "sync/records/records.hpp"

namespace rez::sync::gitremote {

namespace fs = std::filesystem;
using git::GitFailureKind;

namespace {

// Script step that needs b set before it. explain_ssh_failure looks for this echoed text, so the
// two must change together. The non-zero exit makes run_ssh take its error path, and 41 keeps it
// apart from 255, which ssh uses for its own failures.
constexpr const char* kNoFolder = "[ -d \"$b\" ] || { echo \"rez: the folder is not on the other computer\" >&2; exit 41; }";

std::string_view strip_slashes_gitremote(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

const SshAddress* ssh_of(const GitRemoteTarget& t) { return std::get_if<SshAddress>(&t.address); }

std::string folder_sh(const GitRemoteTarget& t) { return target_folder_shell(t); }

// The repositories folder of a folder on this machine.
fs::path local_repos(const GitRemoteTarget& t) {
  const fs::path p(std::string(strip_slashes_gitremote(std::get<LocalAddress>(t.address).path)));
  return t.settings.plain ? p : p / "repos";
}

// Splits command output into lines, dropping a carriage return at the end of each. Empty lines are
// kept, but a final newline adds no extra entry.
std::vector<std::string> lines_of(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

// The workspace repository lies beside the project repositories, so it is refused here to keep it
// out of the project listings.
bool repo_name_ok(const std::string& n) { return n != "_workspace" && store::is_valid_slug(n); }

// Turns repository folder names into sorted project ids: "b.git", "a.git", "_workspace.git" and
// "notes" give a and b. The sort has to come first, because std::unique only drops equal
// neighbours.
std::vector<std::string> clean_names(std::vector<std::string> candidates) {
  std::vector<std::string> out;
  for (auto& c : candidates) {
    std::string_view v = text::trim_ascii(c);
    if (!v.ends_with(".git")) continue;
    std::string name(v.substr(0, v.size() - 4));
    if (repo_name_ok(name)) out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// An empty text counts as hex too, since all_of is true for an empty range; the same holds for
// alnum_only.
bool hex_only(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}
bool alnum_only(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

}  // namespace

git::GitCall remote_runner(const git::Pairs& secret) {
  git::GitCall c(fs::temp_directory_path());
  c.timeout = std::chrono::seconds(180);
  c.fsck = true;
  c.with_credential_env(secret);
  return c;
}

// GIT_SSH_COMMAND makes git connect with the options run_ssh uses. The credential pairs are handed
// out for https only, so an ssh or local target never receives them, even when its settings hold
// some.
GitEnv git_env(const GitRemoteTarget& t) {
  GitEnv e;
  if (ssh_of(t)) e.plain.emplace_back("GIT_SSH_COMMAND", ssh_command(t));
  if (std::holds_alternative<HttpsAddress>(t.address)) e.secret = t.settings.credential_env;
  return e;
}

TargetDescription GitTarget::describe() const {
  // These values are positional, so their order must follow the fields of TargetDescription. The
  // fourth flag is false for https and true for the other two kinds.
  return {"git",
          t_.settings.id,
          t_.settings.name,
          t_.settings.address,
          1,
          {false, false, false, !std::holds_alternative<HttpsAddress>(t_.address), false, t_.settings.last}};
}

// The project, the direction and the time limit make no difference: the environment depends on the
// target alone.
TargetResult<GitEnv> GitTarget::git_transport(const std::string&, bool, std::chrono::seconds) { return git_env(t_); }

TargetResult<std::string> GitTarget::ensure_repo(const std::string& project, bool workspace) {
  auto url = repo_url(t_, project, workspace);
  if (!url) return url;
  // The dereference relies on repo_url having refused a bad name just before.
  const std::string name = *repo_name(project, workspace);
  if (ssh_of(t_)) {
    // The target's own folder must already exist, while the folder for the repositories is made
    // when absent. A HEAD file marks a finished repository, so a second call leaves it and its
    // settings alone. symbolic-ref points HEAD at main whatever default branch that computer's git
    // has, and the two receive settings refuse pushes that rewrite history or delete a branch. set
    // -e ends the script with an error at the first step that fails.
    const std::string script = "set -e; b=" + folder_sh(t_) + "; " + kNoFolder + "; d=" + repos_shell(t_) +
                               "; mkdir -p \"$d\"; r=\"$d\"/'" + name +
                               ".git'; if [ ! -f \"$r/HEAD\" ]; then git init -q --bare \"$r\"; git -C \"$r\" "
                               "symbolic-ref HEAD refs/heads/main; git -C \"$r\" config receive.denyNonFastForwards "
                               "true; git -C \"$r\" config receive.denyDeletes true; fi";
    if (auto r = run_ssh(t_, script); !r) return std::unexpected(r.error());
    return url;
  }
  // A repository cannot be made over https, so this only looks for it. A failed lookup passes on
  // its own error, and only a clear "not there" leads to the advice to make one.
  if (std::holds_alternative<HttpsAddress>(t_.address)) {
    auto found = repo_location(project, workspace);
    if (!found) return std::unexpected(found.error());
    if (*found) return url;
    return std::unexpected(SyncError::failed("the repository " + name + ".git does not exist on " + t_.settings.address +
                                                 ": make an empty repository with that name there first",
                                             GitFailureKind::Local));
  }
  const auto& local = std::get<LocalAddress>(t_.address);
  std::error_code ec;
  // Checked before create_directories, which would otherwise make the missing folder too, for
  // example while the drive it belongs on is not mounted.
  if (!fs::is_directory(std::string(strip_slashes_gitremote(local.path)), ec))
    return std::unexpected(SyncError::failed("the folder " + local.path + " is not there", GitFailureKind::Offline));
  const fs::path repos = local_repos(t_);
  fs::create_directories(repos, ec);
  if (ec)
    return std::unexpected(SyncError::failed("could not make " + repos.string() + ": " + ec.message(), GitFailureKind::Local));
  if (fs::exists(repos / (name + ".git") / "HEAD", ec)) return url;
  if (auto r = git::exec_checked(git::GitCall(repos), {"init", "-q", "--bare", "--initial-branch=main", name + ".git"}); !r)
    return std::unexpected(SyncError::from(r.error()));
  // The same two receive settings as in the ssh script, so a local repository also refuses
  // rewritten history and deleted branches.
  for (const char* key : {"receive.denyNonFastForwards", "receive.denyDeletes"})
    if (auto r = git::exec_checked(git::GitCall(repos / (name + ".git")), {"config", key, "true"}); !r)
      return std::unexpected(SyncError::from(r.error()));
  return url;
}

TargetResult<std::optional<std::string>> GitTarget::repo_location(const std::string& project, bool workspace) {
  auto url = repo_url(t_, project, workspace);
  if (!url) return std::unexpected(url.error());
  const std::string name = *repo_name(project, workspace);
  if (ssh_of(t_)) {
    // The script prints an answer in both cases and ends with status 0, so an error from run_ssh
    // means the connection or command failed, not that the repository is absent. Searching for YES
    // instead of comparing the whole output tolerates other text printed by the remote shell.
    auto r = run_ssh(t_, "if test -f " + repos_shell(t_) + "/'" + name + ".git'/HEAD; then echo YES; else echo NO; fi");
    if (!r) return std::unexpected(r.error());
    if (r->find("YES") != std::string::npos) return std::optional<std::string>(*url);
    return std::optional<std::string>();
  }
  if (std::holds_alternative<HttpsAddress>(t_.address)) {
    // The url comes after "--" so that it cannot be read as an option. Without --exit-code,
    // ls-remote ends with 0 even when no ref matches, so an empty repository counts as present.
    auto r = git::exec(remote_runner(git_env(t_).secret), {"ls-remote", "--", *url, "refs/heads/main"});
    if (!r) return std::unexpected(SyncError::from(r.error()));
    if (r->code == 0) return std::optional<std::string>(*url);
    if (text::ascii_lower(r->stderr_text).find("not found") != std::string::npos) return std::optional<std::string>();
    return std::unexpected(SyncError::failed(r->stderr_text, git::classify_failure(r->stderr_text, false)));
  }
  std::error_code ec;
  if (fs::exists(local_repos(t_) / (name + ".git") / "HEAD", ec)) return std::optional<std::string>(*url);
  return std::optional<std::string>();
}

// Gives the commit of main, an empty optional when the repository or its main branch does not
// exist, or an error when the place could not be asked.
TargetResult<std::optional<std::string>> GitTarget::head(const std::string& project, bool workspace) {
  auto url = repo_url(t_, project, workspace);
  if (!url) return std::unexpected(url.error());
  const GitEnv env = git_env(t_);
  git::GitCall call = remote_runner(env.secret);
  for (const auto& [k, v] : env.plain) call.add_env(k, v);
  auto r = git::exec(call, {"ls-remote", "--", *url, "refs/heads/main"});
  if (!r) return std::unexpected(SyncError::from(r.error()));
  if (r->code == 0) {
    std::istringstream in(git::stdout_text(*r));
    std::string token;
    // A line of ls-remote is the commit id, a tab and the ref name, so the first word is the id.
    // No output means main has no commit yet.
    if (in >> token) return std::optional<std::string>(token);
    return std::optional<std::string>();
  }
  const std::string lower = text::ascii_lower(r->stderr_text);
  if (lower.find("does not appear to be a git repository") != std::string::npos) return std::optional<std::string>();
  // These words from git mean that the repository's path is missing. With "ssh:" in the text they
  // can come from ssh itself, so that case goes on to be reported as a failure.
  if (lower.find("no such file or directory") != std::string::npos && lower.find("ssh:") == std::string::npos)
    return std::optional<std::string>();
  // git does not hand on the exit status of ssh, so 255 is passed in its place. That makes
  // explain_ssh_failure treat "permission denied" as a failed sign-in and not as missing folder
  // rights.
  if (lower.find("permission denied") != std::string::npos || lower.find("host key verification failed") != std::string::npos)
    return std::unexpected(explain_ssh_failure(t_, 255, r->stderr_text));
  return std::unexpected(SyncError::failed(r->stderr_text, git::classify_failure(r->stderr_text, false)));
}

TargetResult<std::map<std::string, std::string>> GitTarget::all_heads() {
  if (!ssh_of(t_))
    return std::unexpected(SyncError::unsupported("only a computer reached over ssh answers for all its projects at once"));
  // One connection answers for all repositories. A missing target folder is an error, but a
  // missing repositories folder gives an empty map. The HEAD test also skips the unexpanded
  // "*.git" pattern that the shell leaves when nothing matches. For a repository without commits
  // rev-parse prints nothing, so its line holds the name alone.
  const std::string script = "b=" + folder_sh(t_) + "; " + kNoFolder + "; d=" + repos_shell(t_) +
                             "; [ -d \"$d\" ] || exit 0; for r in \"$d\"/*.git; do [ -f \"$r/HEAD\" ] || continue; "
                             "printf '%s %s\\n' \"$(basename \"$r\" .git)\" \"$(git -C \"$r\" rev-parse -q --verify "
                             "refs/heads/main 2>/dev/null)\"; done; true";
  auto out = run_ssh(t_, script);
  if (!out) return std::unexpected(out.error());
  std::map<std::string, std::string> heads;
  for (const auto& line : lines_of(*out)) {
    std::istringstream in(line);
    std::string name, sha;
    // Drops blank lines, the workspace repository and stray text whose first word is no project
    // id.
    if (!(in >> name) || !repo_name_ok(name)) continue;
    in >> sha;
    heads[name] = sha;  // empty: no commit yet
  }
  return heads;
}

TargetResult<std::vector<std::string>> GitTarget::list_projects() {
  if (std::holds_alternative<HttpsAddress>(t_.address))
    return std::unexpected(
        SyncError::unsupported("a git server cannot list its repositories to REZ: name the project to bring in"));
  if (ssh_of(t_)) {
    // Unlike all_heads, this does not test the target's folder itself, so a missing one gives an
    // empty list. The closing true is needed because the loop ends with a failing status when its
    // last entry has no HEAD file.
    auto out = run_ssh(t_, "d=" + repos_shell(t_) +
                               "; [ -d \"$d\" ] || exit 0; for r in \"$d\"/*.git; do [ -f \"$r/HEAD\" ] && basename \"$r\"; "
                               "done; true");
    if (!out) return std::unexpected(out.error());
    return clean_names(lines_of(*out));
  }
  std::vector<std::string> candidates;
  std::error_code ec;
  // A folder that is missing or cannot be read sets ec, which ends the loop without an exception
  // and leaves the names found so far.
  for (fs::directory_iterator it(local_repos(t_), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    // A separate error code, because ec is part of the loop condition and a failed look at one
    // HEAD would end the listing.
    std::error_code hec;
    if (text::valid_utf8(n) && fs::exists(it->path() / "HEAD", hec)) candidates.push_back(n);
  }
  return clean_names(std::move(candidates));
}

TargetResult<void> GitTarget::announce(const MovedEvent& ev) {
  // Only an ssh target that is not plain gets an event; for the others this succeeds without doing
  // anything.
  if (!ssh_of(t_) || t_.settings.plain) return {};
  // An event that fails these checks is dropped, and the caller still gets success.
  if ((!ev.is_workspace && !store::is_valid_slug(ev.project)) || !hex_only(ev.sha) || !alnum_only(ev.by)) return {};
  records::FileEvent e{"moved", ev.project, ev.is_workspace ? "workspace" : "data", "main", ev.sha, ev.by,
                       time::now_rfc3339_ms()};
  // The event is appended as one JSON line, and only where rez-target.json exists; otherwise the
  // script does nothing and ends with status 0. Passing the JSON as an argument of '%s\n' keeps
  // printf from interpreting percent signs and backslashes in it.
  const std::string script = "b=" + folder_sh(t_) + "; if [ -f \"$b/rez-target.json\" ]; then printf '%s\\n' '" +
                             json::to_json(e) + "' >> \"$b/events.jsonl\"; fi";
  if (auto r = run_ssh(t_, script); !r) return std::unexpected(r.error());
  return {};
}

json::Value GitTarget::check() {
  json::Object o;
  // Moves the object out, so it may be called once per check; each path returns its result at
  // once.
  auto answer = [&](bool reachable, bool can_write, json::Value git, json::Value projects, json::Value hint,
                    json::Value cls) {
    o.push_back("reachable", reachable);
    o.push_back("canWrite", can_write);
    o.push_back("git", std::move(git));
    o.push_back("projects", std::move(projects));
    o.push_back("hint", std::move(hint));
    o.push_back("class", std::move(cls));
    return json::Value(std::move(o));
  };
  const json::Value null(nullptr);
  // Nothing is contacted for https, so the two true values are not measured and the hint tells
  // when the real check happens.
  if (std::holds_alternative<HttpsAddress>(t_.address))
    return answer(true, true, null, null,
                  "An https address is checked on the first sync: the project's repository has to exist on the server "
                  "already, and REZ needs a credential for it.",
                  null);
  if (const auto* l = std::get_if<LocalAddress>(&t_.address)) {
    std::error_code ec;
    const bool there = fs::is_directory(l->path, ec);
    return answer(there, there, null, null, there ? null : json::Value(l->path + " is not a folder on this machine"), null);
  }
  // Prints marker words and ends with status 0 in each of these cases, so an error from run_ssh
  // points to the connection. sed keeps digits and dots only: "git version 2.43.0" becomes "GIT
  // 2.43.0".
  const std::string script =
      "command -v git >/dev/null 2>&1 || { echo NOGIT; exit 0; }; echo GIT $(git --version | sed 's/[^0-9.]//g'); r=" +
      folder_sh(t_) +
      "; if [ -d \"$r\" ]; then if [ -w \"$r\" ]; then echo WRITABLE; else echo READONLY; fi; else echo NOFOLDER; fi";
  auto out = run_ssh(t_, script);
  if (!out) {
    const std::string cls =
        out.error().kind == SyncError::Kind::Failed ? std::string(git::kind_name(out.error().failure)) : "local";
    return answer(false, false, null, null, out.error().message, cls);
  }
  if (out->find("NOGIT") != std::string::npos)
    return answer(true, false, null, null,
                  "ssh works, but git is not installed on the other machine: install it there (for example `sudo dnf "
                  "install git` or `sudo apt install git`).",
                  null);
  json::Value git_version = null;
  // Looks for the line by its prefix, as the remote shell may print other text first. Cutting four
  // characters from "GIT 2.43.0" leaves "2.43.0".
  for (const auto& line : lines_of(*out))
    if (line.starts_with("GIT ")) {
      git_version = std::string(text::trim(line.substr(4)));
      break;
    }
  const bool can_write = out->find("WRITABLE") != std::string::npos;
  if (out->find("NOFOLDER") != std::string::npos)
    return answer(true, can_write, git_version, null,
                  "ssh works, but the folder " + ssh_of(t_)->folder +
                      " is not on the other computer yet. On that computer, add it in REZ first (Settings → Sync → "
                      "Add a place → Folder, with \"Make the folder\" ticked), or make it with mkdir.",
                  null);
  if (!can_write)
    return answer(true, false, git_version, null,
                  "ssh works, but this user cannot write the folder on the other machine: pick a folder in that user's "
                  "home.",
                  null);
  // Stays null when the listing fails, which does not spoil the otherwise good answer; a place
  // without projects gives an empty array instead.
  json::Value projects = null;
  if (auto list = list_projects()) {
    json::Array a;
    for (auto& p : *list) a.push_back(p);
    projects = json::Value(std::move(a));
  }
  return answer(true, true, git_version, std::move(projects), null, null);
}

}  // namespace rez::sync::gitremote

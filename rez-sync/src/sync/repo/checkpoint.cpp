/*
 * Turns a project folder's pending changes into commits by running git, one commit for each
 * writer. checkpoint first checks that the repository may be touched, then takes derived files out
 * of the index, lists the changed paths, groups them by provenance, and stages and commits one
 * group after another. The index is the state these steps share: a commit takes whatever is
 * staged, so a group must be committed before the next one is staged. An index lock met while
 * listing, staging or committing ends the run with the state Locked and keeps the commits already
 * made.
 */
#include "sync/repo/checkpoint.hpp"

#include <algorithm>
#include <map>

#include "base/text/text.hpp"
#include "store/gitfiles/gitfiles.hpp"
#include "sync/repo/upkeep.hpp"

namespace rez::sync::runner {

namespace {

using git::GitCall;
using git::GitError;

// Reads the output of git commands run with -z, where paths come unquoted and end in NUL. Empty
// pieces are dropped and a last piece without NUL is kept, so "a\0b\0" and "a\0b" both give a and
// b.
std::vector<std::string> split_nul(std::string_view out) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\0', start);
    if (end == std::string_view::npos) end = out.size();
    if (end > start) pieces.emplace_back(out.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// The reverse of split_nul, for commands that read paths with -z --stdin. NUL works as the
// terminator because no path can contain one.
std::string nul_list(const std::vector<std::string>& paths) {
  std::string in;
  for (const auto& p : paths) {
    in += p;
    in += '\0';
  }
  return in;
}

// Without this variable git rm would read a name such as "a[1].md" as a pattern. It is set on a
// copy because untrack_derived needs ":(exclude)" to keep its special meaning on the original
// call.
GitCall literal(const GitCall& repo) {
  GitCall c = repo;
  c.add_env("GIT_LITERAL_PATHSPECS", "1");
  return c;
}

// A message without a line feed is returned whole, because find then gives npos.
std::string subject_of(const std::string& message) {
  std::string s = message.substr(0, message.find('\n'));
  if (!s.empty() && s.back() == '\r') s.pop_back();
  return s;
}

// An empty actor and "person" both stand for the identity's person; another actor, such as
// "agent:bob", becomes the author name itself. The email depends on the device alone, so writers
// on one device share it. Nothing here fails, which is why callers use the result without a check.
Result<GitCall, GitError> committer(const GitCall& repo, const SyncIdentity& identity, const std::string& actor) {
  GitCall c = repo;
  const std::string name = (actor.empty() || actor == "person") ? identity.person : actor;
  c.set_identity(author_name(name, identity.device), author_email(identity.device));
  return c;
}

// Commits all that is staged, with the message passed on standard input. Commit hooks and signing
// are switched off, so neither can stop or change a checkpoint. The returned string is empty: the
// caller reads the new id from HEAD.
Result<std::string, GitError> commit_with(const GitCall& call, const std::string& message) {
  auto done = git::exec_checked(call, {"commit", "-q", "--no-verify", "--no-gpg-sign", "-F", "-"}, message);
  if (!done) return std::unexpected(done.error());
  return std::string();
}

// Commits the removal of tracked files under kg/ from the history while they stay on disk. This is
// best effort: a step that fails returns quietly and the checkpoint goes on. Once it has worked,
// later runs find nothing listed and stop after one git call.
void untrack_derived(const GitCall& repo, const SyncIdentity& identity, const StampClock& clock,
                     CheckpointResult& result) {
  auto listed = git::exec_checked(repo, {"ls-files", "-z", "--", "kg", ":(exclude)kg/shares.json"});
  if (!listed) return;
  const auto n = split_nul(listed->stdout_bytes).size();
  if (n == 0) return;
  // Only a history can be reset to.
  if (!git::exec_ok(repo, {"rev-parse", "-q", "--verify", "HEAD"})) return;
  // Unstages what someone staged by hand, which would otherwise end up in this commit. The files
  // themselves do not change, so changed_paths still finds them afterwards.
  if (!git::exec_checked(repo, {"reset", "-q"})) return;
  if (!git::exec_checked(repo, {"rm", "-r", "--cached", "-q", "--ignore-unmatch", "--", "kg", ":(exclude)kg/shares.json"}))
    return;
  const Provenance person = Provenance::person();
  std::string message = commit_message(n, {}, person, identity, clock(), "untrack");
  const std::string subject =
      "sync: " + std::to_string(n) + " derived file" + (n == 1 ? "" : "s") + " (kg/) stay on each machine";
  // Swaps the generated subject for this one and keeps the trailers: for two files, "sync: 2
  // changes" becomes "sync: 2 derived files (kg/) stay on each machine", and all from the first
  // line feed on stays.
  message = subject + message.substr(message.find('\n'));
  auto call = committer(repo, identity, person.actor);
  if (!commit_with(*call, message)) return;
  auto id = git::exec_text(repo, {"rev-parse", "HEAD"});
  if (!id) return;
  result.commits.push_back({*id, person, subject, n});
}

// A value that is blank once cleaned, such as " \x01 ", counts as absent, so commit_message leaves
// its trailer out instead of writing an empty one.
std::optional<std::string> clean_opt(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto c = trailer_value(*v);
  if (c.empty()) return std::nullopt;
  return c;
}

// Whether an object id is the null one: a raw diff gives it for a file
// that differs from what the index records of it (the file was not read).
bool null_id(std::string_view id) { return !id.empty() && id.find_first_not_of('0') == std::string_view::npos; }

// The paths that differ from HEAD and the untracked ones, a nested
// repository as "dir/" (into `skipped`); `staged` when the index already
// holds changes of its own. The tracked ones are judged by what the index
// records of each file, so no file is read: one only touched is listed too,
// and staging it changes nothing. Before the first commit git status says.
Result<void, GitError> changed_paths(const GitCall& repo, std::vector<std::string>& changed,
                                     std::vector<std::string>& skipped, bool& staged) {
  // Git lists an untracked nested repository as one entry ending in a slash, while a file never
  // ends in one.
  auto add = [&](std::string path) {
    if (path.ends_with('/'))
      skipped.push_back(std::move(path));
    else
      changed.push_back(std::move(path));
  };
  // Plain exec, because a non-zero code is expected here: before the first commit HEAD names
  // nothing, and git status below takes over. Only a failure to run git is returned as an error.
  auto tracked = git::exec(repo, {"diff-index", "-z", "--raw", "--no-renames", "--no-abbrev", "HEAD", "--"});
  if (!tracked) return std::unexpected(tracked.error());
  if (tracked->code == 0) {
    const auto fields = split_nul(tracked->stdout_bytes);
    // Fields come in pairs, the description and then its path. This holds because of --no-renames;
    // a rename would bring two paths and shift the pairs that follow.
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
      // ":<mode> <mode> <id in HEAD> <id in the index, or null> <status>"
      const std::string_view line = fields[i];
      std::size_t at = 0;
      std::string_view dst;
      // Walks to the fourth blank-separated token: in ":100644 100644 <id> <id> M" tokens 0 and 1
      // are the modes, 2 is HEAD's id and 3 is the one wanted.
      for (int token = 0; token < 4 && at != std::string_view::npos; ++token) {
        const auto next = line.find(' ', at);
        if (token == 3) dst = line.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
        at = next == std::string_view::npos ? next : next + 1;
      }
      // The index holds its own content for it, not HEAD's.
      if (!null_id(dst) && line.find(" 000000 ") == std::string_view::npos) staged = true;
      add(text::lossy_utf8(fields[i + 1]));
    }
    // diff-index knows only paths in HEAD or the index, so new files need a listing of their own,
    // less the ignored ones.
    auto untracked = git::exec_checked(repo, {"ls-files", "-z", "--others", "--exclude-standard"});
    if (!untracked) return std::unexpected(untracked.error());
    for (const auto& entry : split_nul(untracked->stdout_bytes)) add(text::lossy_utf8(entry));
    return {};
  }
  auto status = git::exec_checked(repo, {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--no-renames"});
  if (!status) return std::unexpected(status.error());
  for (const auto& entry : split_nul(status->stdout_bytes)) {
    // An entry is two status letters, a blank and the path, so one shorter than four characters
    // has no path.
    if (entry.size() < 4) continue;
    // The first letter compares the index with HEAD. A blank, "!" (ignored) and "?" (untracked)
    // mean nothing is staged for the path.
    if (entry[0] != ' ' && entry[0] != '!' && entry[0] != '?') staged = true;
    add(text::lossy_utf8(std::string_view(entry).substr(3)));
  }
  return {};
}

}  // namespace

// Goes by the first path component, with case kept, and looks at a second one only under docs:
// "docs/prd/y" is "prd", "docs/x.md" is "docs" and "Tasks/a" is "other".
std::string change_kind(std::string_view path) {
  const auto slash = path.find('/');
  const std::string_view first = path.substr(0, slash);
  if (first == "tasks") return "tasks";
  if (first == "records") return "records";
  if (first == "docs") {
    std::string_view second;
    if (slash != std::string_view::npos) {
      const auto rest = path.substr(slash + 1);
      second = rest.substr(0, rest.find('/'));
    }
    if (second == "brainstorm") return "brainstorm";
    if (second == "scope") return "scope";
    if (second == "prd") return "prd";
    return "docs";
  }
  if (first == "comments") return "comments";
  if (first == "log") return "log";
  if (first == "conflicts") return "conflicts";
  for (std::string_view f : {"files", "assets", "folders", "canvases", "podcasts", "artifacts"})
    if (first == f) return "files";
  if (first == "handoffs" || first == "attachments") return "links";
  for (std::string_view f : {"rez.json", "state.json", "recipe.json", "checks.json", "project.json", "outline.json",
                             "migrated.json"})
    if (first == f) return "project";
  return "other";
}

// Keeps a value on one line, since a line feed inside it would start a new line among the
// trailers. The limit counts code points, not bytes, and applies before trimming: 119 letters
// followed by " yz" are cut after the blank and come out as 119.
std::string trailer_value(std::string_view t) {
  std::string kept;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < t.size() && chars < 120;) {
    const auto d = text::decode_step(t.substr(i));
    // A step of length zero still moves one byte on, or the loop would never end.
    const std::size_t len = d.len ? d.len : 1;
    const bool control = d.cp < 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F);
    if (!control) {
      kept.append(t.substr(i, len));
      ++chars;
    }
    i += len;
  }
  return std::string(text::trim(kept));
}

// Goes by the text of git's message. The second form also matches lock files other than
// index.lock, but needs both parts: "Unable to create x" alone is no lock.
bool index_locked(const GitError& e) {
  return e.message.find("index.lock") != std::string::npos ||
         (e.message.find("Unable to create") != std::string::npos && e.message.find(".lock") != std::string::npos);
}

// The number in the subject comes from files and the kinds from paths, so a caller may pass a
// count with no paths. The kind argument matters only when it is "adopt". Provenance values are
// written as given, so they must already be cleaned.
std::string commit_message(std::uint64_t files, const std::vector<std::string>& paths, const Provenance& provenance,
                           const SyncIdentity& identity, const std::string& stamp, const std::string& kind) {
  std::map<std::string, std::size_t> counts;
  for (const auto& p : paths) ++counts[change_kind(p)];
  std::vector<std::pair<std::string, std::size_t>> kinds(counts.begin(), counts.end());
  // The map hands the kinds over in alphabetical order and the stable sort keeps that order among
  // equal counts. Two tasks and one each of files, log, prd and records give "tasks, files, log,
  // prd, +1 more".
  std::stable_sort(kinds.begin(), kinds.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string joined;
  for (std::size_t i = 0; i < kinds.size() && i < 4; ++i) {
    if (i) joined += ", ";
    joined += kinds[i].first;
  }
  if (kinds.size() > 4) joined += ", +" + std::to_string(kinds.size() - 4) + " more";
  std::string subject;
  if (kind == "adopt")
    subject = "sync: first commit (" + std::to_string(files) + " files)";
  else if (!joined.empty())
    subject = "sync: " + std::to_string(files) + " change" + (files == 1 ? "" : "s") + " (" + joined + ")";
  else
    subject = "sync: " + std::to_string(files) + " changes";
  // The blank line ends the subject, and the trailers form the last paragraph, which is where git
  // looks for them.
  std::string m = subject + "\n\n";
  m += "REZ-Device: " + identity.device + "\n";
  m += "REZ-Hlc: " + stamp + "\n";
  m += "REZ-Actor: " + provenance.actor + "\n";
  if (provenance.run) m += "REZ-Run: " + *provenance.run + "\n";
  if (provenance.work_order) m += "REZ-Work-Order: " + *provenance.work_order + "\n";
  return m;
}

Result<CheckpointResult, GitError> checkpoint(const GitCall& repo, const SyncIdentity& identity,
                                              const ProvenanceLookup& lookup, const std::string& kind,
                                              const StampClock& clock) {
  CheckpointResult result;
  // Comes before the first git command, so a folder that is no repository or is in the middle of a
  // merge is left without running git at all.
  if (auto st = repo_state::probe(repo.dir)) {
    result.state = *st;
    return result;
  }
  auto sym = git::exec(repo, {"symbolic-ref", "-q", "HEAD"});
  if (!sym) return std::unexpected(sym.error());
  // With -q, symbolic-ref exits non-zero without a message when HEAD is detached.
  if (sym->code != 0) {
    result.state = RepoState{RepoState::Kind::Detached, {}};
    return result;
  }
  const std::string branch(text::trim(git::stdout_text(*sym)));
  // Another branch is checkpointed only while it has no commit yet.
  if (branch != "refs/heads/main" &&
      (!branch.starts_with("refs/heads/") || git::exec_ok(repo, {"rev-parse", "-q", "--verify", "HEAD"}))) {
    result.state =
        RepoState{RepoState::Kind::OtherBranch, branch.starts_with("refs/heads/") ? branch.substr(11) : branch};
    return result;
  }
  (void)repo::write_exclude(repo.dir);  // upkeep: git keeps its own rules meanwhile
  (void)store::layout::ensure_git_files(repo.dir);
  // Must come before the listing, because it resets the index and may move HEAD, and changed_paths
  // compares against both.
  untrack_derived(repo, identity, clock, result);

  std::vector<std::string> changed;
  bool staged = false;
  auto listed = changed_paths(repo, changed, result.skipped, staged);
  if (!listed) {
    if (index_locked(listed.error())) {
      result.state = RepoState{RepoState::Kind::Locked, {}};
      return result;
    }
    return std::unexpected(listed.error());
  }
  std::sort(changed.begin(), changed.end());
  // A path can be listed twice: a file taken out of the index but still on disk is both a removal
  // against HEAD and untracked.
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  if (changed.empty()) {
    // If derived files were just untracked, the run did commit something and so is not reported as
    // Clean.
    if (result.commits.empty()) result.state = RepoState{RepoState::Kind::Clean, {}};
    return result;
  }
  // Unstages changes made by hand, so that they go to their own writer's commit and not to the
  // first group's. If the reset fails, the index is emptied instead; both leave the files on disk
  // alone.
  if (staged && !git::exec_ok(repo, {"reset", "-q"}))
    (void)git::exec(repo, {"rm", "-r", "-q", "--cached", "--ignore-unmatch", "."});

  // false sorts before true, so the person's group comes first and the others follow in the order
  // of their Provenance.
  std::map<std::pair<bool, Provenance>, std::vector<std::string>> groups;
  for (const auto& p : changed) {
    Provenance prov = (lookup ? lookup(p) : std::nullopt).value_or(Provenance::person());
    // Has to be worked out before prov is moved into the key below.
    const bool not_person = prov.actor != "person";
    groups[{not_person, std::move(prov)}].push_back(p);
  }
  const GitCall lit = literal(repo);
  for (const auto& [key, paths] : groups) {
    const Provenance& prov = key.second;
    // The paths themselves, not pathspecs: git looks each one up instead of
    // matching every index entry against every path of the list.
    auto added = git::exec_checked(repo, {"update-index", "--add", "--remove", "-z", "--stdin"}, nul_list(paths));
    if (!added) {
      // Commits of earlier groups stay in the result, and the paths not yet committed are still
      // pending for the next run.
      if (index_locked(added.error())) {
        result.state = RepoState{RepoState::Kind::Locked, {}};
        return result;
      }
      return std::unexpected(added.error());
    }
    auto raw = git::exec_checked(repo, {"diff", "--cached", "--raw", "-z", "--no-renames", "--no-abbrev"});
    if (!raw) return std::unexpected(raw.error());
    // What is staged now is what the commit holds: a listed file whose
    // content had not changed is not among it. Gitlinks stay out.
    std::vector<std::string> kept;
    const auto fields = split_nul(raw->stdout_bytes);
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
      const auto& line = fields[i];
      const std::string path = text::lossy_utf8(fields[i + 1]);
      if (line.starts_with(":160000") || line.find(" 160000") != std::string::npos) {
        (void)git::exec(lit, {"rm", "--cached", "-q", "-f", "--", path});
        result.skipped.push_back(path);
      } else {
        kept.push_back(path);
      }
    }
    // Happens when the files of a group were only touched; git commit would fail with nothing
    // staged.
    if (kept.empty()) continue;
    const std::uint64_t files = kept.size();
    // Only the message gets the cleaned values; the result below carries the provenance unchanged.
    const Provenance clean{trailer_value(prov.actor), clean_opt(prov.run), clean_opt(prov.work_order)};
    const std::string message = commit_message(files, kept, clean, identity, clock(), kind);
    auto call = committer(repo, identity, prov.actor);
    auto committed = commit_with(*call, message);
    if (!committed) {
      if (index_locked(committed.error())) {
        result.state = RepoState{RepoState::Kind::Locked, {}};
        return result;
      }
      return std::unexpected(committed.error());
    }
    auto id = git::exec_text(repo, {"rev-parse", "HEAD"});
    if (!id) return std::unexpected(id.error());
    result.commits.push_back({*id, prov, subject_of(message), files});
  }
  // Paths were listed but none of them led to a commit, which is the same to the caller as a clean
  // folder.
  if (result.commits.empty() && !result.state) result.state = RepoState{RepoState::Kind::Clean, {}};
  return result;
}

// Passes on only the ids. A checkpoint that stepped back is no error here, and its state and
// skipped paths are dropped, so an empty list can mean a clean folder or one that was left alone.
Result<std::vector<std::string>, GitError> commit_changes(const GitCall& repo, const SyncIdentity& identity,
                                                          const ProvenanceLookup& attribution,
                                                          const std::string& label, const StampClock& stamps) {
  auto r = checkpoint(repo, identity, attribution, label, stamps);
  if (!r) return std::unexpected(r.error());
  std::vector<std::string> ids;
  for (const auto& c : r->commits) ids.push_back(c.id);
  return ids;
}

}  // namespace rez::sync::runner

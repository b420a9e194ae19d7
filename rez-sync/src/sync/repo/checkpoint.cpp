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

std::string nul_list(const std::vector<std::string>& paths) {
  std::string in;
  for (const auto& p : paths) {
    in += p;
    in += '\0';
  }
  return in;
}

GitCall literal(const GitCall& repo) {
  GitCall c = repo;
  c.add_env("GIT_LITERAL_PATHSPECS", "1");
  return c;
}

std::string subject_of(const std::string& message) {
  std::string s = message.substr(0, message.find('\n'));
  if (!s.empty() && s.back() == '\r') s.pop_back();
  return s;
}

Result<GitCall, GitError> committer(const GitCall& repo, const SyncIdentity& identity, const std::string& actor) {
  GitCall c = repo;
  const std::string name = (actor.empty() || actor == "person") ? identity.person : actor;
  c.set_identity(author_name(name, identity.device), author_email(identity.device));
  return c;
}

Result<std::string, GitError> commit_with(const GitCall& call, const std::string& message) {
  auto done = git::exec_checked(call, {"commit", "-q", "--no-verify", "--no-gpg-sign", "-F", "-"}, message);
  if (!done) return std::unexpected(done.error());
  return std::string();
}

void untrack_derived(const GitCall& repo, const SyncIdentity& identity, const StampClock& clock,
                     CheckpointResult& result) {
  auto listed = git::exec_checked(repo, {"ls-files", "-z", "--", "kg", ":(exclude)kg/shares.json"});
  if (!listed) return;
  const auto n = split_nul(listed->stdout_bytes).size();
  if (n == 0) return;
  if (!git::exec_checked(repo, {"reset", "-q"})) return;
  if (!git::exec_checked(repo, {"rm", "-r", "--cached", "-q", "--ignore-unmatch", "--", "kg", ":(exclude)kg/shares.json"}))
    return;
  const Provenance person = Provenance::person();
  std::string message = commit_message(n, {}, person, identity, clock(), "untrack");
  const std::string subject =
      "sync: " + std::to_string(n) + " derived file" + (n == 1 ? "" : "s") + " (kg/) stay on each machine";
  message = subject + message.substr(message.find('\n'));
  auto call = committer(repo, identity, person.actor);
  if (!commit_with(*call, message)) return;
  auto id = git::exec_text(repo, {"rev-parse", "HEAD"});
  if (!id) return;
  result.commits.push_back({*id, person, subject, n});
}

std::optional<std::string> clean_opt(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto c = trailer_value(*v);
  if (c.empty()) return std::nullopt;
  return c;
}

}  // namespace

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

std::string trailer_value(std::string_view t) {
  std::string kept;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < t.size() && chars < 120;) {
    const auto d = text::decode_step(t.substr(i));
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

bool index_locked(const GitError& e) {
  return e.message.find("index.lock") != std::string::npos ||
         (e.message.find("Unable to create") != std::string::npos && e.message.find(".lock") != std::string::npos);
}

std::string commit_message(std::uint64_t files, const std::vector<std::string>& paths, const Provenance& provenance,
                           const SyncIdentity& identity, const std::string& stamp, const std::string& kind) {
  std::map<std::string, std::size_t> counts;
  for (const auto& p : paths) ++counts[change_kind(p)];
  std::vector<std::pair<std::string, std::size_t>> kinds(counts.begin(), counts.end());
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
  if (auto st = repo_state::probe(repo.dir)) {
    result.state = *st;
    return result;
  }
  const bool has_head = git::exec_ok(repo, {"rev-parse", "-q", "--verify", "HEAD"});
  auto sym = git::exec(repo, {"symbolic-ref", "-q", "HEAD"});
  if (!sym) return std::unexpected(sym.error());
  if (sym->code != 0) {
    result.state = RepoState{RepoState::Kind::Detached, {}};
    return result;
  }
  const std::string branch(text::trim(git::stdout_text(*sym)));
  if (!(branch == "refs/heads/main" || (!has_head && branch.starts_with("refs/heads/")))) {
    result.state =
        RepoState{RepoState::Kind::OtherBranch, branch.starts_with("refs/heads/") ? branch.substr(11) : branch};
    return result;
  }
  repo::write_exclude(repo.dir);
  (void)store::layout::ensure_git_files(repo.dir);
  if (has_head) untrack_derived(repo, identity, clock, result);

  auto status = git::exec_checked(repo, {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--no-renames"});
  if (!status) {
    if (index_locked(status.error())) {
      result.state = RepoState{RepoState::Kind::Locked, {}};
      return result;
    }
    return std::unexpected(status.error());
  }
  std::vector<std::string> changed;
  bool staged = false;
  for (const auto& entry : split_nul(status->stdout_bytes)) {
    if (entry.size() < 4) continue;
    const std::string path = text::lossy_utf8(std::string_view(entry).substr(3));
    if (entry[0] != ' ' && entry[0] != '!' && entry[0] != '?') staged = true;
    if (path.ends_with('/'))
      result.skipped.push_back(path);
    else
      changed.push_back(path);
  }
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  if (changed.empty()) {
    if (result.commits.empty()) result.state = RepoState{RepoState::Kind::Clean, {}};
    return result;
  }
  if (staged && !git::exec_ok(repo, {"reset", "-q"}))
    (void)git::exec(repo, {"rm", "-r", "-q", "--cached", "--ignore-unmatch", "."});

  std::map<std::pair<bool, Provenance>, std::vector<std::string>> groups;
  for (const auto& p : changed) {
    Provenance prov = (lookup ? lookup(p) : std::nullopt).value_or(Provenance::person());
    const bool not_person = prov.actor != "person";
    groups[{not_person, std::move(prov)}].push_back(p);
  }
  const GitCall lit = literal(repo);
  for (const auto& [key, paths] : groups) {
    const Provenance& prov = key.second;
    auto added = git::exec_checked(lit, {"add", "-A", "--pathspec-from-file=-", "--pathspec-file-nul"}, nul_list(paths));
    if (!added) {
      if (index_locked(added.error())) {
        result.state = RepoState{RepoState::Kind::Locked, {}};
        return result;
      }
      return std::unexpected(added.error());
    }
    auto raw = git::exec_checked(repo, {"diff", "--cached", "--raw", "-z", "--no-renames", "--no-abbrev"});
    if (!raw) return std::unexpected(raw.error());
    std::vector<std::string> gitlinks;
    const auto fields = split_nul(raw->stdout_bytes);
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
      const auto& line = fields[i];
      if (line.starts_with(":160000") || line.find(" 160000") != std::string::npos) {
        const std::string path = text::lossy_utf8(fields[i + 1]);
        (void)git::exec(lit, {"rm", "--cached", "-q", "-f", "--", path});
        result.skipped.push_back(path);
        gitlinks.push_back(path);
      }
    }
    if (git::exec_ok(repo, {"diff", "--cached", "--quiet"})) continue;
    std::vector<std::string> kept;
    for (const auto& p : paths)
      if (std::find(gitlinks.begin(), gitlinks.end(), p) == gitlinks.end()) kept.push_back(p);
    const std::uint64_t files = paths.size() > gitlinks.size() ? paths.size() - gitlinks.size() : 0;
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
  if (result.commits.empty() && !result.state) result.state = RepoState{RepoState::Kind::Clean, {}};
  return result;
}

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

/*
 * Runs git in a given folder, parses the text it prints into the HEAD, branch, tag and remote
 * structures, and carries out branch, tag and detached-checkout requests. Reading goes through
 * output and changes go through action. A result can miss in two ways: the Result holds an error
 * when there is no git answer to use, while ok is false when git answered with a failure and its
 * text says why. Nothing is kept between calls, so each check sees the repository as it is at that
 * moment. For that reason the order matters: the checks on HEAD, names and existing refs come
 * before the command that changes something.
 */
#include "repo/git/refs.hpp"

#include <charconv>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "repo/git/ops.hpp"

namespace rez::git {

namespace fs = std::filesystem;

// The record is a function-local static: it is built on the first call, with initialisation that
// is safe across threads, and the returned reference stays valid afterwards. The strings are the
// JSON keys and are separate from the member names (short_hash is "short"), so renaming a member
// leaves the JSON unchanged while editing a string changes it. The other json_record functions
// follow the same pattern.
const json::Record<HeadState>& HeadState::json_record() {
  static const auto r = json::record<HeadState>(
      "HeadState", json::field("detached", &HeadState::detached), json::field("branch", &HeadState::branch),
      json::field("hash", &HeadState::hash), json::field("short", &HeadState::short_hash),
      json::field("subject", &HeadState::subject), json::field("tags", &HeadState::tags),
      json::field("previousBranch", &HeadState::previous_branch), json::field("unsaved", &HeadState::unsaved));
  return r;
}

const json::Record<TrackCounts>& TrackCounts::json_record() {
  static const auto r = json::record<TrackCounts>("TrackCounts", json::field("ahead", &TrackCounts::ahead),
                                                  json::field("behind", &TrackCounts::behind));
  return r;
}

const json::Record<BranchEntry>& BranchEntry::json_record() {
  static const auto r = json::record<BranchEntry>(
      "BranchEntry", json::field("name", &BranchEntry::name), json::field("remote", &BranchEntry::remote),
      json::field("current", &BranchEntry::current), json::field("upstream", &BranchEntry::upstream),
      json::field("track", &BranchEntry::track), json::field("short", &BranchEntry::short_hash),
      json::field("subject", &BranchEntry::subject), json::field("whenRel", &BranchEntry::when_rel));
  return r;
}

const json::Record<TagEntry>& TagEntry::json_record() {
  static const auto r = json::record<TagEntry>(
      "TagEntry", json::field("name", &TagEntry::name), json::field("annotated", &TagEntry::annotated),
      json::field("commit", &TagEntry::commit), json::field("short", &TagEntry::short_hash),
      json::field("subject", &TagEntry::subject), json::field("tagger", &TagEntry::tagger),
      json::field("whenRel", &TagEntry::when_rel));
  return r;
}

const json::Record<TagList>& TagList::json_record() {
  static const auto r = json::record<TagList>("TagList", json::field("head", &TagList::head),
                                              json::field("tags", &TagList::tags),
                                              json::field("truncated", &TagList::truncated));
  return r;
}

namespace {

// Blank lines are dropped and a trailing '\r' is cut, so "a\r\n\nb" gives "a" and "b". A last line
// without a newline still counts. Callers may take the size of the result as the number of entries
// git printed.
std::vector<std::string> lines_of(std::string_view t) {
  std::vector<std::string> out;
  while (!t.empty()) {
    auto nl = t.find('\n');
    std::string_view line = t.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    t.remove_prefix(nl + 1);
  }
  return out;
}

// Splits at byte 0x1f, which the git formats here write between fields because it is unlikely in
// names and subjects. Empty fields are kept, so positions stay aligned. The result is padded to at
// least n entries, which lets callers index up to n - 1 without checking, even for an empty line.
std::vector<std::string> unit_fields(std::string_view line, std::size_t n) {
  std::vector<std::string> out;
  while (true) {
    auto at = line.find('\x1f');
    out.emplace_back(line.substr(0, at));
    if (at == std::string_view::npos) break;
    line.remove_prefix(at + 1);
  }
  out.resize(std::max(out.size(), n));
  return out;
}

// The whole text has to be a number: "12" gives 12, while "", "12x" and a value too large for 32
// bits give 0.
std::uint32_t u32(std::string_view s) {
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && p == s.data() + s.size() ? n : 0;
}

// An object id is 40 hex digits in a SHA-1 repository and 64 in a SHA-256 one; an abbreviated id
// does not pass.
bool is_full_id(std::string_view s) {
  return (s.size() == 40 || s.size() == 64) && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

OpError refused_text(std::string s) { return OpError::refused(std::move(s)); }

Result<GitText> action(const fs::path& folder, const std::vector<std::string>& args) {
  return output_with(folder, args, kActionLimit);
}

}  // namespace

std::optional<std::uint32_t> unsaved_count(const fs::path& folder, std::string* why) {
  // Lists commits reachable from HEAD but from no branch, remote-tracking ref or tag, one id per
  // line, so the line count is the answer. The -n 100 stops the listing early, so a result of 100
  // means at least 100.
  auto r = output(folder, {"rev-list", "-n", "100", "HEAD", "--not", "--branches", "--remotes", "--tags"});
  if (!r || !r->ok) {
    // The reason is either git's own text or the error of the run. An empty optional means the
    // count is unknown, which callers must keep apart from a count of 0; on success why is left
    // untouched.
    if (why) *why = r ? trimmed(r->text) : r.error().message;
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(lines_of(r->text).size());
}

Result<HeadState> head_state(const fs::path& folder) {
  HeadState h;
  auto sym = output(folder, {"symbolic-ref", "-q", "HEAD"});
  if (!sym) return std::unexpected(std::move(sym.error()));
  // With -q, symbolic-ref fails quietly when HEAD holds a commit id instead of naming a branch.
  h.detached = !sym->ok;
  if (!h.detached) {
    auto b = output(folder, {"branch", "--show-current"});
    if (!b) return std::unexpected(std::move(b.error()));
    if (b->ok && !text::trim(b->text).empty()) h.branch = trimmed(b->text);
  }
  // The middle field is a literal dash that is not read, so the subject is f[2]. On a branch with
  // no commit yet this command fails: branch is set, and hash, short_hash and subject stay empty
  // instead of the whole call failing.
  auto head = output(folder, {"log", "-1", "--no-color", "--format=%H%x1f-%x1f%s", "HEAD"});
  if (!head) return std::unexpected(std::move(head.error()));
  if (head->ok) {
    auto f = unit_fields(text::trim(head->text), 3);
    if (!f[0].empty()) {
      h.hash = f[0];
      // This is a plain cut to seven characters, not git's own abbreviation, so it can be shorter
      // than the short hash that branches() reports for the same commit.
      h.short_hash = f[0].substr(0, 7);
      h.subject = f[2];
    }
  }
  // A failure here only leaves the tag list empty; it does not fail the call.
  if (auto t = output(folder, {"tag", "--points-at", "HEAD"}); t && t->ok) h.tags = lines_of(t->text);
  if (h.detached) {
    // The reflog is read newest first to find the branch HEAD was on before it was detached.
    // Reading stops after 200 entries, so an older move is not found.
    auto reflog = output(folder, {"reflog", "show", "--format=%gs", "-n", "200", "HEAD"});
    auto locals = output(folder, {"for-each-ref", "--format=%(refname:strip=2)", "refs/heads/"});
    if (reflog && reflog->ok && locals && locals->ok) {
      const auto names = lines_of(locals->text);
      for (const auto& line : lines_of(reflog->text)) {
        constexpr std::string_view kFrom = "checkout: moving from ";
        if (!line.starts_with(kFrom)) continue;
        std::string_view rest = std::string_view(line).substr(kFrom.size());
        // From "checkout: moving from main to 1a2b3c4" this takes "main", the text before the
        // first " to ".
        std::string from = trimmed(rest.substr(0, rest.find(" to ")));
        // The source must be a local branch that still exists. A move from one detached commit to
        // another records a commit id as its source, and a branch may have been deleted since;
        // both are passed over and the search goes on to older entries.
        if (from.empty() || from.front() == '-' || std::find(names.begin(), names.end(), from) == names.end()) continue;
        h.previous_branch = from;
        break;
      }
    }
    // An unknown count is reported as 0 here. check_leaving_head makes its own call and treats
    // unknown as a refusal, so this field does not decide whether HEAD may be left.
    h.unsaved = unsaved_count(folder).value_or(0);
  }
  return h;
}

OpResult<void> check_leaving_head(const fs::path& folder, const std::optional<std::string>& target) {
  auto sym = output(folder, {"symbolic-ref", "-q", "HEAD"});
  // When HEAD is on a branch, that branch keeps its commits reachable, so leaving it loses
  // nothing.
  if (sym && sym->ok) return {};
  auto head = output(folder, {"rev-parse", "-q", "--verify", "HEAD"});
  const std::string at = head && head->ok ? trimmed(head->text) : std::string();
  // Staying on the same commit leaves nothing behind. The comparison is on text, so target has to
  // be a full id as rev-parse prints it, not a ref name or short hash; resolve_commit returns that
  // form.
  if (target && !at.empty() && *target == at) return {};
  std::string why;
  auto n = unsaved_count(folder, &why);
  if (!n) return std::unexpected(refused_text("Could not tell whether HEAD holds commits no branch has, so it is not left: " + why));
  if (*n == 0) return {};
  // 100 is the cap used by unsaved_count, so at that value the exact number is not known and the
  // text says "100 or more".
  const std::string count = *n >= 100 ? "100 or more commits" : *n == 1 ? "1 commit" : std::to_string(*n) + " commits";
  return std::unexpected(OpError::conflict("HEAD is detached and holds " + count + " that no branch has (the latest is " +
                                           (at.empty() ? std::string("here") : at.substr(0, 7)) +
                                           "). Switching away would leave " + (*n == 1 ? "it" : "them") +
                                           " behind. Make a branch from here first (New branch from here), then switch."));
}

bool ref_exists(const fs::path& folder, const std::string& ref) {
  // With --verify, show-ref wants the full name: "refs/heads/main" can match where "main" alone
  // would not. A run that fails also reads as false.
  auto r = output(folder, {"show-ref", "--verify", "--quiet", ref});
  return r && r->ok;
}

Result<std::vector<std::string>> remote_names(const fs::path& folder) {
  auto r = output(folder, {"remote"});
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->ok) return fail(trimmed(r->text));
  return lines_of(r->text);
}

Result<std::vector<RemoteUrl>> remotes_with_urls(const fs::path& folder) {
  // Each output line is the key, a space and the value, such as "remote.origin.url" followed by
  // the address. A remote with several url entries yields one element for each.
  auto r = output(folder, {"config", "--get-regexp", "^remote\\..*\\.url$"});
  if (!r) return std::unexpected(std::move(r.error()));
  std::vector<RemoteUrl> out;
  if (!r->ok) return out;  // git config --get-regexp fails when nothing matches
  for (const auto& line : lines_of(r->text)) {
    const std::string_view l = text::trim(line);
    const std::size_t sp = l.find(' ');
    if (sp == std::string_view::npos) continue;
    const std::string_view key = l.substr(0, sp);
    // The 11 is "remote." (7) plus ".url" (4), so a key must be longer than that to contain a
    // name. For "remote.origin.url", 17 characters long, the name is the 6 characters from
    // position 7. Dots inside a remote's name survive because only the two ends are cut.
    if (!key.starts_with("remote.") || !key.ends_with(".url") || key.size() <= 11) continue;
    out.push_back({std::string(key.substr(7, key.size() - 11)), std::string(text::trim(l.substr(sp + 1)))});
  }
  return out;
}

// Tries the text as a full ref, then as a tag or local branch, then as a remote-tracking branch,
// and last as a revision expression. A name that is both tag and branch is an error that asks for
// the full ref, so git's own precedence never picks one silently.
Result<std::string> resolve_commit(const fs::path& folder, std::string_view given) {
  auto rev = check_value(given);
  if (!rev) return rev;
  if (rev->size() >= 201) return fail("that revision is too long");
  std::string chosen;
  // A full ref that does not exist leaves chosen empty, and the text goes on through the lookups
  // below.
  if (rev->starts_with("refs/tags/") || rev->starts_with("refs/heads/") || rev->starts_with("refs/remotes/")) {
    if (ref_exists(folder, *rev)) chosen = *rev;
  }
  if (chosen.empty()) {
    const bool tag = ref_exists(folder, "refs/tags/" + *rev), branch = ref_exists(folder, "refs/heads/" + *rev);
    if (tag && branch)
      return fail("'" + *rev + "' is both a tag and a branch here. Say which: refs/tags/" + *rev + " or refs/heads/" + *rev + ".");
    if (tag) chosen = "refs/tags/" + *rev;
    else if (branch) chosen = "refs/heads/" + *rev;
    else if (ref_exists(folder, "refs/remotes/" + *rev)) chosen = "refs/remotes/" + *rev;
  }
  if (chosen.empty()) {
    // These characters cover hashes and steps such as HEAD~2 or main^. Others, such as '@', '{'
    // and ':', are turned down, so reflog and path expressions do not reach rev-parse.
    const bool plain = std::all_of(rev->begin(), rev->end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::string_view("^_~-./").find(c) != std::string_view::npos;
    });
    if (!plain)
      return fail("'" + *rev + "' is not a tag, a branch or a commit in this repository (a commit hash, or HEAD~2 style steps back, are looked up too).");
    chosen = *rev;
  }
  // The ^{commit} suffix makes git follow an annotated tag to its commit and fail for a tree or
  // blob, so a successful answer is a commit id and not a tag object's id.
  auto r = output(folder, {"rev-parse", "-q", "--verify", chosen + "^{commit}"});
  if (!r) return std::unexpected(std::move(r.error()));
  const std::string id = trimmed(r->text);
  if (!r->ok || !is_full_id(id)) return fail("'" + *rev + "' is not a tag, a branch or a commit in this repository.");
  return id;
}

Result<std::vector<BranchEntry>> branches(const fs::path& folder) {
  // The fields are joined by %1f and read below by position, f[0] to f[6]; a change to the format
  // must change the indexes and the 7 with it.
  auto r = output(folder, {"for-each-ref",
                           "--format=%(refname)%1f%(HEAD)%1f%(upstream:short)%1f%(upstream:track)%1f%(objectname:short)%1f%(subject)%1f%(committerdate:relative)",
                           "refs/heads/", "refs/remotes/"});
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->ok) return fail(trimmed(r->text));
  std::vector<BranchEntry> out;
  for (const auto& line : lines_of(r->text)) {
    auto f = unit_fields(line, 7);
    BranchEntry b;
    if (f[0].starts_with("refs/heads/")) {
      // 11 is the length of "refs/heads/" and 13 below is that of "refs/remotes/".
      b.name = f[0].substr(11);
    } else if (f[0].starts_with("refs/remotes/")) {
      b.name = f[0].substr(13);
      b.remote = true;
      // A remote's HEAD, such as origin/HEAD, is an alias for its default branch, which has an
      // entry of its own.
      if (b.name.ends_with("/HEAD")) continue;
    } else {
      continue;
    }
    b.current = f[1] == "*";
    if (!f[2].empty()) b.upstream = f[2];
    // "[ahead 2, behind 1]" loses its brackets and is split at the comma into ahead 2 and behind
    // 1. "[ahead 3]" leaves behind at 0. The text is empty without an upstream or when both sides
    // are level, and then track stays unset. "[gone]", for an upstream that no longer exists,
    // matches neither word and gives a track with both counts at 0.
    if (!f[3].empty()) {
      TrackCounts t;
      std::string_view inner = text::trim(f[3]);
      if (inner.starts_with("[")) inner.remove_prefix(1);
      if (inner.ends_with("]")) inner.remove_suffix(1);
      while (!inner.empty()) {
        auto comma = inner.find(',');
        std::string_view part = text::trim(inner.substr(0, comma));
        if (part.starts_with("ahead ")) t.ahead = u32(part.substr(6));
        if (part.starts_with("behind ")) t.behind = u32(part.substr(7));
        if (comma == std::string_view::npos) break;
        inner.remove_prefix(comma + 1);
      }
      b.track = t;
    }
    b.short_hash = f[4];
    b.subject = f[5];
    b.when_rel = f[6];
    out.push_back(std::move(b));
  }
  return out;
}

// Returns the refusal sentence, or nothing when the name passes. "+main" and "origin/+main" are
// refused; a '+' after a later slash, as in "a/b/+c", is not.
std::optional<std::string> plus_branch_name(std::string_view given) {
  std::string_view n = text::trim(given);
  const auto slash = n.find('/');
  if (n.starts_with("+") || (slash != std::string_view::npos && n.substr(slash + 1).starts_with("+")))
    return "A branch name that starts with '+' is read by git as a force when it is pushed, so this view does not make or switch to one.";
  return std::nullopt;
}

// Works on the wording of git's message, ignoring case, so it depends on git answering in English.
bool would_overwrite_local_changes(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  return lower.find("would be overwritten") != std::string::npos || lower.find("please commit or stash") != std::string::npos;
}

OpError switch_failure(std::string text) {
  return would_overwrite_local_changes(text) ? OpError::conflict(std::move(text)) : OpError::refused(std::move(text));
}

// The value of from matters only for "create" and force only for "delete". The action word is
// checked first, so past that point the final part of the function can assume "checkout".
OpResult<void> branch_action(const fs::path& folder, std::string_view action_name, std::string_view given,
                             const std::optional<std::string>& from, bool force) {
  if (action_name != "create" && action_name != "checkout" && action_name != "delete")
    return std::unexpected(refused_text("unknown branch action '" + std::string(action_name) + "'"));
  auto name = check_value(given);
  if (!name) return std::unexpected(refused_text(name.error().message));
  // Turns a finished command into the result. Only with switching set can git's refusal become a
  // conflict about local changes; otherwise it is a plain refusal.
  const auto ran = [](const Result<GitText>& r, bool switching) -> OpResult<void> {
    if (!r) return std::unexpected(OpError::refused(r.error().message));
    if (!r->ok) return std::unexpected(switching ? switch_failure(trimmed(r->text)) : OpError::refused(trimmed(r->text)));
    return {};
  };
  if (action_name == "delete") {
    auto cur = output(folder, {"branch", "--show-current"});
    if (cur && cur->ok && trimmed(cur->text) == *name)
      return std::unexpected(refused_text("'" + *name + "' is the current branch \u2014 switch to another branch before deleting it"));
    // -D deletes a branch even when its commits are not merged, while -d lets git refuse. After
    // --end-of-options git takes the name as a name even if it begins with '-'.
    return ran(action(folder, {"branch", force ? "-D" : "-d", "--end-of-options", *name}), false);
  }
  // No target commit is passed, so a detached HEAD may be left only when it holds no unsaved
  // commits.
  if (action_name == "checkout")
    if (auto leave = check_leaving_head(folder, std::nullopt); !leave) return leave;
  auto remotes = remote_names(folder);
  if (!remotes) return std::unexpected(refused_text(remotes.error().message));
  const auto is_remote = [&](std::string_view r) { return std::find(remotes->begin(), remotes->end(), r) != remotes->end(); };
  if (action_name == "create") {
    std::vector<std::string> args{"switch", "-c", *name};
    if (from) {
      auto f = check_value(*from);
      if (!f) return std::unexpected(refused_text(f.error().message));
      const auto slash = f->find('/');
      // With a remote called origin, a start point "origin/main" gets --track so the new branch
      // follows it; "feature/x" does not unless feature is a remote.
      if (slash != std::string::npos && is_remote(std::string_view(*f).substr(0, slash))) args.push_back("--track");
      args.push_back(*f);
    }
    return ran(action(folder, args), false);
  }
  // Each slash is tried in turn because a remote's name may itself contain one. For
  // "origin/feature/x" the first prefix, "origin", is a remote and the local name is "feature/x".
  // The shortest prefix that is a remote wins.
  for (std::size_t slash = name->find('/'); slash != std::string::npos; slash = name->find('/', slash + 1)) {
    if (!is_remote(std::string_view(*name).substr(0, slash))) continue;
    auto rest = check_value(std::string_view(*name).substr(slash + 1));
    if (!rest) return std::unexpected(refused_text(rest.error().message));
    // An existing local branch is switched to as it is, since switch -c would fail on a name
    // already taken.
    if (ref_exists(folder, "refs/heads/" + *rest)) return ran(action(folder, {"switch", *rest}), true);
    return ran(action(folder, {"switch", "-c", *rest, "--track", *name}), true);
  }
  // No prefix was a remote, so a name such as "feature/x" goes to git unchanged.
  return ran(action(folder, {"switch", *name}), true);
}

// Follows the tag, through nested tags if need be, to a commit. The result is empty when the tag
// is missing or ends at a tree or blob.
std::optional<std::string> tag_target(const fs::path& folder, const std::string& name) {
  auto r = output(folder, {"rev-parse", "-q", "--verify", "refs/tags/" + name + "^{commit}"});
  if (!r || !r->ok) return std::nullopt;
  std::string id = trimmed(r->text);
  if (id.size() != 40 && id.size() != 64) return std::nullopt;
  return id;
}

Result<TagList> tags(const fs::path& folder) {
  // The last --sort is the primary key: newest first, with equal dates ordered by name descending.
  // One more than the 500 kept is requested, so a 501st line proves the list was cut.
  auto r = output(folder, {"for-each-ref", "--sort=-refname", "--sort=-creatordate", "--count=501",
                           "--format=%(refname)%1f%(objecttype)%1f%(objectname)%1f%(*objecttype)%1f%(*objectname)%1f%(contents:subject)%1f%(taggername)%1f%(creatordate:relative)",
                           "refs/tags/"});
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->ok) return fail(trimmed(r->text));
  TagList list;
  for (const auto& line : lines_of(r->text)) {
    if (list.tags.size() == 500) {
      list.truncated = true;
      break;
    }
    auto f = unit_fields(line, 8);
    TagEntry t;
    t.name = f[0].starts_with("refs/tags/") ? f[0].substr(10) : f[0];
    t.annotated = f[1] == "tag";
    // The fields with a star describe the object an annotated tag points at; a lightweight tag has
    // no tag object, so its own type and id are used. If the pointed-at object is itself reported
    // as a tag, tag_target asks git for the final commit. Tags on a tree or blob keep commit unset
    // and an empty short hash.
    const std::string& type = t.annotated ? f[3] : f[1];
    const std::string& id = t.annotated ? f[4] : f[2];
    if (type == "commit" && !id.empty()) t.commit = id;
    else if (type == "tag") t.commit = tag_target(folder, t.name);
    t.short_hash = t.commit ? t.commit->substr(0, 7) : std::string();
    t.subject = f[5];
    if (t.annotated && !f[6].empty()) t.tagger = f[6];
    t.when_rel = f[7];
    list.tags.push_back(std::move(t));
  }
  auto head = head_state(folder);
  if (!head) return std::unexpected(std::move(head.error()));
  list.head = std::move(*head);
  return list;
}

std::vector<std::string> tag_create_args(const std::string& name, const std::string& commit, const std::string& message) {
  // --no-sign overrides a configuration that signs every tag, which would turn this lightweight
  // tag into a tag object needing a message.
  if (message.empty()) return {"tag", "--no-sign", "--end-of-options", name, commit};
  // The whitespace cleanup keeps message lines that start with '#'; git's default for tags would
  // strip them as comments.
  return {"tag", "-a", "--cleanup=whitespace", "-m", message, "--end-of-options", name, commit};
}

// "create" returns from its own block. "inspect" and "delete" share the rest, which collects the
// answer first, because a deleted ref can no longer be asked what it pointed at.
OpResult<json::Value> tag_action(const fs::path& folder, std::string_view action_name, std::string_view given,
                                 const std::optional<std::string>& rev, const std::optional<std::string>& message) {
  if (action_name != "create" && action_name != "inspect" && action_name != "delete")
    return std::unexpected(refused_text("unknown tag action '" + std::string(action_name) + "'"));
  auto checked = check_value(given);
  if (!checked) return std::unexpected(refused_text(checked.error().message));
  const std::string& name = *checked;
  if (action_name == "create") {
    if (name.size() >= 201) return std::unexpected(refused_text("that tag name is too long"));
    const std::string decoded = text::lossy_utf8(name);
    bool spaced = false;
    // The unsigned type matters: in a non-ASCII name a byte such as 0xC3 is 195 here, but could be
    // -61 as a plain char, pass c < 32 and have the name refused. The next line adds the
    // non-breaking space, the bytes C2 A0 in UTF-8.
    for (unsigned char c : name) spaced = spaced || c < 32 || c == 127 || c == ' ';
    spaced = spaced || text::trim(decoded).size() != decoded.size() || decoded.find("\xC2\xA0") != std::string::npos;
    if (spaced)
      return std::unexpected(refused_text("'" + name + "' cannot be a tag name: it has a space or a control character. Use - or _ instead."));
    auto fmt = output(folder, {"check-ref-format", "refs/tags/" + name});
    if (!fmt || !fmt->ok)
      return std::unexpected(refused_text("'" + name + "' is not a name git accepts for a tag. Letters, digits and . - _ / are safe."));
    // The message is trimmed before it is tested, so one made only of whitespace gives a
    // lightweight tag.
    const std::string msg = message ? trimmed(*message) : std::string();
    if (msg.size() > 10000) return std::unexpected(refused_text("that tag message is too long"));
    if (ref_exists(folder, "refs/tags/" + name))
      return std::unexpected(OpError::conflict("A tag called '" + name + "' already exists. Tags are not moved: pick another name, or delete that tag first."));
    // resolve_commit refuses a short name that is both a tag and a branch, so such a pair would
    // make the plain name unusable there as well.
    if (ref_exists(folder, "refs/heads/" + name))
      return std::unexpected(OpError::conflict("A branch called '" + name + "' already exists, and a tag of the same name would leave git (and this window) guessing which one a '" + name + "' means. Pick another name."));
    // A missing or blank rev means HEAD. Because the result is a commit id, tagging an existing
    // annotated tag points the new one at the commit and does not nest tags.
    auto commit = resolve_commit(folder, rev && !text::trim(*rev).empty() ? std::string_view(*rev) : std::string_view("HEAD"));
    if (!commit) return std::unexpected(refused_text(commit.error().message));
    // Only an annotated tag records a tagger, so the identity arguments are added just for that
    // case. They have to come before the "tag" subcommand.
    std::vector<std::string> args = msg.empty() ? std::vector<std::string>{} : fallback_identity(folder);
    for (auto& a : tag_create_args(name, *commit, msg)) args.push_back(std::move(a));
    auto r = action(folder, args);
    if (!r) return std::unexpected(refused_text(r.error().message));
    if (!r->ok) return std::unexpected(refused_text(trimmed(r->text)));
    json::Object o;
    o.push_back("ok", true);
    o.push_back("name", name);
    o.push_back("annotated", !msg.empty());
    o.push_back("commit", *commit);
    return json::Value(std::move(o));
  }
  if (!ref_exists(folder, "refs/tags/" + name)) return std::unexpected(refused_text("There is no tag called '" + name + "' here."));
  json::Object o;
  o.push_back("name", name);
  auto type = output(folder, {"cat-file", "-t", "refs/tags/" + name});
  o.push_back("annotated", type && type->ok && trimmed(type->text) == "tag");
  const auto commit = tag_target(folder, name);
  o.push_back("commit", commit ? json::Value(*commit) : json::Value());
  o.push_back("short", commit ? json::Value(commit->substr(0, 7)) : json::Value());
  // This is the id the ref itself holds: for an annotated tag the tag object, not the commit
  // reported above; for a lightweight tag on a commit the two are equal.
  auto was = output(folder, {"rev-parse", "--verify", "-q", "refs/tags/" + name});
  o.push_back("was", was && was->ok ? json::Value(trimmed(was->text)) : json::Value());
  bool only = false;
  if (commit) {
    auto reach = output(folder, {"rev-list", "-n", "1", *commit, "--not", "--branches", "--remotes",
                                 "--exclude=refs/tags/" + name, "--tags"});
    only = !(reach && reach->ok && text::trim(reach->text).empty());
  }
  o.push_back("onlyName", only);
  if (action_name == "delete") {
    auto r = action(folder, {"tag", "-d", "--end-of-options", name});
    if (!r) return std::unexpected(refused_text(r.error().message));
    if (!r->ok) return std::unexpected(refused_text(trimmed(r->text)));
  }
  o.push_back("ok", true);
  return json::Value(std::move(o));
}

// The revision is resolved once and the same id is used for the check and the switch, so a branch
// or tag that moves in between cannot change the destination.
OpResult<json::Value> checkout_detached(const fs::path& folder, std::string_view rev) {
  auto commit = resolve_commit(folder, rev);
  if (!commit) return std::unexpected(refused_text(commit.error().message));
  if (auto leave = check_leaving_head(folder, *commit); !leave) return std::unexpected(leave.error());
  auto before = head_state(folder);
  if (!before) return std::unexpected(refused_text(before.error().message));
  auto r = action(folder, {"switch", "--detach", *commit});
  if (!r) return std::unexpected(refused_text(r.error().message));
  if (!r->ok) return std::unexpected(switch_failure(trimmed(r->text)));
  // HEAD is read again so the answer reflects where git actually ended up, and the reflog search
  // can see the move just made. "from" comes from the earlier reading and is null if HEAD was
  // already detached; "previousBranch" may still name a branch from an older move.
  auto after = head_state(folder);
  if (!after) return std::unexpected(refused_text(after.error().message));
  json::Object o;
  o.push_back("ok", true);
  o.push_back("detached", true);
  o.push_back("commit", after->hash ? json::Value(*after->hash) : json::Value());
  o.push_back("short", after->short_hash ? json::Value(*after->short_hash) : json::Value());
  o.push_back("subject", after->subject ? json::Value(*after->subject) : json::Value());
  json::Array tags;
  for (const auto& t : after->tags) tags.push_back(json::Value(t));
  o.push_back("tags", json::Value(std::move(tags)));
  o.push_back("from", before->branch ? json::Value(*before->branch) : json::Value());
  o.push_back("previousBranch", after->previous_branch ? json::Value(*after->previous_branch) : json::Value());
  return json::Value(std::move(o));
}

}  // namespace rez::git

// What a ref move brought, and the payloads of the git-ref trigger's runs.
#include "automations/refs/details.hpp"

#include <charconv>
#include <unordered_set>

#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "repo/git/run.hpp"

namespace rez::refs {

namespace {

// Asks git what one ref move brought and shapes the answer as JSON run payloads. `move_details`
// first settles how the old and new tips relate and builds one revision range from that; the
// commit count, the log and, except after a fast-forward, the file list all use this range.
// `push_payload` turns the resulting details into JSON, taking totals from the uncut lists, and
// ends in `fit_payload`, which shrinks the lists. `tag_payload` stands apart and queries git
// itself.
std::vector<std::string> words_of(std::string_view s) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < s.size()) {
    const auto start = s.find_first_not_of(" \t\r\n", at);
    if (start == std::string_view::npos) break;
    const auto end = s.find_first_of(" \t\r\n", start);
    out.emplace_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    at = end == std::string_view::npos ? s.size() : end;
  }
  return out;
}

// The range goes last because its `--not` turns every revision after it into an exclusion.
std::vector<std::string> with_range(std::vector<std::string> args, const std::vector<std::string>& range) {
  args.insert(args.end(), range.begin(), range.end());
  return args;
}

// The first ref of `now` (name order) at `sha`, other than `self` and not a
// tag, whose name passes `keep`.
template <class Keep>
std::optional<std::string> ref_at(const Snapshot& now, const std::string& sha, const std::string& self, Keep keep) {
  // In name order refs/heads/ comes before refs/remotes/, so a local branch wins over a
  // remote-tracking one at the same commit.
  for (const auto& [ref, at] : now) {
    if (at != sha || ref == self) continue;
    auto key = parse_ref(ref);
    if (!key || key->kind == RefKind::Tag || !keep(*key)) continue;
    return ref;
  }
  return std::nullopt;
}

}  // namespace

MoveDetails move_details(const std::filesystem::path& repo, const RefMove& move, const Snapshot& now) {
  MoveDetails d;
  d.created = !move.before;
  // A remote branch is compared only with the branches of its own remote, so commits that a local
  // branch already holds still count as new there.
  const std::string glob =
      move.kind == RefKind::RemoteBranch && move.remote ? "refs/remotes/" + *move.remote + "/*" : std::string("refs/*");
  // Commits reachable from the new tip and from no other ref in the glob. `--exclude` must stand
  // before `--glob`, since git applies it to the next glob only; without it the moved ref, already
  // at the new tip, would hide all its own commits.
  const std::vector<std::string> fresh{move.after, "--not", "--exclude=" + move.ref, "--glob=" + glob};
  std::vector<std::string> range = fresh;
  bool forward = false;
  if (move.before) {
    // git exits with 0 for an ancestor and 1 for none, and prints to stderr only when it cannot
    // answer. Empty stderr therefore tells a plain "no" from an old tip that cannot be used.
    auto ancestor = git::run(repo, {"merge-base", "--is-ancestor", *move.before, move.after}, git::kQueryLimit);
    if (ancestor && ancestor->success) {
      forward = true;
      // After a fast-forward only the old tip is excluded: commits that also sit on another
      // branch, such as the feature just merged, still count as brought by this move.
      range = {move.after, "--not", *move.before};
    } else if (ancestor && text::trim(ancestor->stderr_bytes).empty()) {
      d.rewritten = true;
      // A rewrite leaves out what the old tip or another ref already reaches; after an amend, just
      // the new commit remains.
      range = {move.after, "--not", *move.before, "--exclude=" + move.ref, "--glob=" + glob};
    } else {
      // `range` stays as `fresh`, because naming a missing commit would make the later commands
      // fail too.
      d.rewritten = true;  // the old tip cannot be used (collected away)
    }
  }

  const std::string commits_note = "the commits could not be read: ";
  auto counted = run_git(repo, with_range({"rev-list", "--count"}, range));
  std::uint64_t count = 0;
  bool count_ok = false;
  if (!counted) {
    d.notes.push_back(commits_note + counted.error().message);
  } else {
    const std::string_view t = text::trim(*counted);
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), count);
    // The whole trimmed text must be one number: empty output, trailing characters or an overflow
    // count as unreadable.
    count_ok = !t.empty() && ec == std::errc() && end == t.data() + t.size();
    if (!count_ok) d.notes.push_back(commits_note + "git could not count the commits");
  }
  if (count_ok && count > 0) {
    // The field order is the one `parse_commit_line` expects: id, author, date, parents, subject,
    // split by the 0x1f unit separator.
    auto log = run_git(repo, with_range({"log", "--max-count=" + std::to_string(kMoveCommits),
                                         "--format=%H%x1f%an%x1f%aI%x1f%P%x1f%s"},
                                        range));
    if (!log) {
      d.notes.push_back(commits_note + log.error().message);
    } else {
      std::string_view rest = *log;
      while (!rest.empty())
        if (auto c = parse_commit_line(text::take_line(rest))) d.commits.push_back(std::move(*c));
      // Set only once the log was read, so a failed log leaves the total at 0 beside its empty
      // list. With 80 commits, the list holds 50 and the total says 80.
      d.commit_count = count;
    }
  }

  // A fast-forward needs only the difference between two trees; otherwise files are gathered
  // commit by commit, from at most 200 commits, with `-m` so that merges list theirs too.
  // `--no-renames` reports a rename as both its old and its new path.
  auto listed = forward ? run_git(repo, {"diff", "--name-only", "--no-renames", "-z", *move.before, move.after})
                        : run_git(repo, with_range({"-c", "core.quotePath=false", "log", "-m", "--max-count=200",
                                                    "--name-only", "--format="},
                                                   range));
  if (!listed) {
    d.notes.push_back("the changed files could not be read: " + listed.error().message);
    d.files_known = false;
  } else {
    std::unordered_set<std::string> seen;
    // `-z` ends paths with NUL, while the log output has one path per line, with blank lines that
    // the empty-path test drops.
    const char sep = forward ? '\0' : '\n';
    std::string_view rest = *listed;
    while (!rest.empty() && d.files.size() < kMoveFiles) {
      const auto at = rest.find(sep);
      std::string_view path = rest.substr(0, at);
      rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
      if (!forward && !path.empty() && path.back() == '\r') path.remove_suffix(1);
      if (!path.empty() && path_once(path, seen)) d.files.emplace_back(path);
    }
  }

  // Prints the tip followed by its parents: "M P1 P2" is three words, so more than two means a
  // merge. P1 is the branch's own earlier line, hence the sources start at index 2.
  auto parents = run_git(repo, {"rev-list", "--parents", "-n", "1", move.after});
  if (!parents) {
    d.notes.push_back("the parents of the new tip could not be read: " + parents.error().message);
    return d;
  }
  const std::vector<std::string> words = words_of(*parents);
  if (words.size() > 2) {
    std::vector<MergedFrom> from;
    for (std::size_t i = 2; i < words.size(); ++i)
      from.push_back({ref_at(now, words[i], move.ref, [](const RefKey&) { return true; }), words[i]});
    d.merged_from = std::move(from);
  } else if (!d.rewritten) {
    // Without a merge commit, another ref at the same tip is named as the source. Refs with the
    // same short name are passed over, so origin's main is not reported as the source of local
    // main.
    if (auto other = ref_at(now, move.after, move.ref, [&](const RefKey& k) { return k.name != move.name; }))
      d.merged_from = std::vector<MergedFrom>{{*other, move.after}};
  }
  return d;
}

json::Value fit_payload(json::Value payload) {
  bool files_turn = true;
  // The text is measured again before each pass. A pass whose list is missing or already at its
  // floor changes nothing but still hands the turn to the other list.
  for (int pass = 0; pass < 16 && json::write(payload).size() > kPayloadBytes; ++pass, files_turn = !files_turn) {
    if (!payload.is_object()) break;
    const char* list = files_turn ? "files" : "commits";
    const std::size_t floor = files_turn ? 20 : 5;
    json::Value* v = payload.as_object().find(list);
    if (!v || !v->is_array() || v->as_array().size() <= floor) continue;
    json::Array& a = v->as_array();
    // 200 files shrink to 100, 50, 25 and then 20; 50 commits to 25, 12, 6 and then 5.
    a.resize(std::max(floor, a.size() / 2));
    if (json::Value* t = payload.as_object().find(files_turn ? "filesTruncated" : "commitsTruncated")) *t = true;
  }
  return payload;
}

json::Value push_payload(std::string_view event, const RefMove& move, const MoveDetails& d,
                         const std::optional<std::string>& project) {
  json::Array files;
  for (std::size_t i = 0; i < d.files.size() && i < kPayloadFiles; ++i)
    files.push_back(json::Value(clip(d.files[i], 200)));
  json::Object o;
  o.push_back("event", std::string(event));
  o.push_back("ref", move.ref);
  o.push_back("branch", move.name);
  o.push_back("remote", move.remote ? *move.remote : std::string("local"));
  o.push_back("before", move.before ? json::Value(*move.before) : json::Value());
  o.push_back("after", move.after);
  o.push_back("created", d.created);
  o.push_back("rewritten", d.rewritten);
  o.push_back("commits", commits_json(d.commits));
  o.push_back("commitCount", d.commit_count);
  o.push_back("commitsTruncated", d.commits.size() < d.commit_count);
  o.push_back("files", std::move(files));
  // Counts what `move_details` gathered, not what is sent: 300 paths give 200 entries here and a
  // count of 300.
  o.push_back("fileCount", static_cast<std::uint64_t>(d.files.size()));
  o.push_back("filesTruncated", d.files.size() > kPayloadFiles);
  // This key, `mergedFrom`, `project` and `notes` are written only when they have something to
  // say; a reader must allow for their absence.
  if (!d.files_known) o.push_back("filesUnknown", true);
  if (d.merged_from) {
    json::Array from;
    for (const auto& m : *d.merged_from)
      from.push_back(json::Object{{"ref", m.ref ? json::Value(*m.ref) : json::Value()}, {"sha", m.sha}});
    o.push_back("mergedFrom", std::move(from));
  }
  if (project) o.push_back("project", *project);
  if (!d.notes.empty()) {
    json::Array notes;
    for (const auto& n : d.notes) notes.push_back(json::Value(n));
    o.push_back("notes", std::move(notes));
  }
  return fit_payload(json::Value(std::move(o)));
}

json::Value tag_payload(const RefMove& move, const std::filesystem::path& repo,
                        const std::optional<std::string>& project) {
  bool annotated = false;
  json::Value message;
  // The object type is "tag" for an annotated tag and "commit" for a lightweight one. For the
  // latter the subject would be the commit's own, so `message` stays null.
  if (auto kind = run_git(repo, {"for-each-ref", "--format=%(objecttype)%09%(contents:subject)", move.ref})) {
    const std::string_view out = *kind;
    const auto tab = out.find('\t');
    annotated = out.substr(0, tab) == "tag";
    if (annotated) {
      std::string_view rest = tab == std::string_view::npos ? std::string_view() : out.substr(tab + 1);
      while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
      message = json::Value(clip(rest, 140));
    }
  }
  json::Object o;
  o.push_back("event", "tag");
  o.push_back("ref", move.ref);
  o.push_back("tag", move.name);
  o.push_back("commit", move.after);
  o.push_back("annotated", annotated);
  o.push_back("message", std::move(message));
  // `after` is a commit id, as `snapshot` resolves annotated tags, so this is the commit's author
  // and not the tagger. If the command fails, both keys are left out.
  if (auto who = run_git(repo, {"log", "-1", "--format=%an%x1f%s", move.after})) {
    std::string_view line = *who;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const auto unit = line.find('\x1f');
    o.push_back("author", clip(line.substr(0, unit), 60));
    o.push_back("subject", clip(unit == std::string_view::npos ? std::string_view() : line.substr(unit + 1), 140));
  }
  if (project) o.push_back("project", *project);
  return json::Value(std::move(o));
}

}  // namespace rez::refs

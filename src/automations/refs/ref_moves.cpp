// The ref snapshot, ref names, moves, and the commit-line and path readers
// of the git-ref trigger.
#include "automations/refs/ref_moves.hpp"

#include "base/text/text.hpp"
#include "repo/git/run.hpp"

namespace rez::refs {

namespace {

// Turns git's text output into ref names, snapshots, moves and commits. `snapshot` maps each
// branch, remote branch and tag to a commit id, and `changes` compares a kept snapshot with a
// newer one to give the moves; both rely on `parse_ref` to leave out other refs. `run_git` is the
// way these readers call git: it yields output as valid UTF-8 or an error with git's own words.
constexpr char kUnit = '\x1f';

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The words of a text split at Unicode white space.
std::size_t word_count(std::string_view s) {
  std::size_t words = 0;
  bool in_word = false;
  while (!s.empty()) {
    auto d = text::decode_step(s);
    bool space = d.valid && text::is_whitespace(d.cp);
    // A word is counted at its first character; invalid bytes count as part of a word.
    if (!space && !in_word) ++words;
    in_word = !space;
    // Steps at least one byte, so the loop ends even if the decoder reports length 0.
    s.remove_prefix(d.len == 0 ? 1 : d.len);
  }
  return words;
}

}  // namespace

// The remote ends at the first slash: "refs/remotes/origin/feature/x" gives remote "origin" and
// name "feature/x". A remote's HEAD is refused because it only points at another of its branches.
std::optional<RefKey> parse_ref(std::string_view full) {
  constexpr std::string_view kHeads = "refs/heads/", kRemotes = "refs/remotes/", kTags = "refs/tags/";
  if (full.starts_with(kHeads)) return RefKey{RefKind::Branch, {}, std::string(full.substr(kHeads.size()))};
  if (full.starts_with(kRemotes)) {
    auto rest = full.substr(kRemotes.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto remote = rest.substr(0, slash), name = rest.substr(slash + 1);
    if (remote.empty() || name.empty() || name == "HEAD") return std::nullopt;
    return RefKey{RefKind::RemoteBranch, std::string(remote), std::string(name)};
  }
  if (full.starts_with(kTags)) return RefKey{RefKind::Tag, {}, std::string(full.substr(kTags.size()))};
  return std::nullopt;
}

// Blanks out control characters, line breaks included, then limits the text by characters, not
// bytes. A limit of 0 means no cut; otherwise the ellipsis takes one place, so 250 characters at
// limit 200 become 199 and the mark.
std::string clip(std::string_view in, std::size_t limit) {
  std::string clean;
  clean.reserve(in.size());
  for (std::string_view s = in; !s.empty();) {
    auto d = text::decode_step(s);
    char32_t c = d.cp;
    if (c < 32 || (c >= 127 && c <= 159)) c = U' ';
    text::append_utf8(clean, c);
    s.remove_prefix(d.len == 0 ? 1 : d.len);
  }
  if (limit == 0 || text::char_count(clean) <= limit) return clean;
  std::string out(text::truncate_chars(clean, limit - 1));
  out += "\xE2\x80\xA6";
  return out;
}

bool is_commit_id(std::string_view id) {
  // The lengths of SHA-1 and SHA-256 ids in hex.
  if (id.size() != 40 && id.size() != 64) return false;
  for (char c : id)
    if (!hex_digit(c)) return false;
  return true;
}

std::optional<RefCommit> parse_commit_line(std::string_view line) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto at = line.find(kUnit, start);
    if (at == std::string_view::npos) {
      parts.push_back(line.substr(start));
      break;
    }
    parts.push_back(line.substr(start, at - start));
    start = at + 1;
  }
  // The subject may be missing, but the four fields before it may not.
  if (parts.size() < 4 || !is_commit_id(parts[0])) return std::nullopt;
  RefCommit c;
  c.sha = std::string(parts[0]);
  c.author = clip(parts[1], 60);
  c.when = std::string(parts[2]);
  c.subject = parts.size() > 4 ? clip(parts[4], 140) : std::string();
  // The field lists the parent ids: none for a root commit, one for an ordinary commit, two or
  // more for a merge.
  c.merge = word_count(parts[3]) > 1;
  return c;
}

bool path_once(std::string_view path, std::unordered_set<std::string>& seen) {
  return seen.emplace(path).second;
}

std::optional<RefMove> ref_move(std::string_view ref, std::string_view after, const Snapshot& kept) {
  auto key = parse_ref(ref);
  if (!key) return std::nullopt;
  RefMove m;
  m.ref = std::string(ref);
  m.name = key->name;
  if (key->kind == RefKind::RemoteBranch) m.remote = key->remote;
  m.kind = key->kind;
  m.after = std::string(after);
  // A ref unknown to the kept snapshot leaves `before` empty, which `move_details` reads as
  // created.
  if (auto it = kept.find(m.ref); it != kept.end()) m.before = it->second;
  return m;
}

std::vector<RefMove> changes(const Snapshot& kept, const Snapshot& now) {
  std::vector<RefMove> moves;
  // Only refs that exist now are visited, so a deleted ref gives no move.
  for (const auto& [ref, sha] : now) {
    auto it = kept.find(ref);
    if (it != kept.end() && it->second == sha) continue;
    if (auto m = ref_move(ref, sha, kept)) moves.push_back(std::move(*m));
  }
  return moves;
}

bool is_automation_branch(std::string_view branch) {
  constexpr std::string_view kPrefix = "agent/au-";
  // 17 is the 9 characters of the prefix plus 8 hex digits.
  if (branch.size() != 17 || !branch.starts_with(kPrefix)) return false;
  for (char c : branch.substr(kPrefix.size()))
    if (!hex_digit(c)) return false;
  return true;
}

Result<std::string> run_git(const std::filesystem::path& repo, const std::vector<std::string>& args) {
  auto out = git::run(repo, args, git::kQueryLimit);
  if (!out) return fail(out.error().message);
  if (!out->success) {
    const std::string err = text::lossy_utf8(out->stderr_bytes);
    auto said = text::trim(err);
    if (!said.empty()) return fail(std::string(said));
    // Used when git failed silently; it names the first argument, as in "git rev-list failed".
    return fail("git " + (args.empty() ? std::string() : args.front()) + " failed");
  }
  return text::lossy_utf8(out->stdout_bytes);
}

Result<Snapshot> snapshot(const std::filesystem::path& repo) {
  // The third field is the object a tag points at, and is empty for anything but an annotated tag.
  auto listed = run_git(repo, {"for-each-ref", "--format=%(refname)%09%(objectname)%09%(*objectname)", "refs/heads/",
                               "refs/remotes/", "refs/tags/"});
  if (!listed) return std::unexpected(listed.error());
  Snapshot snap;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    auto line = text::take_line(rest);
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    auto name = line.substr(0, tab);
    auto ids = line.substr(tab + 1);
    auto tab2 = ids.find('\t');
    auto object = ids.substr(0, tab2);
    auto peeled = tab2 == std::string_view::npos ? std::string_view() : ids.substr(tab2 + 1);
    if (name.empty() || object.empty()) continue;
    // An annotated tag is stored under the commit it marks, not under its own object id.
    std::string_view id = is_commit_id(peeled) ? peeled : object;
    if (!is_commit_id(id) || !parse_ref(name)) continue;
    snap.emplace(std::string(name), std::string(id));
  }
  return snap;
}

}  // namespace rez::refs

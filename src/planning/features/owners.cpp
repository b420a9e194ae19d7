// Feature owners and blame.
#include "planning/features/owners.hpp"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/text/text.hpp"
#include "planning/features/readers.hpp"
#include "project/collections/feature_spec.hpp"
#include "planning/features/tree.hpp"
#include "proc/launch/spawn.hpp"
#include "repo/git/run.hpp"
#include "project/collections/load.hpp"
#include "project/collections/transactions.hpp"
#include "repo/fs_git/commit.hpp"
#include "repo/git/runner.hpp"

namespace rez::owners {

namespace fs = std::filesystem;

namespace {

// Works out who owns a feature by adding decayed scores per person, from commits that touch its
// files or are linked to it, from blamed lines, and from task assignees and reviewers. Two paths
// share this scoring: blame() reads one record in detail, with timeline, files and parts, while
// owners_of() indexes the history once and returns a function that ranks record after record. Both
// end in ranked_owners, whose output is compared with the stored "owners" so that only changed
// records are written. Scores halve every 90 days of age, so a ranking can shift as days pass
// without any new commit.
constexpr double HALF_LIFE_OWNERS = 90.0;

// One person's running account, keyed by identity_key. The score gathers from commits, blame and
// task roles alike, while lines grows only from blamed lines and commits only from scored commits.
// The role set is ordered and free of duplicates, so the same facts give the same JSON.
struct Entry {
  std::string key, name, email, last;
  std::set<std::string> roles;
  double score = 0;
  std::uint64_t lines = 0, commits = 0;
};
using Acc = std::map<std::string, Entry>;

// The day number counts whole UTC days since 1970-01-01, the same scale day_owners returns, so the
// two can be subtracted.
std::int64_t today_owners() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() / 86400;
}

// Takes the calendar date as written and drops the time and offset, so 2024-05-01T23:30:00+02:00
// counts as the day 2024-05-01. Rebuilding the text as midnight UTC makes the division by 86400
// exact, also for days before 1970.
std::optional<std::int64_t> day_owners(std::string_view text) {
  if (text.size() < 10) return std::nullopt;
  auto secs = timestamp_secs(std::string(text.substr(0, 10)) + "T00:00:00Z");
  if (!secs) return std::nullopt;
  return *secs / 86400;
}

// Gives a factor from 0 to 1: today is 1, 90 days ago 0.5, 180 days ago 0.25. A date ahead of
// today counts as age 0, so it cannot raise a score above its weight, and a date that cannot be
// read counts as 365 days old, about 0.06.
double decay_owners(std::string_view date, std::int64_t today) {
  auto d = day_owners(date);
  const double age = d ? std::max<std::int64_t>(0, today - *d) : 365;
  return std::pow(2.0, -age / HALF_LIFE_OWNERS);
}

// Finds or creates the person's entry and adds the weight. The first non-empty name and the first
// e-mail holding an "@" are kept, so the order of calls decides which spelling is shown. The
// returned reference points into the map, and callers use it to raise lines, commits or last.
Entry& add_owners(Acc& acc, std::string_view name, std::string_view email, double weight, std::string_view role) {
  const std::string key = identity_key(name, email);
  Entry& e = acc[key];
  e.key = key;
  if (e.name.empty()) e.name = std::string(name);
  if (e.email.empty() && email.find('@') != std::string_view::npos) e.email = std::string(email);
  e.score += weight;
  e.roles.emplace(role);
  return e;
}

double round3_owners(double x) { return std::round(x * 1000.0) / 1000.0; }

json::Value ranked_owners(const Acc& acc, std::size_t limit) {
  double sum = 0;
  std::vector<const Entry*> all;
  for (const auto& [k, e] : acc) sum += e.score, all.push_back(&e);
  // Equal scores fall back to the key, which is unique in the map, so the order is fixed for given
  // scores. Callers compare this list with the stored one, and a wavering order would look like a
  // change.
  std::stable_sort(all.begin(), all.end(), [](const Entry* a, const Entry* b) {
    if (a->score != b->score) return a->score > b->score;
    return a->key < b->key;
  });
  json::Array out;
  for (std::size_t i = 0; i < all.size() && i < limit; ++i) {
    const Entry& e = *all[i];
    json::Array roles;
    for (const auto& r : e.roles) roles.emplace_back(r);
    out.emplace_back(json::Object{{"id", e.key},
                                  {"name", e.name},
                                  {"email", e.email.empty() ? json::Value() : json::Value(e.email)},
                                  {"agent", is_agent(e.name, e.email)},
                                  {"score", round3_owners(e.score)},
                                  {"share", sum > 0 ? round3_owners(e.score / sum) : 0.0},
                                  {"lines", e.lines},
                                  {"commits", e.commits},
                                  {"last", e.last.empty() ? json::Value() : json::Value(e.last)},
                                  {"roles", json::Value(std::move(roles))}});
  }
  return json::Value(std::move(out));
}

// Runs git in the repository and returns its raw output bytes. A run that could not be made and a
// run that ended unsuccessfully both come back as an error, the latter with git's trimmed error
// text. Pointing core.hooksPath at /dev/null keeps the repository's own hooks from running.
Result<std::string> git_owners(const fs::path& repo, std::vector<std::string> args) {
  // Paths as they are: quoted and escaped, a path that is not plain ASCII
  // would never match the feature file it names.
  std::vector<std::string> all{"-c", "core.hooksPath=/dev/null", "-c", "core.quotepath=off"};
  for (auto& a : args) all.push_back(std::move(a));
  auto out = git::run(repo, all, std::chrono::seconds(60));
  if (!out) return std::unexpected(std::move(out.error()));
  if (!out->success) return fail("git failed: " + std::string(text::trim(text::lossy_utf8(out->stderr_bytes))));
  return std::move(out->stdout_bytes);
}

struct Commit {
  std::string hash, short_hash, name, email, date, subject;
  std::vector<std::pair<std::string, std::uint64_t>> files;  // path, lines changed
  std::vector<std::string> co_authors;
};

// One commit a block, its numstat entries NUL-terminated (`-z`): a path
// comes out exactly as it is, whatever bytes it holds (a quote, a
// backslash, a tab or a line break would be quoted and escaped otherwise),
// and a renamed file under its new path, the file the commit touched.
std::vector<Commit> log_numstat_owners(const fs::path& repo, std::size_t n) {
  // When git fails the list stays empty, so callers score such a repository as one without commits
  // instead of failing.
  std::vector<Commit> out;
  auto text = git_owners(repo, {"log", "-z", "-n", std::to_string(n), "--numstat",
                                "--format=%x1e%H%x1f%h%x1f%an%x1f%ae%x1f%aI%x1f%s%x1f%(trailers:key=Co-authored-by,valueonly,separator=%x1d)"});
  if (!text) return out;
  const std::string_view all(*text);
  std::size_t at = 0;
  // The format puts byte 0x1e before each commit, so a block runs from one marker to the next.
  // After a block, the position is set on the next marker itself, not past it, so that the
  // following find meets it again; after the last block it is the end of the text.
  while ((at = all.find('\x1e', at)) != std::string_view::npos) {
    const std::size_t end = all.find('\x1e', at + 1);
    const std::string_view block = all.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1);
    at = end == std::string_view::npos ? all.size() : end;
    // The header ends at the first NUL or line break, whichever comes sooner. With neither in the
    // block, head_end is npos and the whole block is header, with no file entries after it.
    const std::size_t head_end = std::min(block.find('\0'), block.find('\n'));
    const std::string_view head = block.substr(0, head_end);
    std::vector<std::string> f;
    std::size_t s = 0;
    for (std::size_t i = 0; i <= head.size(); ++i)
      if (i == head.size() || head[i] == '\x1f') f.emplace_back(head.substr(s, i - s)), s = i + 1;
    // The format writes seven fields with six separators, and an empty last field still counts as
    // one. A header with fewer is left out, since the fields below are read by position.
    if (f.size() < 7) continue;
    Commit c{f[0], f[1], f[2], f[3], f[4], f[5], {}, {}};
    // The last field holds the co-author trailers joined by byte 0x1d. A commit without any gives
    // one empty piece, which the trim and empty check drop.
    std::size_t t = 0;
    for (std::size_t i = 0; i <= f[6].size(); ++i)
      if (i == f[6].size() || f[6][i] == '\x1d') {
        const std::string v(text::trim(f[6].substr(t, i - t)));
        if (!v.empty()) c.co_authors.push_back(v);
        t = i + 1;
      }
    // The guard matters because npos + 1 wraps to 0, which would hand the header itself to the
    // numstat reader. A file entry without line counts is kept with 0 lines, so the commit still
    // counts as touching that file.
    if (head_end != std::string_view::npos)
      for (auto& file : fs_git::read_numstat(block.substr(head_end + 1)))
        c.files.emplace_back(std::move(file.path), file.adds.value_or(0) + file.dels.value_or(0));
    out.push_back(std::move(c));
  }
  return out;
}

// What scoring gathers for one record: the overall accounts, a separate set of accounts per part,
// and two lookups that blame needs, since it takes only the author's name and the hash from git's
// output.
struct Scored {
  json::Array timeline;
  Acc owners;
  std::map<std::string, Acc> parts;
  std::unordered_map<std::string, std::string> email_of;  // author name -> e-mail
  std::unordered_map<std::string, std::string> date_of;   // hash -> author date
};

// The feature's files in part order, and the part each belongs to (the
// last part that lists it).
std::pair<std::vector<std::string>, std::unordered_map<std::string, std::string>> files_of_owners(const json::Value& record) {
  std::vector<std::string> files;
  std::unordered_map<std::string, std::string> part;
  for (std::string_view group : features::PART_GROUPS)
    for (const json::Object& e : features::node_parts_of(record, group)) {
      const json::Value* ref = e.find("ref");
      if (!ref || !ref->is_string()) continue;
      const std::string path = features::split_hash(ref->as_string()).first;
      // A path listed in several parts keeps the position of its first listing but takes the part
      // of its last. Listed under a first and then a third group, it appears once in files, early,
      // and its lines count for the third group.
      if (!part.contains(path)) files.push_back(path);
      part[path] = std::string(group);
    }
  return {files, part};
}

// The record's files and the commits linked to it, as a commit is scored
// against them.
struct Touching {
  // files and part_of come from the same walk and hold the same paths. The lookup by operator[]
  // while scoring relies on this: a touched path always has its part, so no empty part name is
  // inserted.
  std::unordered_set<std::string> files;
  std::unordered_map<std::string, std::string> part_of;
  std::unordered_set<std::string> linked;
};
Touching touching_owners(const json::Value& record) {
  Touching t;
  auto [files, part_of] = files_of_owners(record);
  t.files = std::unordered_set<std::string>(files.begin(), files.end());
  t.part_of = std::move(part_of);
  const auto linked_list = features::string_list(features::field(record, "commits"));
  t.linked = std::unordered_set<std::string>(linked_list.begin(), linked_list.end());
  return t;
}

// One commit's share of a record's owners, when it touches the record's
// files or is linked to it; its timeline entry when asked for.
using Touched = std::vector<std::pair<std::string, std::uint64_t>>;  // the record's files a commit changed, lines
void score_touched_owners(Scored& s, const Commit& c, const Touched& touched, bool is_linked, Touching& t,
                          std::int64_t today, bool timeline);

// Narrows the commit's files to those of the record and leaves the scoring to
// score_touched_owners. commit_owners calls that function directly, because the history's index
// has already told it which files were touched.
void score_commit_owners(Scored& s, const Commit& c, Touching& t, std::int64_t today, bool timeline) {
  Touched touched;
  for (const auto& f : c.files)
    if (t.files.contains(f.first)) touched.push_back(f);
  score_touched_owners(s, c, touched, t.linked.contains(c.hash), t, today, timeline);
}

void score_touched_owners(Scored& s, const Commit& c, const Touched& touched, bool is_linked, Touching& t,
                          std::int64_t today, bool timeline) {
  if (touched.empty() && !is_linked) return;
  // Lines are summed per part as well as in total, because the overall score uses the commit's
  // total within the feature and each part's score only its own lines.
  std::map<std::string, std::uint64_t> per_part;
  std::uint64_t total = 0;
  for (const auto& [p, n] : touched) per_part[t.part_of[p]] += n, total += n;
  const double decay = decay_owners(c.date, today);
  const double weight = std::sqrt(std::max<double>(static_cast<double>(total), 5.0)) * decay;
  // Co-authors receive the same full weight as the author; the weight is not divided among them.
  std::vector<std::tuple<std::string, std::string, std::string>> people{{c.name, c.email, "author"}};
  json::Array co;
  for (const auto& person : c.co_authors) {
    auto [n, e] = parse_person(person);
    people.emplace_back(n, e, "co-author");
    if (timeline) co.emplace_back(json::Object{{"name", n}, {"email", e}, {"agent", is_agent(n, e)}});
  }
  for (const auto& [n, e, role] : people) {
    Entry& entry = add_owners(s.owners, n, e, weight, role);
    ++entry.commits;
    // Compared as moments, not as text, because author dates carry different offsets: 10:00+02:00
    // is earlier than 09:00Z although its text sorts later. An entry without a date yet takes the
    // first one that can be read.
    auto mine = timestamp_secs(c.date), theirs = timestamp_secs(entry.last);
    if (mine && (!theirs || *mine > *theirs)) entry.last = c.date;
    for (const auto& [p, lines] : per_part) {
      // A part whose touched files show 0 changed lines gets no score of its own, though the
      // commit still counts for the overall owners.
      if (lines == 0) continue;
      ++add_owners(s.parts[p], n, e, std::sqrt(std::max<double>(static_cast<double>(lines), 1.0)) * decay, role).commits;
    }
  }
  if (!timeline) return;
  json::Array cfiles;
  for (const auto& [p, n] : touched) cfiles.emplace_back(json::Object{{"path", p}, {"lines", n}});
  s.timeline.emplace_back(json::Object{{"hash", c.hash}, {"short", c.short_hash}, {"subject", c.subject},
                                       {"author", c.name}, {"email", c.email}, {"when", c.date},
                                       {"coAuthors", json::Value(std::move(co))}, {"files", json::Value(std::move(cfiles))},
                                       {"linked", is_linked}});
}

Scored score_commits_owners(const json::Value& record, const std::vector<Commit>& commits, std::int64_t today) {
  Scored s;
  Touching t = touching_owners(record);
  for (const Commit& c : commits) {
    // Both lookups are filled from every commit read, before it is known whether the commit
    // concerns the record, so that blame and task roles can resolve people and hashes from outside
    // the feature. emplace keeps the first entry, so a name used with several e-mails resolves to
    // the one met first in the log.
    s.email_of.emplace(c.name, c.email);
    s.date_of.emplace(c.hash, c.date);
    score_commit_owners(s, c, t, today, true);
  }
  return s;
}

// The history read once for the owners of many records: which commits
// touch each file and which commit each hash is, so that a record is scored
// against the commits that concern it alone, in log order.
struct History {
  // by_file and by_hash hold positions in this vector, so it must not be reordered or trimmed once
  // they are filled.
  std::vector<Commit> commits;
  std::unordered_map<std::string, std::vector<std::pair<std::size_t, std::uint64_t>>> by_file;  // commit, lines
  std::unordered_map<std::string, std::size_t> by_hash;
  std::unordered_map<std::string, std::string> email_of;  // author name -> e-mail (its first commit)
};
History history_owners(std::vector<Commit> commits) {
  History h;
  h.commits = std::move(commits);
  for (std::size_t i = 0; i < h.commits.size(); ++i) {
    const Commit& c = h.commits[i];
    h.email_of.emplace(c.name, c.email);
    h.by_hash.emplace(c.hash, i);
    for (const auto& [path, lines] : c.files) h.by_file[path].emplace_back(i, lines);
  }
  return h;
}

// The history of the repository at its HEAD, read again only when HEAD
// moved: the log of one commit never changes, and a rescan of an unchanged
// repository then asks git for its HEAD alone. A few repositories are kept.
std::shared_ptr<const History> history_at_head(const fs::path& repo) {
  static std::mutex mu;
  static std::map<std::string, std::pair<std::string, std::shared_ptr<const History>>> kept;
  // HEAD is read before the log. If it moves in between, the newer log is kept under the older
  // hash, and the next call sees a different HEAD and reads again.
  auto head = git_owners(repo, {"rev-parse", "--verify", "--quiet", "HEAD"});
  const std::string at = head ? std::string(text::trim(*head)) : std::string();
  if (!at.empty()) {
    std::lock_guard lock(mu);
    if (auto it = kept.find(repo.string()); it != kept.end() && it->second.first == at) return it->second.second;
  }
  // Git runs without the lock held, so a slow repository does not hold up others. Two callers may
  // then read the same history at once; the later one replaces the entry, and both results stay
  // valid.
  auto h = std::make_shared<const History>(history_owners(log_numstat_owners(repo, 500)));
  if (!at.empty()) {
    std::lock_guard lock(mu);
    // The whole cache is emptied when a history is stored with eight already kept. Callers still
    // using a dropped history are unaffected, because they hold it by shared pointer.
    if (kept.size() >= 8) kept.clear();
    kept[repo.string()] = {at, h};
  }
  return h;
}

// The owners the record's commits give it (no timeline).
Acc commit_owners(const json::Value& record, const History& h, std::int64_t today) {
  Scored s;
  Touching t = touching_owners(record);
  // Each concerning commit with the record's files it changed, in log order.
  std::map<std::size_t, Touched> concern;
  for (const std::string& f : t.files)
    if (auto it = h.by_file.find(f); it != h.by_file.end())
      for (const auto& [i, lines] : it->second) concern[i].emplace_back(f, lines);
  // The bare lookup creates an entry with no files for a linked commit that touched none of the
  // record's, so it is still scored, at the floor weight. A commit already found through its files
  // keeps them.
  for (const std::string& hash : t.linked)
    if (auto it = h.by_hash.find(hash); it != h.by_hash.end()) concern[it->second];
  for (const auto& [i, touched] : concern) {
    const Commit& c = h.commits[i];
    score_touched_owners(s, c, touched, t.linked.contains(c.hash), t, today, false);
  }
  return std::move(s.owners);
}

void add_task_roles_owners(Acc& acc, const json::Value& record, const collections::TaskList& tasks,
                           const std::unordered_map<std::string, std::string>& email_of, std::int64_t today) {
  const auto ids = features::string_list(features::field(record, "tasks"));
  // A record that names no task has no roles to look for among the tasks.
  if (ids.empty()) return;
  const std::unordered_set<std::string> wanted(ids.begin(), ids.end());
  // Tasks name people without an e-mail, so it is looked up among the commit authors, ignoring
  // ASCII case. A match puts the task role into the same account as the person's commits; without
  // one, the empty result makes identity_key use the name.
  auto email_for = [&](std::string_view name) {
    for (const auto& [n, e] : email_of)
      if (text::ascii_lower(n) == text::ascii_lower(text::trim(name))) return e;
    return std::string();
  };
  for (const auto& tp : *tasks) {
    const v2_tasks::Task& t = tp->task;
    if (!wanted.contains(t.id)) continue;
    // The role ages with the task's last update, or with its creation when it was never updated.
    // Before decay an assignee gets 20, as much as a commit of 400 lines, and a reviewer 10, as
    // much as one of 100.
    const double decay = decay_owners(t.updated_at ? *t.updated_at : t.created_at, today);
    if (t.assignee && !text::trim(*t.assignee).empty())
      add_owners(acc, text::trim(*t.assignee), email_for(*t.assignee), 20 * decay, "assignee");
    if (t.review) {
      const json::Value review = json::to_value(*t.review);
      for (std::string_view who : {"agent", "human"})
        if (const json::Value* e = review.find(who); e && e->is_object())
          if (const json::Value* r = e->find("reviewer"); r && r->is_string() && !text::trim(r->as_string()).empty())
            add_owners(acc, text::trim(r->as_string()), email_for(r->as_string()), 10 * decay, "reviewer");
    }
  }
}

}  // namespace

// An e-mail with an "@" decides the identity alone, so different spellings of a name under one
// address are one person. Otherwise the name becomes a slug in which each run of other characters
// turns into one dash: "Build (CI) Bot" gives "name:build-ci-bot". People with neither a usable
// e-mail nor a letter or digit in their name share "name:unknown".
std::string identity_key(std::string_view name, std::string_view email) {
  std::string_view e = text::trim(email);
  while (!e.empty() && (e.front() == '<' || e.front() == '>')) e.remove_prefix(1);
  while (!e.empty() && (e.back() == '<' || e.back() == '>')) e.remove_suffix(1);
  const std::string lowered = text::ascii_lower(e);
  if (lowered.find('@') != std::string::npos) return lowered;
  std::string slug;
  std::string_view rest = text::trim(name);
  const std::string low = text::to_lower(rest);
  rest = low;
  while (!rest.empty()) {
    const text::Decoded d = text::decode_step(rest);
    // A step of at least one byte keeps the loop moving when the decoder reports a length of 0.
    const std::size_t len = d.len == 0 ? 1 : d.len;
    if (d.valid && (text::is_alphabetic(d.cp) || text::is_numeric(d.cp))) slug.append(rest.substr(0, len));
    else if (!slug.empty() && slug.back() != '-') slug += '-';
    rest.remove_prefix(len);
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return "name:" + (slug.empty() ? std::string("unknown") : slug);
}

bool is_agent(std::string_view name_in, std::string_view email_in) {
  const std::string name = text::to_lower(name_in), email = text::to_lower(email_in);
  if (name.starts_with("loop-") || email.ends_with("@anthropic.com") || email.find("[bot]") != std::string::npos ||
      email.find("users.noreply.github.com") != std::string::npos || name.find("[bot]") != std::string::npos)
    return true;
  // The name is cut into runs of letters and digits, and only whole words are compared, so
  // "my-agent" matches while "agents" does not.
  std::string word;
  std::string_view rest = name;
  auto is_agent_word = [](const std::string& w) {
    return w == "claude" || w == "copilot" || w == "codex" || w == "gpt" || w == "gemini" || w == "agent";
  };
  while (!rest.empty()) {
    const text::Decoded d = text::decode_step(rest);
    const std::size_t len = d.len == 0 ? 1 : d.len;
    if (d.valid && (text::is_alphabetic(d.cp) || text::is_numeric(d.cp))) {
      word.append(rest.substr(0, len));
    } else {
      if (is_agent_word(word)) return true;
      word.clear();
    }
    rest.remove_prefix(len);
  }
  // The last word has no separator after it, so the loop has not tested it yet.
  return is_agent_word(word);
}

// Splits "name <e-mail>" at the first "<" and the last ">". Text without such a pair, or with them
// in the wrong order, is taken whole as the name, with an empty e-mail.
std::pair<std::string, std::string> parse_person(std::string_view t) {
  const std::size_t lt = t.find('<'), gt = t.rfind('>');
  if (lt != std::string_view::npos && gt != std::string_view::npos && lt < gt)
    return {std::string(text::trim(t.substr(0, lt))), std::string(text::trim(t.substr(lt + 1, gt - lt - 1)))};
  return {std::string(text::trim(t)), std::string()};
}

// Reads digits at the fixed places of "YYYY-MM-DDThh:mm:ss" and returns nothing if one is missing
// or not a digit; the separators are not checked. Fractions of a second are skipped, and a time
// without an offset counts as UTC.
std::optional<std::int64_t> timestamp_secs(std::string_view t) {
  if (t.size() <= 11) return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n) -> std::optional<std::int64_t> {
    if (at + n > t.size()) return std::nullopt;
    std::int64_t v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  // The year is made to begin in March, so the leap day falls at its end and month lengths follow
  // one formula. For 1970-01-01 the year is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
  // 146097 + 135080 - 719468 = 0, the epoch day.
  std::int64_t year = *y - (*mo <= 2 ? 1 : 0);
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400, yoe = year - era * 400;
  const std::int64_t doy = (153 * ((*mo + 9) % 12) + 2) / 5 + *d - 1, doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  std::int64_t secs = (era * 146097 + doe - 719468) * 86400 + *h * 3600 + *mi * 60 + *s;
  std::size_t at = 19;
  while (at < t.size() && t[at] != '+' && t[at] != '-' && t[at] != 'Z') ++at;
  if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    auto oh = num(at + 1, 2), om = num(at + 4, 2);
    // Local time runs ahead of UTC by a positive offset, so that offset is subtracted:
    // 12:00:00+02:00 becomes 10:00 UTC. The minutes are read after a colon, as in "+02:00"; an
    // offset without it leaves the time unshifted.
    if (oh && om) secs -= (t[at] == '+' ? 1 : -1) * (*oh * 3600 + *om * 60);
  }
  return secs;
}

// Builds the detailed view of one feature and also stores its owners when they changed, so it is
// not a pure read. Without a repository the files and timeline are empty, and the owners come from
// task roles alone.
Result<json::Value> blame(const fs::path& root, std::string_view project_id, std::string_view feature_id) {
  auto records = features::load_records(root, project_id);
  if (!records) return fail(std::move(records.error().message));
  auto found = std::find_if(records->begin(), records->end(), [&](const json::Value& r) { return features::record_id(r) == feature_id; });
  if (found == records->end()) return fail("no such feature: " + std::string(feature_id));
  auto tasks = collections::load_tasks_cached(root, project_id);
  if (!tasks) return fail(std::move(tasks.error()));
  const std::int64_t today = today_owners();
  auto repo = features::repo_root(root, project_id);
  Scored s;
  json::Array files;
  if (repo) {
    // This must come before the blame loop, which uses the e-mails and dates it collects.
    s = score_commits_owners(*found, log_numstat_owners(*repo, 400), today);
    auto [paths, part_of] = files_of_owners(*found);
    std::size_t blamed = 0;
    for (const std::string& path : paths) {
      if (blamed >= 24) break;
      std::error_code ec;
      // symlink_status does not follow a link, so a symbolic link is skipped, as is a missing path
      // or a directory. Skipped paths do not use up the limit of 24, while a file whose blame then
      // fails does.
      if (!features::is_code_ref(path) || !fs::is_regular_file(fs::symlink_status(*repo / path, ec))) continue;
      ++blamed;
      // Blames the committed state at HEAD, so uncommitted edits do not count. The "--" keeps a
      // path from being read as an option or a revision.
      auto out = git_owners(*repo, {"blame", "--line-porcelain", "HEAD", "--", path});
      if (!out) continue;
      struct Line { std::string hash, author, summary; };
      std::vector<Line> lines;
      std::istringstream in(*out);
      std::string line;
      // Porcelain output gives a header for every line and then the line's content after a tab.
      // The tab line completes the record, and cur is copied at that point.
      Line cur;
      while (std::getline(in, line)) {
        if (line.size() >= 40 && line.find(' ') == 40) cur.hash = line.substr(0, 40);
        else if (line.starts_with("author ")) cur.author = line.substr(7);
        else if (line.starts_with("summary ")) cur.summary = line.substr(8);
        else if (line.starts_with("\t")) lines.push_back(cur);
      }
      const std::string part = part_of.contains(path) ? part_of[path] : "frontend";
      std::map<std::string, std::pair<std::uint64_t, std::string>> by_author;  // lines, newest hash
      for (const Line& l : lines) {
        auto& [n, newest] = by_author[l.author];
        ++n;
        // Only commits within the 400 read have a known date. If none of an author's lines has
        // one, the newest hash stays empty and so do the date and last commit derived from it.
        auto a = s.date_of.contains(l.hash) ? timestamp_secs(s.date_of[l.hash]) : std::nullopt;
        auto b = s.date_of.contains(newest) ? timestamp_secs(s.date_of[newest]) : std::nullopt;
        if (a && (!b || *a > *b)) newest = l.hash;
      }
      json::Array authors;
      std::vector<std::pair<std::string, std::pair<std::uint64_t, std::string>>> sorted(by_author.begin(), by_author.end());
      std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
      for (const auto& [name, v] : sorted) {
        const std::string email = s.email_of.contains(name) ? s.email_of[name] : std::string();
        const std::string when = s.date_of.contains(v.second) ? s.date_of[v.second] : std::string();
        // Surviving lines weigh by square root and by the age of the author's newest dated commit
        // in the file; 0.25 stands in when no date is known. Sixteen lines give 4 * 0.25 = 1
        // without a date, and 4 * 0.5 = 2 at 90 days.
        const double weight = std::sqrt(static_cast<double>(v.first)) * (when.empty() ? 0.25 : decay_owners(when, today));
        add_owners(s.owners, name, email, weight, "author").lines += v.first;
        add_owners(s.parts[part], name, email, weight, "author").lines += v.first;
        authors.emplace_back(json::Object{{"name", name}, {"email", email.empty() ? json::Value() : json::Value(email)},
                                          {"agent", is_agent(name, email)}, {"lines", v.first},
                                          {"share", lines.empty() ? 0.0 : round3_owners(double(v.first) / double(lines.size()))},
                                          {"lastWhen", when.empty() ? json::Value() : json::Value(when)},
                                          {"lastCommit", v.second.substr(0, 7)}});
      }
      json::Array spans;
      // Joins neighbouring lines of the same commit into one span with a start counted from 1.
      // Lines from commits A, A, B, A give three spans, starting at 1, 3 and 4; the two stretches
      // of A stay apart.
      for (std::size_t i = 0; i < lines.size();) {
        std::size_t j = i;
        while (j < lines.size() && lines[j].hash == lines[i].hash) ++j;
        if (spans.size() < 400)
          spans.emplace_back(json::Object{{"startLine", std::uint64_t(i + 1)}, {"lines", std::uint64_t(j - i)},
                                          {"author", lines[i].author}, {"short", lines[i].hash.substr(0, 7)},
                                          {"whenRel", json::Value()}, {"subject", lines[i].summary}});
        i = j;
      }
      files.emplace_back(json::Object{{"path", path}, {"part", part}, {"lines", std::uint64_t(lines.size())},
                                      {"authors", json::Value(std::move(authors))}, {"spans", json::Value(std::move(spans))},
                                      {"spansTruncated", spans.size() >= 400}});
    }
  }
  add_task_roles_owners(s.owners, *found, *tasks, s.email_of, today);
  const json::Value ranked = ranked_owners(s.owners, 8);
  json::Object parts;
  for (const auto& [p, acc] : s.parts) parts.push_back(p, ranked_owners(acc, 4));
  // Writing only on a difference avoids touching the record on each view. A failed write fails the
  // whole call, even though the result is already computed.
  const json::Value* stored = features::field(*found, "owners");
  if (!stored || !(*stored == ranked))
    if (auto w = records::set_owners(root, project_id, feature_id, ranked); !w) return fail(w.error().text);
  return json::Value(json::Object{{"featureId", feature_id}, {"files", json::Value(std::move(files))},
                                  {"timeline", json::Value(std::move(s.timeline))}, {"owners", ranked},
                                  {"parts", json::Value(std::move(parts))}, {"repo", bool(repo)}});
}

// The returned function carries the history, the tasks and today's date with it, so records ranked
// through it are measured against the same day and state. It scores commits and task roles only
// and runs no blame.
Result<OwnersOf> owners_of(const fs::path& root, std::string_view project_id) {
  auto tasks = collections::load_tasks_cached(root, project_id);
  if (!tasks) return fail(std::move(tasks.error()));
  auto repo = features::repo_root(root, project_id);
  std::shared_ptr<const History> history = repo ? history_at_head(*repo) : std::make_shared<const History>();
  const std::int64_t today = today_owners();
  return OwnersOf([history = std::move(history), tasks = std::move(*tasks), today](const json::Value& record) {
    Acc owners = commit_owners(record, *history, today);
    add_task_roles_owners(owners, record, tasks, history->email_of, today);
    return ranked_owners(owners, 8);
  });
}

Status refresh_owners(const fs::path& root, std::string_view project_id, const std::vector<json::Value>* given) {
  std::vector<json::Value> read;
  auto held = features::given_or_loaded(root, project_id, given, read);
  if (!held) return fail(std::move(held.error().message));
  const std::vector<json::Value>* records = *held;
  auto of = owners_of(root, project_id);
  if (!of) return fail(std::move(of.error().message));
  // Collects just the records whose ranking differs from the stored one, or that have none stored,
  // and hands them over in a single write. With no differences nothing is written.
  std::map<std::string, json::Value> moved;
  for (const json::Value& r : *records) {
    json::Value ranked = (*of)(r);
    const json::Value* stored = features::field(r, "owners");
    if (!stored || !(*stored == ranked)) moved.emplace(std::string(features::record_id(r)), std::move(ranked));
  }
  if (moved.empty()) return {};
  if (auto w = records::set_owners_all(root, project_id, std::move(moved)); !w) return fail(w.error().text);
  return {};
}

}  // namespace rez::owners

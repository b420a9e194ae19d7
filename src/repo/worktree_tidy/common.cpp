// The live context, the small helpers, the state table, the Clean-up
// verdict and the provenance catalogue.
#include <array>
#include <fstream>
#include <mutex>
#include <system_error>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "repo/resolve/repo_report.hpp"
#include "repo/worktree_tidy/tidy.hpp"
#include "v2/project_reads/reads.hpp"

namespace rez::worktree_tidy {

namespace {

// Guards the one Sources object that sources_slot holds. Every read or replacement in this file
// goes through set_sources or sources, which take this lock first.
std::mutex g_sources_mu;
// A function-local static is built on first use, so the slot exists even when another file's
// static initialiser asks for it early.
Sources& sources_slot() {
  static Sources s;
  return s;
}

struct StateText {
  std::string_view name, word;
};
// Indexed by the numeric value of State, so the rows must stand in the enum's order. A state added
// in the middle of the enum needs its row at the same place, or every later state shows its
// neighbour's text.
constexpr std::array<StateText, kStateCount> kStates{{
    {"main", "main"},
    {"working", "working"},
    {"unknown", "unknown"},
    {"changes", "has changes"},
    {"merged", "merged"},
    {"merged-squash", "merged (squash)"},
    {"ready", "ready to merge"},
    {"stale", "stale"},
    {"in-progress", "in progress"},
    {"new", "new"},
    {"missing", "folder gone"},
}};

// Three days: 3 * 86400 seconds. state_of compares with >, so a last commit exactly this old does
// not yet count as stale.
constexpr std::int64_t kStaleSeconds = 259200;

// The size test keeps the root "/" whole, while "/r/wt//" becomes "/r/wt". The catalogue is keyed
// by this form, so read_catalog and origin_recorded must both apply it or lookups miss.
std::string strip_trailing_slashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

void set_sources(Sources s) {
  std::lock_guard lock(g_sources_mu);
  sources_slot() = std::move(s);
}

const Sources& sources() {
  std::lock_guard lock(g_sources_mu);
  return sources_slot();
}

// Replaces only the live places and leaves projects and workers as they were, so a caller can look
// again at what is running without rebuilding the context. With no source set the list becomes
// empty; old entries are not kept.
void refresh_live(LiveContext& cx) {
  const Sources& s = sources();
  cx.live = s.live_places ? s.live_places() : std::vector<LivePlace>{};
}

bool auto_remove_setting(const fs::path& root) {
  const Sources& s = sources();
  // With no source installed the setting counts as on.
  return s.auto_remove ? s.auto_remove(root) : true;
}

// Gathers what read_row needs besides git: the project folders, the live places and the agent
// workers. Missing pieces are not errors. A failed project listing leaves no projects, and a
// project with no repository path is left out, so its folder is not protected by owned_by_project.
LiveContext live_context(const fs::path& root, std::string_view project) {
  LiveContext cx;
  if (auto metas = project_reads::list_meta(root)) {
    for (const auto& m : *metas) {
      auto repo = resolve::project_repo_path(m.repo, m.working_dir, m.id);
      if (repo) cx.projects.push_back({m.id, fs::path(*repo)});
    }
  }
  refresh_live(cx);
  const Sources& s = sources();
  if (s.workers) cx.workers = s.workers(root, project);
  return cx;
}

// Resolves symlinks and dots so that two spellings of one folder compare equal. canonical fails on
// a path that does not exist, and the path then comes back unchanged, so a vanished folder matches
// by spelling alone.
fs::path comparable_path(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Compares whole path components, not characters: /r/wt/a/src is within /r/wt/a, but /r/wt/ab is
// not, because "ab" differs from "a". A folder counts as within itself.
bool path_within(const fs::path& inner, const fs::path& outer) {
  const fs::path a = comparable_path(inner).lexically_normal();
  const fs::path b = comparable_path(outer).lexically_normal();
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    // lexically_normal keeps a trailing slash as a last empty component. Without this break,
    // "/r/wt/a/" as the outer path would not contain "/r/wt/a".
    if (bi->empty() && std::next(bi) == b.end()) break;  // a trailing separator
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

// Only exactly 1 takes the singular, so zero reads "0 commits". The noun may carry its verb, as in
// "2 files are".
std::string count_noun(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// Trims the message before cutting at the newline, so leading blank lines do not yield an empty
// result. The limit of 160 counts characters, not bytes, and a cut line gets an ellipsis on top:
// 200 characters become 160 plus the ellipsis.
std::string first_line(std::string_view message) {
  std::string_view t = text::trim(message);
  std::string line(text::trim(t.substr(0, t.find('\n'))));
  if (text::char_count(line) <= 160) return line;
  std::size_t chars = 0, i = 0;
  while (i < line.size() && chars < 160) {
    // Steps over one lead byte, then over the UTF-8 continuation bytes (10xxxxxx) that follow it,
    // so the cut cannot fall inside a character. An "é" moves i by 2 and chars by 1.
    ++i;
    while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return line.substr(0, i) + "\u2026";
}

// Strips trailing slashes so "/r/a" and "/r/a/" give one key. Unlike strip_trailing_slashes this
// also empties "/", and nothing is resolved or normalised, so a lookup must use the same plain
// spelling.
std::set<std::string> path_keys(const std::vector<std::string>& paths) {
  std::set<std::string> out;
  for (const auto& p : paths) {
    std::string k = p;
    while (!k.empty() && k.back() == '/') k.pop_back();
    out.insert(std::move(k));
  }
  return out;
}

std::string_view state_name(State s) { return kStates[static_cast<std::size_t>(s)].name; }
std::string_view state_word(State s) { return kStates[static_cast<std::size_t>(s)].word; }

// The first test that holds wins, so the order is the rule. Whatever forbids judging the branch (a
// gone folder, something live, a git failure, uncommitted files) comes before any merge test, so a
// merged branch with one changed file is "changes". cleanup_verdict asks in the same order; change
// both together, or the state shown and the reason given will disagree.
State state_of(const WorktreeRow& r, std::int64_t now) {
  if (r.is_main || r.owned_by_project) return State::main;
  if (!r.folder_exists) return State::missing;
  if (r.live) return State::working;
  if (r.git_error) return State::unknown;
  if (r.dirty > 0) return State::changes;
  const bool ahead = r.ahead > 0;
  if (r.branch) {
    // Being level with the base is not enough. A new branch is level too, so own_commits separates
    // the two, and all_merged makes sure that no commit from its reflogs was left out of the base.
    if (!ahead && r.own_commits && r.all_merged) return State::merged;
    if (ahead && r.squash_match) return State::merged_squash;
  }
  if (ahead && r.ready) return State::ready;
  // Reached by a branch that never had commits of its own, and by a detached HEAD that is not
  // ahead, since read_row sets own_commits only for a branch.
  if (!ahead && !r.own_commits) return State::fresh;
  // A row whose commit time could not be read has no last_commit and falls through to in_progress;
  // it is not guessed to be stale.
  if (r.last_commit && now - *r.last_commit > kStaleSeconds) return State::stale;
  return State::in_progress;
}

// Decides whether a worktree may be cleaned up and gives the sentence shown for it. Just two paths
// allow removal: a branch ahead of the base with squash evidence, and a level branch whose own
// commits are all in the base. Every other path refuses with its reason, so a new case should
// refuse unless the merge is proved.
Verdict cleanup_verdict(const WorktreeRow& r, std::string_view base_text) {
  const std::string base(base_text);
  if (r.is_main) return {false, "the repository's main checkout is never removed"};
  if (r.owned_by_project)
    return {false, "it is the folder of the REZ project '" + *r.owned_by_project +
                       "' (that project's repository path points here)"};
  if (!r.folder_exists)
    return {false,
            "its folder is not there (a drive that is not mounted looks the same), so it is kept; `git worktree "
            "prune` clears git's record once you are sure"};
  if (r.live) return {false, *r.live + " is live in it; stop it first"};
  if (r.git_error)
    return {false, "git could not read it (" + *r.git_error + "), so it is kept; try again when the repository answers"};
  if (r.dirty > 0) return {false, count_noun(r.dirty, "file is", "files are") + " not committed"};
  // Without a branch read_row runs no merge check, so squash_match and all_merged say nothing here
  // and the answer must be a refusal.
  if (!r.branch) return {false, "it is on no branch (a detached HEAD), so there is no merge to go by"};
  const std::string& b = *r.branch;
  if (r.ahead > 0 && r.squash_match)
    return {true, b + " was merged into " + base + " as a squash or rebase: " + *r.squash_match};
  // The squash case has returned above, so here the commits are ahead with no proof that the base
  // holds them.
  if (r.ahead > 0) return {false, count_noun(r.ahead, "commit", "commits") + " on " + b + " not in " + base + " yet"};
  if (r.own_commits && r.all_merged) return {true, b + " is merged into " + base + " and nothing is uncommitted"};
  // ahead is 0 here, yet the reflogs hold commits outside the base, as after `git reset --hard`
  // back to it. Without this branch the reset work would be reported as no work at all.
  if (r.own_commits)
    return {false, b + " once held commits that are not in " + base +
                       " (it was reset or rewritten, not merged); they would be lost with it"};
  return {false, b + " has no work of its own yet, so nothing was merged; remove it by hand if it is not needed"};
}

// ---------------------------------------------------------------- the catalogue

const json::Record<Provenance>& Provenance::json_record() {
  using P = Provenance;
  // Built once, on the first call. The quoted names are the keys written to worktrees.jsonl, so
  // renaming one makes lines already on disk read differently.
  static const auto r = json::record<P>(
      "Provenance", json::field("path", &P::path), json::field("project", &P::project).defaulted().skip_if_empty(),
      json::field("branch", &P::branch).defaulted().skip_if_empty(),
      json::field("base", &P::base).defaulted().skip_if_empty(), json::field("createdAt", &P::created_at),
      json::field("createdBy", &P::created_by), json::field("task", &P::task).defaulted().skip_if_empty(),
      json::field("purpose", &P::purpose).defaulted().skip_if_empty());
  return r;
}

fs::path catalog_path(const fs::path& root) { return root / ".rez-catalog" / "worktrees.jsonl"; }

// Creates the catalogue folder when needed and adds one JSON line. Earlier lines are not edited: a
// newer record for the same path is simply appended, and read_catalog lets the later one win.
Status append_provenance(const fs::path& root, const Provenance& record) {
  const fs::path file = catalog_path(root);
  if (auto made = paths::create_dirs(file.parent_path()); !made)
    return std::unexpected(file.parent_path().string() + ": " + made.error().message);
  const std::string line = json::write(json::to_value(record)) + "\n";
  // One whole line per append: O_APPEND keeps two writers' lines apart.
  std::ofstream out(file, std::ios::app | std::ios::binary);
  if (!out) return std::unexpected(file.string() + ": could not open it for appending");
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  // The stream buffers the write, so a full disk may show only at the flush. Testing the stream
  // before it could report success for a line that did not reach the file.
  out.flush();
  if (!out) return std::unexpected(file.string() + ": the line could not be written");
  return {};
}

// Maps each normalised path to its newest record. A catalogue that is absent or cannot be opened
// gives an empty map, and a blank or unreadable line is skipped, so one damaged line does not hide
// the others.
std::map<std::string, Provenance> read_catalog(const fs::path& root) {
  std::map<std::string, Provenance> out;
  std::ifstream in(catalog_path(root), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view t = text::trim(line);
    if (t.empty()) continue;
    auto rec = json::read<Provenance>(t);
    if (!rec) continue;
    std::string key = strip_trailing_slashes(paths::normalize(rec->path, false));
    // Assignment, not insert: lines are in append order, so the last record for a reused path
    // replaces the earlier ones. The key is taken before the record is moved from.
    out[key] = std::move(*rec);
  }
  return out;
}

// ---------------------------------------------------------------- origins

const json::Record<WorktreeOrigin>& WorktreeOrigin::json_record() {
  using O = WorktreeOrigin;
  static const auto r = json::record<O>(
      "WorktreeOrigin", json::field("createdBy", &O::created_by), json::field("label", &O::label),
      json::field("source", &O::source), json::field("sourceLabel", &O::source_label),
      json::field("createdAt", &O::created_at).skip_if_empty(), json::field("base", &O::base).skip_if_empty(),
      json::field("task", &O::task).skip_if_empty(), json::field("purpose", &O::purpose).skip_if_empty());
  return r;
}

// Turns a creator such as "seat:ana" into a label for people. Only the first colon splits, so
// "seat:a:b" names the seat "a:b". "person" must stand alone to become "you"; "person:x", or
// "seat" without a colon, is shown as it is.
WorktreeOrigin origin_of(std::string_view by, std::string_view source, std::string_view source_label) {
  WorktreeOrigin o;
  o.created_by = std::string(by);
  o.source = std::string(source);
  o.source_label = std::string(source_label);
  const auto colon = by.find(':');
  const std::string_view kind = by.substr(0, colon);
  const std::string rest = colon == std::string_view::npos ? std::string() : std::string(by.substr(colon + 1));
  if (colon == std::string_view::npos && by == "person")
    o.label = "you";
  else if (colon != std::string_view::npos && kind == "agent")
    o.label = "an agent (" + rest + ")";
  else if (colon != std::string_view::npos && kind == "seat")
    o.label = "agent seat '" + rest + "'";
  else if (colon != std::string_view::npos && kind == "orch")
    o.label = "orchestration node '" + rest + "'";
  else
    o.label = std::string(by);
  return o;
}

// Tries the evidence from strongest to weakest: the catalogue record, then an agent worker whose
// folder lies in the worktree, then an agent/ branch name. None means that fill_origins should ask
// the recent runs.
std::optional<WorktreeOrigin> origin_recorded(const std::string& path, const std::optional<std::string>& branch,
                                              const std::map<std::string, Provenance>& catalog,
                                              const std::vector<AgentWorker>& workers) {
  const std::string key = strip_trailing_slashes(paths::normalize(path, false));
  if (auto it = catalog.find(key); it != catalog.end()) {
    const Provenance& e = it->second;
    // A record of another branch belongs to an earlier worktree at this path.
    if (!(branch && e.branch && *e.branch != *branch)) {
      WorktreeOrigin o = origin_of(e.created_by, "recorded", "recorded when REZ made it");
      o.created_at = e.created_at;
      o.base = e.base;
      o.task = e.task;
      o.purpose = e.purpose;
      return o;
    }
  }
  for (const auto& w : workers) {
    if (!path_within(w.folder, fs::path(path))) continue;
    if (!text::trim(w.name).empty())
      return origin_of("seat:" + w.name, "worker", "the agent worker '" + w.name + "' ran in it");
    // The first worker found in the folder settles the matter. If its name is blank the search
    // stops and the branch name is tried, instead of crediting another worker.
    break;
  }
  // "agent/" is six characters, so the size test asks for a name after it: "agent/fix" gives the
  // seat "fix", and a bare "agent/" gives nothing.
  if (branch && branch->size() > 6 && branch->starts_with("agent/")) {
    const std::string name = branch->substr(6);
    return origin_of("seat:" + name, "branch", "its branch is agent/" + name + ", the kind REZ makes for an agent");
  }
  return std::nullopt;
}

// Takes the first run whose folder lies in the worktree, so the list must be ordered newest first
// for the "newest recorded run" wording to hold.
std::optional<WorktreeOrigin> origin_from_runs(const std::string& path, const std::vector<RecentRun>& runs) {
  for (const auto& run : runs) {
    if (!path_within(run.folder, fs::path(path))) continue;
    // A newest run with no creator ends the search. Going on would credit an older run's creator
    // for it.
    if (text::trim(run.created_by).empty()) return std::nullopt;
    WorktreeOrigin o = origin_of(run.created_by, "work-record", "the newest recorded run in it");
    o.base = run.base;
    o.task = run.task;
    return o;
  }
  return std::nullopt;
}

// Fills the origin of each row but the main checkout. The runs callback is called at most once,
// and not at all when every row was settled from the catalogue, workers or branch names, which
// spares the lookup.
void fill_origins(std::vector<StateRow>& rows, const std::map<std::string, Provenance>& catalog,
                  const std::vector<AgentWorker>& workers, const std::function<std::vector<RecentRun>()>& runs) {
  std::vector<std::size_t> left;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].is_main) continue;
    rows[i].origin = origin_recorded(rows[i].path, rows[i].branch, catalog, workers);
    if (!rows[i].origin) left.push_back(i);
  }
  if (left.empty() || !runs) return;
  const std::vector<RecentRun> recent = runs();
  for (std::size_t i : left) rows[i].origin = origin_from_runs(rows[i].path, recent);
}

std::vector<RecentRun> recent_runs(const fs::path& root, std::string_view project) {
  const auto& source = sources().recent_runs;
  if (!source) return {};
  return source(root, project);
}

// An id starting with "orc-" is looked up as an orchestration job; when found, the creator is the
// job's node, and the job's task replaces the one passed in. If no job is found the id is treated
// as a seat, so "orc-7" gives "seat:orc-7".
Requester requester(std::string_view id, const std::optional<std::string>& task,
                    const std::optional<std::string>& purpose,
                    const std::function<std::optional<OrchJob>(std::string_view id)>& find_job) {
  if (id.size() > 3 && id.starts_with("orc-") && find_job)
    if (auto job = find_job(id)) return {"orch:" + job->node, purpose, job->task};
  return {"seat:" + std::string(id), purpose, task};
}

// Reduces a recorded kind to the forms origin_of labels: "lead:ana" and "agent:ana" both become
// "seat:ana", and "orch:n1" stays. A plain "person" wins over a given seat, while an unknown kind
// falls back to the seat and then to "person".
std::string created_by(const std::optional<std::string>& kind_text, const std::optional<std::string>& seat) {
  if (kind_text) {
    const std::string_view k = *kind_text;
    const auto colon = k.find(':');
    const std::string_view kind = k.substr(0, colon);
    if (colon == std::string_view::npos && k == "person") return "person";
    if (colon != std::string_view::npos) {
      const std::string rest(k.substr(colon + 1));
      if (kind == "orch") return "orch:" + rest;
      if (kind == "lead" || kind == "agent") return "seat:" + rest;
    }
  }
  if (seat && !seat->empty()) return "seat:" + *seat;
  return "person";
}

// The most specific identity wins: a seat that is not blank, then the client, then whether a
// terminal is in use. A bare "agent:" names nobody, so the size test lets it fall through to the
// terminal choice.
std::string owner_label(std::string_view client, const std::optional<std::string>& seat, bool terminal) {
  if (seat && !text::trim(*seat).empty()) return "seat:" + std::string(text::trim(*seat));
  if (client == "mcp") return "agent:mcp";
  if (client.starts_with("agent:") && client.size() > 6) return std::string(client);
  return terminal ? "agent:cli" : "person";
}

std::optional<std::string> purpose_line(std::string_view task) {
  if (task.empty()) return std::nullopt;
  std::string_view line = task.substr(0, task.find('\n'));
  if (line.starts_with("Goal:")) line = text::trim(line.substr(5));
  std::string title(line);
  // Only a long title goes through first_line, which cuts it to 160 characters and adds the
  // ellipsis.
  if (text::char_count(title) > 160) title = first_line(title);
  return title;
}

Result<fs::path> worktrees_folder(const fs::path& base, std::string_view project_id) {
  const std::string project(project_id);
  // The id becomes one folder name under .worktrees. A slash, "." or ".." would place the worktree
  // in another folder, and an empty id would give .worktrees itself.
  if (project.empty() || project.find('/') != std::string::npos || project == "." || project == "..")
    return fail("'" + project + "' is not a project id a worktree can be made for");
  const fs::path worktrees = base / ".worktrees";
  if (auto made = paths::create_dirs(worktrees / project); !made)
    return std::unexpected((worktrees / project).string() + ": " + made.error().message);
  const fs::path ignore = worktrees / ".gitignore";
  std::error_code ec;
  // The "*" makes git ignore everything below .worktrees, this file included, so the worktrees do
  // not show as untracked files in the repository. symlink_status does not follow links, so even a
  // dangling link counts as present and is left alone. A failed write is ignored, and the folder
  // is still returned.
  if (!fs::exists(fs::symlink_status(ignore, ec))) (void)paths::write_atomic(ignore, "*\n");
  return worktrees / project;
}

// ---------------------------------------------------------------- words

std::string stat_summary(const git::WorktreeStat& st) {
  if (st.clean) return "nothing in it that the repository's branch does not have";
  std::vector<std::string> parts;
  auto detail = [](const std::string& d) { return d.empty() ? std::string() : " (" + d + ")"; };
  if (st.ahead != 0)
    parts.push_back(std::to_string(st.ahead) + (st.ahead == 1 ? " commit" : " commits") + " ahead of " + st.base +
                    detail(st.committed));
  if (st.dirty_count != 0)
    parts.push_back(std::to_string(st.dirty_count) + (st.dirty_count == 1 ? " uncommitted path" : " uncommitted paths") +
                    detail(st.uncommitted));
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

// Says what a deletion would destroy. Uncommitted paths are lost in any case; commits are lost
// only if the branch is deleted too or there is no branch to hold them. With 2 commits ahead and
// the branch kept, the text says nothing is lost and adds that the 2 commits stay on the branch.
std::string lost_text(const std::optional<git::WorktreeStat>& held, const std::optional<std::string>& branch,
                      std::string_view base_text, bool branch_goes) {
  if (!held) return "git could not say what it holds";
  const std::string base(base_text);
  std::vector<std::string> losses;
  if (held->dirty_count > 0) {
    // The paths themselves, as the short status names them.
    std::string names;
    for (const auto& line : held->dirty) {
      // A short status line is two status letters, a space and the path, so "M  src/a.c" gives
      // "src/a.c" from position 3. A line too short for that is shown whole.
      std::string_view p = line.size() > 3 ? std::string_view(line).substr(3) : std::string_view(line);
      names += (names.empty() ? "" : ", ") + std::string(p);
    }
    // The list of paths may be shorter than the count; the ellipsis shows that more paths are
    // affected than are named.
    if (held->dirty_count > held->dirty.size()) names += ", …";
    losses.push_back(count_noun(held->dirty_count, "uncommitted path", "uncommitted paths") +
                     (names.empty() ? "" : " (" + names + ")"));
  }
  if (held->ahead > 0 && (branch_goes || !branch))
    losses.push_back(count_noun(held->ahead, "commit", "commits") + " not in " + base +
                     (held->committed.empty() ? "" : " (" + held->committed + ")"));
  std::string out;
  if (!losses.empty()) {
    out = "deleting it loses ";
    for (std::size_t i = 0; i < losses.size(); ++i) out += (i ? " and " : "") + losses[i];
  } else {
    out = "deleting it loses nothing " + base + " does not have";
  }
  if (held->ahead > 0 && branch && !branch_goes)
    out += "; its " + count_noun(held->ahead, "commit", "commits") + " not in " + base + " " +
           (held->ahead == 1 ? "stays" : "stay") + " on the branch " + *branch;
  return out;
}

}  // namespace rez::worktree_tidy

/*
 * Polls the remotes of watched repositories and queues an automation start for each matching
 * branch that moved. Arming a trigger stores a watch and starts the worker thread if none runs;
 * the worker ends once no watch is left. Each pass takes the repositories that are due, lists
 * their remote heads, compares them with the tips each watch saw last and hands the differences to
 * build_events. A push made by the service skips the poll and goes there directly. One mutex
 * guards the watches, due times, limits and pacing, and it is released before git runs or a start
 * is queued.
 */
#include "automations/artifacts_watch/artifacts_watch.hpp"

#include <cctype>

#include <map>
#include <mutex>
#include <thread>

#include "automations/git_trigger/git_trigger.hpp"
#include "automations/refs/ref_moves.hpp"
#include "automations/trigger_sources/glob.hpp"
#include "base/clock/clock.hpp"
#include "base/text/text.hpp"
#include "repo/git/run.hpp"
#include "repo/git/sync.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::artifacts_watch {

namespace {

std::string text_of(const json::Value* v) { return v && v->is_string() ? v->as_string() : std::string(); }

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Blank lines are kept, but a final newline adds no empty last line: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t nl; (nl = s.find('\n', from)) != std::string::npos; from = nl + 1) out.push_back(s.substr(from, nl - from));
  if (from < s.size()) out.push_back(s.substr(from));
  return out;
}

struct Watch {
  trigger_sources::EngineHandle engine;
  std::string project;
  // `folder` is where git is run; `repository` is the key that worktrees of one repository share,
  // and due times and status go by it.
  fs::path folder, repository;
  std::string pattern = "*";
  // Unset until the first good read. An empty map is something else: the remote was read and had
  // no branches, so the next branch to appear counts as created.
  std::optional<std::map<std::string, std::string>> tips;
  std::optional<std::int64_t> last_event_ms;
  // Why the last read did not work, shown by health(); a good read clears it.
  std::optional<std::string> status;
};

// One branch move for one automation. It holds copies, so it stays usable after the lock is
// released and even if the watch is erased meanwhile. No `before` means the branch is new.
struct Change {
  std::string automation_id, project;
  trigger_sources::EngineHandle engine;
  std::string branch, after;
  std::optional<std::string> before;
};

std::mutex g_mu;
std::map<std::string, Watch, std::less<>> g_watches;
// Due times belong to the repository, not to the watch, so ten automations on one repository cause
// one read.
std::map<fs::path, std::chrono::steady_clock::time_point> g_due;
// Keyed by the remote's address: different repositories with the same remote share one window.
std::map<std::string, trigger_sources::RateWindow> g_limits;
bool g_running = false;
// The first is the gap between two reads of one repository, the second the worker's pause between
// passes.
std::chrono::milliseconds g_poll_every{60'000}, g_tick{5'000};

// The remote to read: "mossgate", else "origin", else the first.
std::optional<std::string> preferred_remote(const fs::path& folder) {
  auto listed = refs::run_git(folder, {"remote"});
  if (!listed) return std::nullopt;
  const std::vector<std::string> names = lines_of(*listed);
  for (std::string_view want : {"mossgate", "origin"})
    for (const auto& n : names)
      if (trim(n) == want) return std::string(want);
  for (const auto& n : names)
    if (!trim(n).empty()) return trim(n);
  return std::nullopt;
}

// The runs of one repository's moves: one payload per move, shared.
void build_events(const std::vector<Change>& changes, const fs::path& folder, const std::string& remote,
                  const std::string& url, bool own) {
  std::map<std::string, json::Value> payloads;
  for (const Change& c : changes) {
    // The key spells out the whole move, with "-" for a missing old tip. Two automations on the
    // same move find the same entry, so git log runs once for both.
    const std::string move = c.branch + ":" + c.before.value_or("-") + ":" + c.after;
    auto p = payloads.find(move);
    if (p == payloads.end()) {
      // The heads are listed without fetching, so the new commit may not be in the local
      // repository. The event then still goes out, with commitsKnown false and an empty commit
      // list.
      const bool known = commit_exists(folder, c.after);
      json::Array commits;
      if (known) {
        std::vector<std::string> args{"log", "--format=%H%x1f%an%x1f%aI%x1f%P%x1f%s", "-n", "50"};
        // With both ends present the range lists only what the move added. For a new branch, or an
        // old tip that is not here, the log runs back from the new tip; either way it stops at 50
        // commits.
        args.push_back(c.before && commit_exists(folder, *c.before) ? *c.before + ".." + c.after : c.after);
        if (auto log = refs::run_git(folder, args))
          for (const auto& l : lines_of(*log))
            if (auto commit = refs::parse_commit_line(l)) commits.push_back(refs::commit_json(*commit));
      }
      json::Object o;
      o.push_back("event", "push");
      o.push_back("ref", "refs/remotes/" + remote + "/" + c.branch);
      o.push_back("branch", c.branch);
      o.push_back("remote", remote);
      o.push_back("after", c.after);
      o.push_back("created", !c.before.has_value());
      o.push_back("rewritten", false);
      o.push_back("commitCount", static_cast<std::uint64_t>(commits.size()));
      o.push_back("commits", std::move(commits));
      o.push_back("before", c.before ? json::Value(*c.before) : json::Value());
      o.push_back("source", "artifacts");
      o.push_back("own", own);
      o.push_back("commitsKnown", known);
      o.push_back("artifacts", json::Value());
      p = payloads.emplace(move, json::Value(std::move(o))).first;
    }
    // A copy, because the project is set per automation and the cached payload serves the others
    // too.
    json::Value payload = p->second;
    payload.get_object()->set("project", c.project);
    // The third value identifies the move, for example "artifacts:/r/remote.git:main:-:" and the
    // new hash for a created branch. A push told through notify_own_push and seen later by the
    // poll gets the same one if address and old tip agree.
    c.engine->queue_start(trigger_sources::SourceRequest{
        c.automation_id, "event", "artifacts:" + url + ":" + c.branch + ":" + c.before.value_or("-") + ":" + c.after,
        std::move(payload), std::nullopt});
    std::lock_guard lk(g_mu);
    // Looked up again by id, since the automation may have been stopped after its Change was
    // copied.
    if (auto w = g_watches.find(c.automation_id); w != g_watches.end()) w->second.last_event_ms = clock::now_unix_ms();
  }
}

void set_status(const fs::path& repository, std::optional<std::string> status) {
  std::lock_guard lk(g_mu);
  for (auto& [id, w] : g_watches)
    if (w.repository == repository) w.status = status;
}

// One round over the due repositories. The lock is taken in short pieces, so watches may come and
// go between the steps and nothing found under one lock is relied on under the next.
void pass() {
  std::vector<fs::path> due;
  {
    std::lock_guard lk(g_mu);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [id, w] : g_watches) {
      auto d = g_due.find(w.repository);
      if (d == g_due.end() || d->second <= now) {
        // Moving the due time on at once does two things: a second watch of the same repository no
        // longer finds it due, and a read that fails waits the full interval instead of being
        // tried again at each tick.
        g_due[w.repository] = now + g_poll_every;
        due.push_back(w.repository);
      }
    }
  }
  for (const fs::path& repository : due) {
    fs::path folder;
    {
      std::lock_guard lk(g_mu);
      // The folder of any watch with this key will do, since worktrees of one repository share its
      // remotes. It stays empty if the last such watch was stopped since the list was made.
      for (const auto& [id, w] : g_watches)
        if (w.repository == repository) folder = w.folder;
    }
    if (folder.empty()) continue;
    std::error_code ec;
    if (!fs::exists(folder / ".git", ec)) {
      set_status(repository, "the repository folder " + folder.string() + " is not there (or is not a git repository any more)");
      continue;
    }
    auto remote = preferred_remote(folder);
    if (!remote) {
      set_status(repository,
                 "this project's code is not in Ruz Irazuzaru yet (its repository has no remote); it is sent there "
                 "once the project is linked and you are signed in");
      continue;
    }
    auto url_text = refs::run_git(folder, {"remote", "get-url", *remote});
    const std::string url = url_text ? trim(*url_text) : *remote;
    {
      std::lock_guard lk(g_mu);
      auto lim = g_limits.try_emplace(url, std::chrono::seconds(10), 10).first;
      if (!lim->second.try_admit(std::chrono::steady_clock::now())) {
        // Overrides the due time set above, so a read held back by the limit is tried at the next
        // tick (5 s) and not after a full minute.
        g_due[repository] = std::chrono::steady_clock::now() + g_tick;
        continue;
      }
    }
    // Asked before the heads are read. If it were refused afterwards, the new tips would already
    // be recorded and the move would never start a run.
    if (!trigger_sources::allow_fire_now("event:artifacts")) {
      std::lock_guard lk(g_mu);
      g_due[repository] = std::chrono::steady_clock::now() + g_tick;
      continue;
    }
    RemoteHeads heads = remote_heads(folder, *remote, url);
    // Neither failure touches the recorded tips. Moves made during an outage therefore show up at
    // the next good read, as one step from the last tip seen to the current one.
    if (heads.kind == RemoteHeads::Kind::AccessRefused) {
      set_status(repository, "Ruz Irazuzaru would not let REZ read the repository (" + heads.sentence +
                                 "); sign in again, or open the project's Git tab");
      continue;
    }
    if (heads.kind == RemoteHeads::Kind::Failed) {
      set_status(repository, "could not read the repository on Ruz Irazuzaru: " + heads.sentence);
      continue;
    }
    std::map<std::string, std::string> tips;
    for (const auto& h : heads.heads) tips[h.branch] = h.hash;
    std::vector<Change> changes;
    {
      std::lock_guard lk(g_mu);
      for (auto& [id, w] : g_watches) {
        if (w.repository != repository) continue;
        w.status.reset();
        std::optional<std::map<std::string, std::string>> before = std::move(w.tips);
        // Each watch keeps its own tips. One armed later on a repository already being read still
        // gets a first read that only records, while the older watches compare as usual.
        w.tips = tips;
        if (!before) continue;  // the first read only records
        // Only branches that exist now are walked, so a deleted branch starts nothing. It also
        // drops out of the tips, and if it comes back it counts as created.
        for (const auto& [branch, hash] : tips) {
          auto old = before->find(branch);
          if (old != before->end() && old->second == hash) continue;
          // Filtered only here, after all tips were stored, so a branch that doesn't match is
          // still kept up to date. Skipping automation branches keeps a push to one of them from
          // starting further runs.
          if (!trigger_sources::glob::matches(w.pattern, branch) || refs::is_automation_branch(branch)) continue;
          changes.push_back(Change{id, w.project, w.engine, branch, hash,
                                   old == before->end() ? std::nullopt : std::optional<std::string>(old->second)});
        }
      }
    }
    // Must run without the lock: it calls git, and it takes the same non-recursive mutex itself.
    build_events(changes, folder, *remote, url, false);
  }
}

void worker() {
  for (;;) {
    {
      std::lock_guard lk(g_mu);
      if (g_watches.empty()) {
        // Cleared under the same lock that found no watches. A start() that comes later sees false
        // and makes a new thread, and one that came earlier has left a watch that keeps this
        // thread going.
        g_running = false;
        g_due.clear();
        return;
      }
    }
    std::chrono::milliseconds tick;
    // An exception caught here doesn't end the worker: each watch shows the sentence, and the next
    // pass follows after 30 s.
    try {
      pass();
      std::lock_guard lk(g_mu);
      tick = g_tick;
    } catch (...) {
      logs::error_detail("automations", "the Artifacts watcher stopped unexpectedly; it starts again in a moment");
      {
        std::lock_guard lk(g_mu);
        for (auto& [id, w] : g_watches) w.status = "the Artifacts watcher stopped unexpectedly and starts again in a moment";
      }
      tick = std::chrono::seconds(30);
    }
    const auto until = std::chrono::steady_clock::now() + tick;
    // Slept in slices of 100 ms so that the thread soon notices when the last watch goes. A watch
    // armed during the pause waits for the rest of it, at most one tick.
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::lock_guard lk(g_mu);
      if (g_watches.empty()) break;
    }
  }
}

class Source final : public trigger_sources::TriggerSource {
 public:
  std::string name() const override { return "event:artifacts"; }
  std::uint32_t fire_limit() const override { return 30; }
  // Checks the document and the folder before anything is stored, so a refused trigger leaves an
  // earlier watch of the same id untouched. The slower look at the repository is done before the
  // lock is taken.
  Status start(const automations::AutomationEntry& a, const trigger_sources::EngineHandle& engine) override {
    const json::Value* t = a.document ? a.document->find("trigger") : nullptr;
    if (!t || text_of(t->find("kind")) != "event") return fail("this is not an event trigger");
    if (text_of(t->find("source")) != "artifacts") return fail("this is not an Artifacts trigger");
    // The key's mere presence is refused, whatever its value.
    if (t->find("filter"))
      return fail("an Artifacts trigger has no filter: name the branch in \"What changes\" (main, release/*, empty "
                  "for every branch)");
    if (!a.project)
      return fail("an Artifacts trigger watches a project's repository, and this automation belongs to no project: "
                  "make it a project's automation");
    std::optional<fs::path> folder = engine && engine->repository_of ? engine->repository_of(*a.project) : std::nullopt;
    if (!folder) return fail("project '" + *a.project + "' has no repository folder to watch; set its repository in the Git tab");
    std::error_code ec;
    // Only existence is tested, because in a linked worktree .git is a file and not a folder.
    if (!fs::exists(*folder / ".git", ec))
      return fail(folder->string() + " is not a git repository — there is no .git in it. Run `git init` there first.");
    Watch w;
    w.engine = engine;
    w.project = *a.project;
    w.folder = *folder;
    // Without a key the folder itself serves as one; the watch works, but other worktrees are then
    // not recognised as the same repository.
    w.repository = repo_key(*folder).value_or(*folder);
    // A blank entity leaves the pattern at "*", which is each branch.
    if (std::string e = trim(text_of(t->find("entity"))); !e.empty()) w.pattern = e;
    std::lock_guard lk(g_mu);
    // Due at once, so the tips are recorded in the next pass and not up to a minute later, when
    // moves made in between would be missed.
    g_due[w.repository] = std::chrono::steady_clock::now();
    // Arming the same id again replaces its watch. The tips start empty, so the first read only
    // records once more.
    g_watches[a.id] = std::move(w);
    if (!g_running) {
      try {
        // Started with the lock held: the worker's first step is to take it, so it cannot look at
        // g_running before the flag is set below. If no thread can be had, the watch is removed,
        // as nothing would serve it.
        runtime_threads::start_thread("automation-artifacts", [] { worker(); });
      } catch (const std::exception& e) {
        g_watches.erase(a.id);
        return fail(std::string("could not start the watcher: ") + e.what());
      }
      g_running = true;
    }
    return {};
  }
  // The worker is not told; it finds the map empty by itself. An unknown id changes nothing.
  void stop(const automations::AutomationEntry& a) override {
    std::lock_guard lk(g_mu);
    if (auto it = g_watches.find(a.id); it != g_watches.end()) g_watches.erase(it);
  }
  std::optional<trigger_sources::SourceHealth> health(const automations::AutomationEntry& a) override {
    std::lock_guard lk(g_mu);
    auto it = g_watches.find(a.id);
    if (it == g_watches.end()) return trigger_sources::SourceHealth{};
    return trigger_sources::health_of_messages(it->second.last_event_ms, it->second.status, std::nullopt);
  }
};

}  // namespace

std::optional<HeadRef> parse_head_line(std::string_view line) {
  const auto tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  const std::string hash = trim(line.substr(0, tab));
  const std::string ref = trim(line.substr(tab + 1));
  // Tags and other refs are dropped here, so only branches can count as moved.
  if (!ref.starts_with("refs/heads/")) return std::nullopt;
  if (!refs::is_commit_id(hash)) return std::nullopt;
  // 11 is the length of "refs/heads/": "refs/heads/release/1.2" gives the branch "release/1.2".
  return HeadRef{ref.substr(11), hash};
}

RemoteHeads remote_heads(const fs::path& folder, const std::string& remote, const std::string& url) {
  RemoteHeads out;
  // A remote on this machine's own disk needs no credential (the resolver
  // knows only hosts).
  const bool local = url.starts_with("/") || url.starts_with("file://");
  auto access = local ? Result<git::EnvPairs>(git::EnvPairs{}) : git_credentials::resolve_push_access(url, false);
  if (!access) {
    out.kind = RemoteHeads::Kind::AccessRefused;
    out.sentence = access.error().message;
    return out;
  }
  // Nothing may stop to ask a person: no prompt, ssh in batch mode.
  git::EnvPairs env{{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_SSH_COMMAND", "ssh -oBatchMode=yes"}};
  env.insert(env.end(), access->begin(), access->end());
  // An askpass program in the service's own environment is not run either.
  auto got = git::run(folder, {"-c", "core.askPass=true", "ls-remote", "--heads", remote}, std::chrono::seconds(30), env);
  if (!got) {
    out.kind = RemoteHeads::Kind::Failed;
    out.sentence = got.error().message;
    return out;
  }
  if (!got->success) {
    const std::string err = text::lossy_utf8(got->stderr_bytes);
    // Stands when git failed without writing a non-blank error line.
    out.sentence = "git ls-remote failed";
    for (const auto& l : lines_of(err))
      if (std::string t = trim(l); !t.empty()) {
        out.sentence = std::move(t);
        break;
      }
    // The refusal is looked for in the whole error text in lower case, not just in the line kept
    // as the sentence, since git may give the reason further down.
    std::string lower = err;
    for (char& ch : lower)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    out.kind = RemoteHeads::Kind::Failed;
    for (std::string_view m : {"authentication failed", "invalid username or password", "permission denied",
                               "unauthorized", "forbidden", "could not read username"})
      if (lower.find(m) != std::string::npos) out.kind = RemoteHeads::Kind::AccessRefused;
    // A status number counts only as a word of its own: the same digits
    // inside a path or a longer number ("…/rez-test-2893844012…") are not one.
    for (std::string_view code : {"401", "403"})
      for (std::size_t at = lower.find(code); at != std::string::npos; at = lower.find(code, at + 1)) {
        // Letters, digits and the four marks / _ - . join a number to its surroundings. "error:
        // 403" counts, with a space before it and the end after; "/401/403-x.git" doesn't, as both
        // numbers touch a slash.
        const auto apart = [](char c) { return !std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '_' && c != '-' && c != '.'; };
        const bool before = at == 0 || apart(lower[at - 1]);
        const bool after = at + code.size() >= lower.size() || apart(lower[at + code.size()]);
        if (before && after) out.kind = RemoteHeads::Kind::AccessRefused;
      }
    return out;
  }
  // A remote without branches also ends here, with an empty list, and isn't a failure.
  out.kind = RemoteHeads::Kind::Heads;
  for (auto& l : lines_of(text::lossy_utf8(got->stdout_bytes))) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (auto h = parse_head_line(l)) out.heads.push_back(std::move(*h));
  }
  return out;
}

std::optional<fs::path> repo_key(const fs::path& folder) { return git_trigger::repository_key(folder); }

bool commit_exists(const fs::path& folder, const std::string& commit) {
  // "^{commit}" makes git resolve the id to a commit, so an existing tree or blob gives false,
  // while an annotated tag of a commit gives true.
  return refs::run_git(folder, {"cat-file", "-e", commit + "^{commit}"}).has_value();
}

void set_pacing(std::chrono::milliseconds poll_every, std::chrono::milliseconds tick) {
  // Due times already set stay as they are; the new interval counts from a repository's next read.
  std::lock_guard lk(g_mu);
  g_poll_every = poll_every;
  g_tick = tick;
}

void notify_own_push(const fs::path& folder, const std::string& remote, const std::string& branch,
                     const std::optional<std::string>& before, const std::string& after) {
  // A push that left the branch where it was is no move, and automation branches are skipped as in
  // the poll.
  if ((before && *before == after) || refs::is_automation_branch(branch)) return;
  const fs::path key = repo_key(folder).value_or(folder);
  std::vector<Change> changes;
  {
    std::lock_guard lk(g_mu);
    // The matches point into g_watches and hold only under this lock, so what is needed is copied
    // out before it ends.
    for (const auto& [id, w] : matching_registrations(g_watches, key, branch))
      changes.push_back(Change{id, w->project, w->engine, branch, after, before});
  }
  if (changes.empty()) return;
  auto url = refs::run_git(folder, {"remote", "get-url", remote});
  build_events(changes, folder, remote, url ? trim(*url) : std::string(), true);
}

void register_kind() { trigger_sources::register_source(std::make_shared<Source>()); }

}  // namespace rez::artifacts_watch

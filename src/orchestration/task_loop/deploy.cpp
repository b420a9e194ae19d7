// The deploy stage: the rules of which targets a stage deploys and when it
// may, and the visits that start, watch and finish the jobs.
#include "orchestration/task_loop/deploy.hpp"

#include <mutex>

#include "base/env/env.hpp"
#include "base/json/value.hpp"
#include "base/text/text.hpp"
#include "governance/agent_grants/store.hpp"
#include "governance/standing_order/standing_order.hpp"
#include "project/collections/writes.hpp"
#include "project/project_store/project.hpp"
#include "providers/deployments/deployments.hpp"
#include "providers/deployments/jobs.hpp"
#include "repo/resolve/repo_report.hpp"
#include "service/known_values/known_values.hpp"
#include "service/logs/logs.hpp"

namespace rez::task_loop::deploy {

namespace lt = loop_templates;
using project::DeployTarget;

namespace {

// The limits nest: a start's refusal (300) or a failure reason (200) goes into a block message cut
// at 500. Twelve log lines of up to 200 characters can reach 2400, more than the 1500 a note
// holds, so the note is cut as well.
constexpr std::size_t kBlockedChars = 500, kStartReasonChars = 300, kShortChars = 200, kLogLines = 12,
                      kNoteChars = 1500;

// Lower-cased runs of ASCII letters and digits: "Staging-EU" gives "staging" and "eu". Every other
// byte separates, including the bytes of non-ASCII characters, and several separators in a row
// give no empty word.
std::vector<std::string> ascii_words(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) {
      cur.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else if (!cur.empty()) {
      words.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// Compares whole words, so "previews" does not count as "preview".
bool any_of_words(const std::vector<std::string>& words, std::initializer_list<std::string_view> set) {
  for (const auto& w : words)
    for (std::string_view s : set)
      if (w == s) return true;
  return false;
}

// The search goes on behind the inserted text, so a `to` that contains `from` cannot loop for
// ever; an empty `from` would match at every position and is turned away.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// The last `n` characters, never splitting one.
std::string last_chars(const std::string& s, std::size_t n) {
  std::size_t count = 0, at = s.size();
  while (at > 0 && count < n) {
    // Steps back over UTF-8 continuation bytes to the byte that begins the character. For "aé" (3
    // bytes) and n = 1, `at` goes from 3 to 2 and on to 1, and the result is "é".
    --at;
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    ++count;
  }
  return s.substr(at);
}

// Guards `starter_slot`; take it for every read or write of the slot.
std::mutex& starter_lock() {
  static std::mutex m;
  return m;
}
Starter& starter_slot() {
  static Starter s;
  return s;
}

// Copies the starter under the lock and calls it after the lock is released, so a slow start holds
// up nobody and a starter replaced meanwhile is not destroyed while it runs.
Result<json::Value> start_one(const Where& w, const std::string& target_id) {
  Starter s;
  {
    std::lock_guard lk(starter_lock());
    s = starter_slot();
  }
  if (s) return s(w, target_id);
  return deploy_targets::deploy_for_loop(w.root, w.project, target_id);
}

// `ref` names the stage here; in `url_item` the address takes that place and the stage moves to
// `note`.
json::Value note_item(const std::string& stage, const std::string& text) {
  return json::Value(json::Object{{"kind", json::Value("note")}, {"ref", json::Value("loop:" + stage)},
                                  {"note", json::Value(text)}});
}

json::Value url_item(const std::string& stage, const std::string& url) {
  return json::Value(
      json::Object{{"kind", json::Value("url")}, {"ref", json::Value(url)}, {"note", json::Value("loop:" + stage)}});
}

// Gives nothing for a missing result, a result that is no object, a missing key or a value that is
// no string, so callers can simply leave that part of their sentence out.
std::optional<std::string> text_member(const std::optional<json::Value>& v, std::string_view key) {
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* m = v->find(key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->as_string();
}

// One visit's fixed facts: where, which attempt, and what the stage is.
struct Ctx {
  // A reference: the `Where` given to `run_stage` has to outlive the context.
  const Where& w;
  std::string key;
  // Loop key, stage id and start time together. Every write of a visit passes it, so a visit that
  // read an earlier entry of the stage does not change a later one.
  DeployAttempt attempt;
  bool production = false;
  std::string task_id;
  std::optional<fs::path> repo;
  SplitTargets targets;
};

// Stores the block first and tells about it afterwards. The log line and the task's evidence
// follow only when this call made the change, so a repeated visit does not add them twice.
Visit block(const Ctx& c, const std::string& message, const std::optional<std::string>& note) {
  const std::string cut(text::truncate_chars(message, kBlockedChars));
  auto changed = set_deploy_blocked(c.w, c.attempt, cut, note);
  if (!changed) return std::unexpected(changed.error());
  if (*changed != DeployUpdate::Changed) return std::optional<LoopAnswer>();
  logs::warn(kLogScope, c.w.project + "/" + c.key + ": " + cut);
  // A loop without a task has no record to put the note on. When the patch fails, it is just
  // logged: the block is already stored, and that is what stops the stage.
  if (!c.task_id.empty()) {
    json::Object fields{{"evidenceAdd", json::Value(json::Array{note_item(c.attempt.stage, cut)})}};
    json::Object request{{"fields", json::Value(std::move(fields))}};
    auto patched = collections::patch(c.w.root, c.w.project, "tasks", c.task_id, request);
    if (!patched)
      logs::warn(kLogScope, c.w.project + ": a note of the " + c.attempt.stage + " stage could not be put on " +
                                c.task_id + ": " + patched.error().text);
  }
  return std::optional<LoopAnswer>();
}

// Records the outcome, then moves the loop on. `advance_loop` knows only the key, so the check
// that this attempt is still the current one rests on `complete_stage`; when that answers false,
// the loop must not be advanced.
Visit finish(const Ctx& c, Outcome outcome, const std::string& note, std::vector<json::Value> evidence) {
  auto done = complete_stage(c.w, c.attempt, outcome, std::move(evidence), note);
  if (!done) return std::unexpected(done.error());
  if (!*done) return std::optional<LoopAnswer>();
  auto next = advance_loop(c.w, c.key);
  if (!next) return std::unexpected(next.error());
  return std::optional<LoopAnswer>(std::move(*next));
}

// Writes every target down with an empty job id before the first start. If the process ends
// between the two, the next visit finds a list with no ids and goes to `check_jobs`, which blocks
// a production deploy instead of running it twice.
Visit start_jobs(const Ctx& c) {
  std::vector<std::string> names;
  std::vector<DeployJob> fresh;
  for (const auto& t : c.targets.machine) {
    names.push_back("'" + t.name + "'");
    fresh.push_back(DeployJob{t.id, t.name, ""});
  }
  auto applied = set_stage_deploys(c.w, c.attempt, fresh, "deploying " + text::join(names, ", "));
  if (!applied) return std::unexpected(applied.error());
  // The attempt did not take the list, so nothing may be started for it.
  if (!*applied) return std::optional<LoopAnswer>();
  std::vector<DeployJob> kept;
  std::optional<std::string> failure;
  for (const auto& t : c.targets.machine) {
    auto started = start_one(c.w, t.id);
    if (started) {
      const json::Value* id = started->find("id");
      // A job form without a string id is kept with an empty one, which `check_jobs` treats as
      // lost.
      kept.push_back(DeployJob{t.id, t.name, id && id->is_string() ? id->as_string() : std::string()});
      continue;
    }
    // The start was refused but a deploy of this target is already running: the stage takes that
    // job as its own and watches it.
    if (auto latest = machine_jobs::get(c.w.project, t.id); latest && latest->status == "running" && latest->kind == "deploy") {
      kept.push_back(DeployJob{t.id, t.name, latest->id});
      continue;
    }
    // The first refusal ends the round. With m1, m2, m3 and m2 refused, m1 keeps running and m3 is
    // not tried.
    failure = "the deploy of '" + t.name + "' could not start: " +
              clip(scrub_text(started.error().message, c.repo), kStartReasonChars);
    break;
  }
  // Comes before the block, so the jobs that did start are on record when a person looks at the
  // stage. The refused target and those behind it drop out of the list.
  auto recorded = set_deploys(c.w, c.attempt, kept);
  if (!recorded) return std::unexpected(recorded.error());
  if (failure) return block(c, *failure, std::nullopt);
  return std::optional<LoopAnswer>();
}

// Pairs each recorded deploy with its job in the registry, then decides in order: a lost job
// restarts or blocks, a running one means wait, a failed one blocks, and only when all are done
// does the stage finish.
Visit check_jobs(const Ctx& c, const std::vector<DeployJob>& deploys) {
  std::vector<std::pair<DeployJob, machine_jobs::MachineJob>> paired;
  for (const auto& d : deploys) {
    std::optional<machine_jobs::MachineJob> latest;
    if (!d.job.empty()) latest = machine_jobs::get(c.w.project, d.target);
    // A latest job of another kind says nothing about this deploy, so it counts as lost too.
    if (!latest || latest->kind != "deploy") {
      // A lost production deploy may have gone through, so a person has to look before it is
      // repeated; a preview is just deployed again.
      if (c.production)
        return block(c,
                     "the production deploy of '" + d.app +
                         "' was lost when REZ restarted, and it may have run: look at the app in the Deployments "
                         "view, then Try again in the window (a person's retry) or Skip this stage",
                     std::nullopt);
      // Drops the old records and starts every this-machine target afresh, not just the lost one.
      // If the start of one still deploying is refused, `start_jobs` picks up its running job.
      auto cleared = clear_stage_deploys(c.w, c.attempt);
      if (!cleared) return std::unexpected(cleared.error());
      logs::write_entry(logs::Level::Info, logs::kServiceSource, kLogScope,
                        c.w.project + "/" + c.key + ": the deploy of '" + d.app +
                            "' was lost when REZ restarted: starting it again");
      return start_jobs(c);
    }
    paired.emplace_back(d, std::move(*latest));
  }
  // One running job holds back the whole result, so a failure is reported only after the others
  // have ended and the message can name every failed target.
  for (const auto& [d, job] : paired)
    if (job.status == "running") return std::optional<LoopAnswer>();
  std::vector<std::string> messages, notes;
  for (const auto& [d, job] : paired) {
    // Running was ruled out above, so whatever is not "done" here counts as failed.
    if (job.status == "done") continue;
    messages.push_back("the deploy of '" + d.app + "' failed: " +
                       short_reason(scrub_text(job.error ? *job.error : "the job ended without saying why", c.repo)));
    std::vector<std::string> lines;
    const std::size_t from = job.lines.size() > kLogLines ? job.lines.size() - kLogLines : 0;
    for (std::size_t i = from; i < job.lines.size(); ++i) lines.push_back(item_summary(c.repo, job.lines[i]));
    notes.push_back("Last lines of the log of '" + d.app + "':\n" + text::join(lines, "\n"));
  }
  // Keeps the end of the joined logs, so when several targets failed it is the first one's lines
  // that are cut away.
  if (!messages.empty()) return block(c, text::join(messages, "; "), last_chars(text::join(notes, "\n\n"), kNoteChars));
  std::vector<std::string> items;
  std::vector<json::Value> urls;
  for (const auto& [d, job] : paired) {
    std::string item = "'" + d.app + "'";
    if (auto v = text_member(job.result, "version")) item += " version " + *v;
    if (auto u = text_member(job.result, "url"); u && (u->starts_with("http://") || u->starts_with("https://"))) {
      item += " at " + *u;
      urls.push_back(url_item(c.attempt.stage, *u));
    }
    items.push_back(std::move(item));
  }
  std::string note = "deployed " + text::join(items, ", ");
  if (!c.targets.other.empty())
    note += "; not deployed by REZ, its own CI deploys it: " + target_list(c.targets.other);
  std::vector<json::Value> evidence{note_item(c.attempt.stage, note)};
  for (auto& u : urls) evidence.push_back(std::move(u));
  return finish(c, Outcome::Done, note, std::move(evidence));
}

}  // namespace

// Errs towards production: an env with no known word, such as "QA", gives false, and
// `split_targets` then puts the target behind the approval.
bool is_preview_target(const DeployTarget& t) {
  if (!t.env) return false;
  const auto words = ascii_words(*t.env);
  if (any_of_words(words, {"release", "production", "prod", "live"})) return false;
  return any_of_words(words, {"dev", "test", "preview", "staging", "testing", "development"});
}

// Skips preview targets in a production run and all others in a preview run, so each target
// belongs to exactly one of the two.
SplitTargets split_targets(const std::vector<DeployTarget>& targets, bool production) {
  SplitTargets out;
  for (const auto& t : targets) {
    if (is_preview_target(t) == production) continue;
    (t.kind == "this-machine" ? out.machine : out.other).push_back(t);
  }
  return out;
}

// `index` has to be a valid position in `t.stages`; it is not checked.
bool approves_into(const Template& t, std::size_t index, std::string_view stage) {
  const Stage& s = t.stages[index];
  if (s.kind != lt::StageKind::Human) return false;
  auto it = s.on.find("approve");
  return (it != s.on.end() ? it->second : lt::default_target(t, index)) == stage;
}

// Needs the answer as well as the status: `consume_approvals` clears only the answer, so a used
// approval still shows as done but no longer counts here.
bool has_fresh_approval(const Template& t, const Loop& loop, const Stage& deploy) {
  for (std::size_t i = 0; i < t.stages.size(); ++i) {
    if (!approves_into(t, i, deploy.id)) continue;
    const StageRun* run = find_stage_state(loop, t.stages[i].id);
    if (run && run->status == "done" && run->answer == "approve") return true;
  }
  return false;
}

// Clears every stage that approves into the deploy, not just the first; one answer left behind
// would let a second production deploy through.
void consume_approvals(const Template& t, Loop& loop, const Stage& deploy) {
  for (std::size_t i = 0; i < t.stages.size(); ++i)
    if (approves_into(t, i, deploy.id)) stage_run_mut(loop, t.stages[i].id).answer.reset();
}

std::optional<std::string> preview_refusal(const Loop& loop, const StageRun& run) {
  if (run.answer == "go-on" || !loop.grant) return std::nullopt;
  auto grant = agent_grants::find_grant(*loop.grant);
  if (!grant) return std::nullopt;
  const auto order = grant_meta::standing_order(*grant);
  std::string word;
  // Only Alone lets the deploy go ahead; an action the standing order does not list is refused
  // just like "ask" and "never".
  switch (standing_order::verdict(order, kPreviewAction)) {
    case standing_order::Verdict::Alone: return std::nullopt;
    case standing_order::Verdict::Ask: word = "ask"; break;
    case standing_order::Verdict::Never: word = "never"; break;
    case standing_order::Verdict::Unlisted: word = "unlisted"; break;
  }
  return "the agent that began this loop does not deploy a preview on its own (its standing order says " + word +
         "): a person in the window tries this stage again";
}

// Cuts at the bar before clipping, so the limit applies to the reason alone and not to the details
// behind it.
std::string short_reason(std::string_view text) {
  const std::size_t bar = text.find(" | ");
  return clip(bar == std::string_view::npos ? text : text.substr(0, bar), kShortChars);
}

std::string target_list(const std::vector<DeployTarget>& targets) {
  std::vector<std::string> parts;
  for (const auto& t : targets) parts.push_back(t.name + " (" + t.kind + ")");
  return text::join(parts, ", ");
}

// The repository goes first because it often lies inside the home folder: with home replaced
// first, /home/someone/src/shop would read ~/src/shop and no longer match. The length limits keep
// a path of "/" from replacing every slash.
std::string scrub_text(std::string_view text, const std::optional<fs::path>& repo) {
  std::string out(text);
  if (repo && repo->string().size() >= 2) replace_all(out, repo->string(), "<project>");
  std::string home = env::given("USERPROFILE").value_or("");
  if (home.empty()) home = env::given("HOME").value_or("");
  if (home.size() > 1) replace_all(out, home, "~");
  return known_values::redact_known_values(out);
}

// Scrubs before it clips; a path or vault value cut in half would no longer be recognised.
std::string item_summary(const std::optional<fs::path>& repo, std::string_view line) {
  return clip(scrub_text(line, repo), kShortChars);
}

// Holds for the whole process, so a test that sets a starter has to put the empty one back.
void set_starter_for_tests(Starter starter) {
  std::lock_guard lk(starter_lock());
  starter_slot() = std::move(starter);
}

// Reads the stored loop afresh and leaves without a word unless its current stage is a started,
// unblocked deploy stage. Then come the permission check, the targets, and one step: start the
// jobs, check them, or pass the stage over.
Visit run_stage(const Where& w, const std::string& key) {
  auto loops = load_loops(w.root, w.project);
  if (!loops) return std::unexpected(loops.error());
  auto found = loops->find(key);
  if (found == loops->end() || found->second.status != "running") return std::optional<LoopAnswer>();
  const Loop& loop = found->second;
  auto tp = template_error(loop);
  if (!tp) return std::unexpected(tp.error());
  const Template& t = **tp;
  if (!loop.current) return std::optional<LoopAnswer>();
  const Stage* stage = lt::stage_by_name(t, *loop.current);
  if (!stage || stage->kind != lt::StageKind::Zevireru || stage->op != lt::StageOp::Deploy)
    return std::optional<LoopAnswer>();
  // A mistake in the template, so it is an error and not a quiet "nothing to do".
  if (!stage->env) return fail("the " + stage->id + " stage deploys, and names no env");
  const StageRun* run = find_stage_state(loop, stage->id);
  if (!run || !run->started_at || run->blocked) return std::optional<LoopAnswer>();
  const bool production = *stage->env == lt::DeployEnv::Production;
  // Repository and targets are filled in further down; a block before that point must not depend
  // on them.
  Ctx c{w, key, DeployAttempt{key, stage->id, *run->started_at}, production, loop.task_id, std::nullopt, {}};
  if (production) {
    // Checked at every visit, also while the jobs run. The approval therefore has to last until
    // the stage ends; used up at the start, it would make the next visit block a running deploy.
    if (!has_fresh_approval(t, loop, *stage))
      return block(c,
                   "a production deploy follows a person's Approve, and this loop came here without one (the approval "
                   "before it was passed over, or it was used by an earlier deploy): run the loop from the approval "
                   "and answer it there",
                   std::nullopt);
  } else if (auto refused = preview_refusal(loop, *run)) {
    return block(c, *refused, std::nullopt);
  }
  auto meta = project::get_meta(w.root, w.project);
  if (!meta) return std::unexpected(meta.error());
  if (auto repo = resolve::project_repo_path(meta->repo, meta->working_dir, w.project)) c.repo = *repo;
  c.targets = split_targets(meta->deploy ? meta->deploy->targets : std::vector<DeployTarget>{}, production);
  // An empty list means nothing was started for this run; any entry, even one with an empty job
  // id, leads to the check.
  if (!c.targets.machine.empty()) return run->deploys.empty() ? start_jobs(c) : check_jobs(c, run->deploys);
  const std::string env_word = production ? "production" : "preview";
  // Targets deployed by the project's own CI are named, so that a skipped stage does not read as
  // if there were nothing to deploy.
  const std::string note = c.targets.other.empty()
                               ? "passed over: the project has no " + env_word + " deploy target"
                               : "passed over: not deployed by REZ, its own CI deploys it: " + target_list(c.targets.other);
  return finish(c, Outcome::Skip, note, {note_item(stage->id, note)});
}

}  // namespace rez::task_loop::deploy

/*
 * Answers the HTTP routes for the loop guard and the side-call runner, and builds the Services
 * through which the guard starts jobs, asks its judge and posts notices. Reads go through
 * state_json, which copies the shared state under its lock and does the file and ledger reads
 * after letting go. Changing settings, testing and resuming first pass window_only, then act. A
 * notice finds its Inbox through project_for_path, which maps the turn's folder to a project.
 */
#include "orchestration/loopguard/routes.hpp"
#include "service/after_answer/after_answer.hpp"

#include <map>
#include <mutex>

#include "seats/agent_worktree/agent_worktree.hpp"
#include "orchestration/loopguard/files.hpp"
#include "ai/sidecall/sidecall.hpp"
#include "ai/spend/filter.hpp"
#include "ai/spend/ledger.hpp"
#include "base/json/body.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/actor/actor.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/state/state.hpp"
#include "planning/questions/ask.hpp"
#include "project/projects/projects.hpp"
#include "service/logs/logs.hpp"
#include "service/paths/spawn.hpp"
#include "control/errors/errors.hpp"

namespace rez::loopguard {

namespace fs = std::filesystem;
// GET /api/economy/loopguard/journal: the most entries wanted (100 when
// absent, 1 to 300).
struct JournalQuery {
  std::optional<std::uint64_t> limit;
  static constexpr bool kQuery = true;
  static const json::Record<JournalQuery>& json_record();
};

// The static is built on the first call and lives as long as the program, so the returned
// reference stays valid.
const json::Record<JournalQuery>& JournalQuery::json_record() {
  static const auto r = json::record<JournalQuery>("JournalQuery", json::field("limit", &JournalQuery::limit));
  return r;
}

namespace {

api::Failure refused(std::uint16_t status, std::string sentence) {
  return api::error_body(status, std::move(sentence));
}

// The person's window: the machine token with the client "ui". The terminal
// credential and grants are tools whatever their headers say.
std::optional<api::Failure> window_only(std::string_view action) {
  // Empty means the caller may go on; a value is the refusal to return as it is. Handlers must
  // test it before they act.
  if (actor::caller_is_window()) return std::nullopt;
  return refused(403, std::string(action) + " is the person's, in the window (Settings > Economy); an agent cannot");
}

json::Value envelope_json(const std::string& key, const EnvelopeSamples& e, const Settings& s) {
  // Keys are repository, bar, agent, and the last bar counts because a path may hold one itself:
  // "/a|b|claude" splits into "/a|b" and "claude". A key without a bar is taken as a repository
  // run by claude.
  const auto bar = key.rfind('|');
  json::Object o;
  o.push_back("repo", bar == std::string::npos ? key : key.substr(0, bar));
  o.push_back("agent", bar == std::string::npos ? std::string("claude") : key.substr(bar + 1));
  o.push_back("goodTurns", static_cast<std::uint64_t>(e.samples.size()));
  o.push_back("ready", envelope_ready(e, s));
  auto p50 = percentile(e.samples, 50);
  auto env = percentile(e.samples, s.envelope_percentile);
  o.push_back("p50", p50 ? json::Value(static_cast<std::uint64_t>(*p50)) : json::Value(nullptr));
  // Worked out from whatever samples there are, so a number can show while goodTurns is still 4 of
  // 5 needed; ready tells whether the guard has enough. No samples at all give null.
  o.push_back("envelope", env ? json::Value(static_cast<std::uint64_t>(*env)) : json::Value(nullptr));
  o.push_back("needed", static_cast<std::uint64_t>(s.min_turns));
  return json::Value(std::move(o));
}

json::Value turn_json(const TurnState& t) {
  json::Object o;
  o.push_back("session", t.session);
  o.push_back("turn", static_cast<std::uint64_t>(t.n));
  o.push_back("repo", t.repo);
  o.push_back("calls", static_cast<std::uint64_t>(t.calls));
  o.push_back("errors", static_cast<std::uint64_t>(t.errors));
  o.push_back("judgeRuns", static_cast<std::uint64_t>(t.judge_runs));
  o.push_back("judging", t.judging);
  // Three states: null before any verdict, then the verdict's true or false.
  o.push_back("stuck", t.verdict ? json::Value(t.verdict->stuck) : json::Value(nullptr));
  o.push_back("redirected", t.redirected_at.has_value());
  o.push_back("noticed", t.noticed);
  return json::Value(std::move(o));
}

// Adds up the ledger rows by purpose alone, without a session or a date, so this is the total so
// far. A ledger that cannot be opened or queried counts as 0, which keeps the rest of the state
// readable.
double judge_spend() {
  auto ledger = spend::ensure_schema();
  if (!ledger) return 0;
  auto sum = spend::query_sum(*ledger, "SELECT SUM(cost_usd) FROM usage WHERE purpose = ?1", "judge");
  return sum ? *sum : 0;
}

Result<json::Value, api::Failure> state_route(api::Context&) {
  try {
    return state_json();
  } catch (const std::exception&) {
    // A failed read answers null as a normal response, so the caller must expect null where the
    // state object would be.
    return json::Value(nullptr);
  }
}

// Takes a partial object: the keys given are laid over the current settings and the result is
// checked as a whole. Nothing is written until each key, the types and the ranges have passed, so
// a refused request leaves the file as it was.
Result<json::Value, api::Failure> put_settings(api::Context& cx) {
  const auto& req = cx.request();
  auto body = json::read_body<json::Value>(req.headers.get("content-type"), req.body);
  if (!body) return std::unexpected(api::Failure(api::from_body(std::move(body.error()))));
  if (auto no = window_only("changing the loop guard")) return std::unexpected(std::move(*no));
  if (!body->is_object()) return std::unexpected(refused(400, "the loop guard's settings are a JSON object"));
  json::Value merged = json::to_value(load_settings());
  // Must name the same keys as the Settings record; a new setting has to be added here and to the
  // sentence below or it is refused.
  static const std::string_view kKeys[] = {"mode",           "confidence",      "envelopePercentile", "minTurns",
                                           "backstopFactor", "judgeEveryCalls", "maxJudgesPerTurn"};
  for (const auto& [key, value] : body->as_object()) {
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys))
      return std::unexpected(refused(400, "'" + key +
                                              "' is not a loop guard setting (mode, confidence, envelopePercentile, "
                                              "minTurns, backstopFactor, judgeEveryCalls, maxJudgesPerTurn)"));
    merged.as_object().set(key, value);
  }
  // This conversion catches wrong types. Ranges are checked by save_settings, whose sentence, such
  // as "minTurns is 3 to 50", becomes the 400 answer.
  auto settings = json::from_value<Settings>(merged);
  if (!settings) return std::unexpected(refused(400, "the loop guard cannot take that: " + settings.error().message));
  if (auto failed = save_settings(*settings)) return std::unexpected(refused(400, *failed));
  logs::write_entry(logs::Level::Info, logs::kServiceSource, "loopguard",
                    "settings set: mode " + std::string(mode_name(settings->mode)));
  // Saving emptied the settings cache, so the answer already shows the new values.
  return state_json();
}

Result<json::Value, api::Failure> journal_route(api::Context&, const JournalQuery& q) {
  // A limit of 0 reads one entry and 1000 reads 300, so a wrong number is brought into range
  // instead of refused.
  const std::uint64_t limit = std::clamp<std::uint64_t>(q.limit.value_or(100), 1, 300);
  json::Array entries;
  try {
    for (auto& e : read_journal(limit)) entries.push_back(std::move(e));
  } catch (const std::exception&) {
    // Drops what was gathered before the failure: the answer is an empty list, not a partial one.
    entries.clear();
  }
  return json::Value(json::Object{{"entries", json::Value(std::move(entries))}});
}

Result<json::Value, api::Failure> sidecall_status(api::Context& cx) { return sidecall::status_json(cx.state().root); }

Result<json::Value, api::Failure> sidecall_test(api::Context& cx) {
  if (auto no = window_only("testing the side-call runner")) return std::unexpected(std::move(*no));
  // Resumed first, so that a pause left from before does not decide the result of the test.
  sidecall::resume();
  auto a = sidecall::test_call(cx.state().root);
  json::Object o;
  // A failed call is the test's result, not a failure of the request, so it goes back as ok false
  // with its reason.
  if (!a) {
    o.push_back("ok", false);
    o.push_back("reason", sidecall::error_text(a.error()));
    return json::Value(std::move(o));
  }
  o.push_back("ok", true);
  o.push_back("text", a->text);
  o.push_back("model", a->model);
  o.push_back("route", a->route);
  o.push_back("usd", a->usd);
  o.push_back("inputTokens", a->input_tokens);
  o.push_back("outputTokens", a->output_tokens);
  o.push_back("ms", a->ms);
  return json::Value(std::move(o));
}

Result<json::Value, api::Failure> sidecall_resume_route(api::Context&) {
  if (auto no = window_only("resuming side calls")) return std::unexpected(std::move(*no));
  sidecall::resume();
  return json::Value(json::Object{{"ok", true}});
}

}  // namespace

json::Value state_json() {
  // Read once, so the mode, the envelopes and the settings shown all come from the same values.
  const Settings s = load_settings();
  // The environment can override the file, so this mode may differ from the one inside settings;
  // modeFrom says which applies.
  const auto [mode, from] = effective_mode(s);
  json::Array envelopes, turns;
  {
    // The block keeps the lock only while the records are turned into JSON. The journal and ledger
    // reads below would otherwise hold up every thread that needs the guard's state.
    auto& g = state_lock();
    std::lock_guard lk(g.m);
    for (const auto& [key, e] : g.state.envelopes) envelopes.push_back(envelope_json(key, e, s));
    // A turn that has made no tool call yet has nothing to show and is left out.
    for (const auto& [_, t] : g.state.turns)
      if (t.calls > 0) turns.push_back(turn_json(t));
  }
  json::Array journal;
  for (auto& e : read_journal(40)) journal.push_back(std::move(e));
  json::Object o;
  o.push_back("settings", json::to_value(s));
  o.push_back("mode", std::string(mode_name(mode)));
  o.push_back("modeFrom", std::string(from));
  o.push_back("envelopes", json::Value(std::move(envelopes)));
  o.push_back("turns", json::Value(std::move(turns)));
  o.push_back("journal", json::Value(std::move(journal)));
  o.push_back("judgeSpendUsd", judge_spend());
  o.push_back("defaults", json::to_value(Settings{}));
  return json::Value(std::move(o));
}

// Compares paths as text only: the folders need not exist, and symbolic links are not followed.
// Each project offers its working folder, its folder under root and its recorded worktrees.
std::optional<std::string> project_for_path(const fs::path& root, const fs::path& path) {
  auto metas = projects::list_meta(root);
  // With no project there is nothing to own the folder: the worktree
  // catalog is not read.
  if (!metas || metas->empty()) return std::nullopt;
  // The agent worktrees the projects root records, by project.
  std::map<std::string, std::vector<fs::path>> worktrees;
  for (const auto& [folder, record] : agent_worktree::read_catalog(root))
    if (record.project && !folder.empty()) worktrees[*record.project].push_back(fs::path(folder));
  const fs::path target = path.lexically_normal();
  std::optional<std::string> best;
  std::size_t best_len = 0;
  for (const auto& m : *metas) {
    std::vector<fs::path> folders{fs::path(m.working_dir.value_or("")), root / m.id};
    if (auto w = worktrees.find(m.id); w != worktrees.end()) folders.insert(folders.end(), w->second.begin(), w->second.end());
    for (const fs::path& folder : folders) {
      // A project without a working folder gave an empty path above; it must not take part in the
      // match.
      if (folder.empty()) continue;
      const fs::path f = folder.lexically_normal();
      auto rel = target.lexically_relative(f);
      // The relative path starts with ".." when the target lies outside. For /w/app, /w/app/src
      // gives "src" and matches, while /w/application gives "../application" and does not, though
      // it shares the prefix. Matching folders all contain the target, so the longer one is the
      // deeper; on equal length the first project stays.
      if (!rel.empty() && *rel.begin() != ".." && f.native().size() > best_len) {
        best = m.id;
        best_len = f.native().size();
      }
    }
  }
  return best;
}

Services services_for(const fs::path& root) {
  Services s;
  // Handed to the pool once the hook's answer is on its way.
  s.spawn = [](std::function<void()> job) {
    // Two steps: defer waits for the answer, then the job moves to the blocking pool, so slow work
    // does not delay the hook. The lambda is mutable because a const capture could not be moved
    // out.
    after_answer::defer([job = std::move(job)]() mutable { paths::post_blocking(std::move(job)); });
  };
  s.tidy = s.spawn;
  // root is captured by value, since the returned Services outlive this call and its reference.
  s.ask = [root](const JudgeAsk& ask) -> Result<JudgeAnswer> {
    sidecall::Request r;
    r.label = ask.label;
    r.system = ask.system;
    r.prompt = ask.prompt;
    r.session = ask.session;
    r.orchestration = ask.orchestration;
    r.node = ask.node;
    r.mechanism = "loopguard";
    r.purpose = sidecall::Purpose::Judge;
    // A judge gets 25 seconds and 400 tokens; any failure comes back as an Error with the runner's
    // text.
    r.timeout_secs = 25;
    r.max_tokens = 400;
    auto a = sidecall::run(root, r);
    if (!a) return std::unexpected(Error{sidecall::error_text(a.error())});
    return JudgeAnswer{a->text, a->model, a->usd};
  };
  // Gives back "project/question id" and whether an existing question was reused. A folder outside
  // each project is an error, as there is no Inbox to choose.
  s.post = [root](const TurnState& t, const std::string& text) -> Result<std::pair<std::string, bool>> {
    auto project = project_for_path(root, t.cwd);
    if (!project) return std::unexpected(Error{"no REZ project owns this folder, so there is no Inbox to post to"});
    questions::Ask a;
    a.title = "A turn looks stuck in a loop (session " + std::string(text::truncate_chars(t.session, 8)) + ", turn " +
              std::to_string(t.n) + ")";
    a.body = text + "\n\nWhat it saw: " + std::to_string(t.calls) + " tool calls and " + std::to_string(t.errors) +
             " errors in this turn" +
             (t.verdict && !t.verdict->reason.empty() ? "; " + t.verdict->reason : std::string()) +
             ".\n\nREZ never stops a turn by itself. To stop it, press Esc in the agent's tab (or close the seat). To "
             "change what the loop guard does: Settings > Economy.";
    a.kind = "info";
    a.priority = "p2";
    a.options.push_back(questions::QOption{"seen", "Seen", std::string("nothing else is needed"), std::nullopt});
    a.origin_actor = "kivd";
    a.origin_source = "loopguard";
    a.session = t.session;
    a.seat = t.seat;
    a.tab = t.tab;
    // The same for each notice of one turn, for example "loopguard:s1:4", so a repeat can be
    // matched to the first question while the next turn gets its own.
    a.key = "loopguard:" + t.session + ":" + std::to_string(t.n);
    auto asked = questions::ask(root, *project, a);
    if (!asked) return std::unexpected(asked.error());
    return std::pair<std::string, bool>{*project + "/" + asked->question.id, asked->reused};
  };
  return s;
}

// The routes carry no permission of their own: the put and the two posts check window_only inside
// their handlers, and a new route that changes something must do the same.
void router(api::Routes& routes) {
  routes.get("/api/economy/loopguard", &state_route);
  routes.put("/api/economy/loopguard", &put_settings);
  routes.get("/api/economy/loopguard/journal", &journal_route);
  routes.get("/api/economy/sidecall", &sidecall_status);
  routes.post("/api/economy/sidecall/test", &sidecall_test);
  routes.post("/api/economy/sidecall/resume", &sidecall_resume_route);
}

}  // namespace rez::loopguard

REZ_QUERY_RECORD(rez::loopguard::JournalQuery);

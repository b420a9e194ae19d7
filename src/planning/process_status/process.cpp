/*
 * Answers which process a project works under and how far its stages have come, and stores changes
 * to that process. Both status() and stage_done() start from effective(), which takes the
 * project's own document or an inherited one and repairs a copy of it against the project's tabs.
 * status() then gets a Reading for each visible stage from process_reading(), which picks a reader
 * by the stage's rule, and walks the stages in order to find the active one. Progress is not kept
 * in the process document: it is derived on each call from records, check runs and project state,
 * where the hand ticks live.
 */
#include "planning/process_status/process.hpp"

#include <algorithm>
#include <set>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "project/process_doc/repair.hpp"
#include "project/process_doc/validate.hpp"
#include "project/project_state/state_doc.hpp"
#include "planning/questions/list.hpp"
#include "planning/verify/check_launch.hpp"
#include "planning/verify/check_runs.hpp"
#include "planning/verify/verify.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/list.hpp"
#include "project/collections/load.hpp"
#include "project/config/store.hpp"
#include "project/layout/answer.hpp"
#include "project/layout/catalogue.hpp"
#include "project/layout/resolve.hpp"
#include "project/collections/type_of.hpp"
#include "v2/item_files/records.hpp"
#include "v2/layout_records/layout.hpp"
#include "project/project_store/project.hpp"
#include "project/projects/projects.hpp"
#include "project/spaces/layer.hpp"
#include "project/tasks/planning_counts.hpp"
#include "repo/resolve/repo_report.hpp"
#include "v2/tasks/task.hpp"

namespace rez::process_status {

// Adds up two sources that use different words for the same standing. In both, a status that is
// not recognised counts as open, so an unfamiliar word holds the stage back instead of completing
// it. Either source failing to load fails the whole count, since a partial total could look
// settled.
Result<BrainstormCounts> brainstorm_counts(const fs::path& root, std::string_view project) {
  auto records = collections::load_brainstorm(root, project);
  if (!records) return fail(records.error());
  auto qs = questions::list_raw(root, project);
  if (!qs) return fail(qs.error());
  BrainstormCounts c;
  for (const auto& r : records->doc.questions) {
    if (r.status == "resolved")
      ++c.resolved;
    else if (r.status == "deferred")
      ++c.deferred;
    else
      ++c.open;
  }
  for (const auto& q : *qs) {
    // The inbox holds other questions too; those that do not belong to brainstorming must not
    // block its stage.
    if (!tasks::is_brainstorm_question(q.type, q.source)) continue;
    if (q.status == "answered")
      ++c.resolved;
    else if (q.status == "deferred" || q.status == "dismissed")
      ++c.deferred;
    else
      ++c.open;
  }
  c.total = c.open + c.resolved + c.deferred;
  return c;
}

namespace {

// What one stage's rule found: the sentence shown to the person, whether the rule is met, and the
// numbers behind it. It starts out unsatisfied with no counts, so a reader that returns early
// leaves the stage open.
struct Reading {
  std::string detail;
  bool satisfied = false;
  json::Object counts;
};

std::string process_n(std::size_t n) { return std::to_string(n); }

// A collection the project neither serves as a built-in nor declares reads
// as not declared; any other failure to tell is the evaluation's.
Result<bool> process_declares(const fs::path& root, std::string_view project, const std::string& c) {
  auto found = collections::resolve(root, project, c);
  if (found) return true;
  if (found.error().kind == api::RecordError::Kind::NotFound) return false;
  return fail(found.error().text);
}

// An undeclared collection is an ordinary unsatisfied reading and not an error. The status
// therefore still answers for the other stages, and the sentence tells the person what is missing.
Reading process_undeclared(const std::string& c) {
  Reading r;
  r.detail = "collection '" + c + "' is not declared on this project";
  return r;
}

// Met when every record of collection `c` has the text `v` in field `f`. With three design records
// of which two are approved, matched is 2 and total is 3, the detail reads "2 of 3 design records
// status = approved" and the stage stays open. A collection without records is unsatisfied,
// because "all of none" must not complete a stage.
Result<Reading> process_collection_reading(const fs::path& root, std::string_view project, const std::string& c,
                                           const std::string& f, const std::string& v) {
  auto declared = process_declares(root, project, c);
  if (!declared) return fail(declared.error().message);
  if (!*declared) return process_undeclared(c);
  std::vector<json::Value> fields;
  // Tasks have a loader and a type of their own, so each is turned into a JSON value and its
  // top-level members serve as the fields. Other collections keep theirs under "fields".
  if (c == "tasks") {
    auto tasks = collections::load_tasks(root, project);
    if (!tasks) return fail(tasks.error());
    for (const auto& t : *tasks->doc.tasks) fields.push_back(v2_tasks::to_value(t->task));
  } else {
    auto loaded = collections::load_records(root, project, c);
    if (!loaded) return fail(loaded.error());
    for (const auto& r : loaded->doc.records)
      if (const json::Value* fs = r.find("fields")) fields.push_back(*fs);
  }
  std::size_t matched = 0;
  // A missing field or a value that is not a string is a mismatch, so such a record still counts
  // in the total and keeps the stage open.
  for (const auto& fs : fields)
    if (const json::Value* x = fs.find(f); x && x->is_string() && x->as_string() == v) ++matched;
  Reading r;
  r.counts.set(f, json::Object{{v, static_cast<std::int64_t>(matched)}});
  r.counts.set("matched", static_cast<std::int64_t>(matched));
  r.counts.set("total", static_cast<std::int64_t>(fields.size()));
  r.detail = fields.empty() ? "no " + c + " records yet"
                            : process_n(matched) + " of " + process_n(fields.size()) + " " + c + " records " + f +
                                  " = " + v;
  r.satisfied = !fields.empty() && matched == fields.size();
  return r;
}

Result<Reading> process_brainstorm_reading(const fs::path& root, std::string_view project) {
  auto counts = brainstorm_counts(root, project);
  if (!counts) return std::unexpected(counts.error());
  const std::int64_t open = counts->open, resolved = counts->resolved, deferred = counts->deferred;
  const std::int64_t total = open + resolved + deferred;
  Reading r;
  r.counts = json::Object{{"open", open}, {"resolved", resolved}, {"deferred", deferred}, {"total", total}};
  r.detail = total == 0 ? std::string("no brainstorm questions yet")
                        : std::to_string(total - open) + " of " + std::to_string(total) + " questions settled (" +
                              std::to_string(resolved) + " resolved, " + std::to_string(deferred) + " deferred)";
  // Deferred questions count as settled. With 1 open, 3 resolved and 1 deferred the detail says 4
  // of 5 settled and the stage stays open; once the last one is resolved or deferred it is met. No
  // questions at all is not completion.
  r.satisfied = total > 0 && open == 0;
  return r;
}

// The project's repository when its path resolves to a folder of this
// machine.
std::optional<fs::path> process_repo(const project::Project& p) {
  auto r = resolve::project_repo_path(p.meta.repo, p.meta.working_dir, p.meta.id);
  // A relative path would depend on the folder the program happens to run in, so it counts as
  // having no repository.
  if (!r || !fs::path(*r).is_absolute()) return std::nullopt;
  return fs::path(*r);
}

// Works in three steps: collect the checks that count, mark red those whose last run is not a
// finished success, then mark red those whose script cannot be launched now. `red` stays free of
// duplicates and a subset of `counted`, which is what keeps the subtraction for the green number
// from wrapping below zero.
Result<Reading> process_checks_reading(const fs::path& root, std::string_view project,
                                       const project::ProcessSpec& spec, const project::Stage& stage) {
  std::vector<std::string> counted;
  for (const auto& [id, c] : spec.checks)
    if (c.required) counted.push_back(id);
  // The stage may name checks that are not marked required; they count for this stage as well. An
  // id already taken from the required ones is not added twice. With build required and a stage
  // naming build and lint, counted is build, lint.
  for (const auto& id : stage.checks)
    if (std::find(counted.begin(), counted.end(), id) == counted.end()) counted.push_back(id);
  auto runs = checks::load_runs(root, project);
  if (!runs) return fail(runs.error().message);
  std::vector<std::string> red;
  for (const auto& id : counted) {
    const checks::CheckRun* last = nullptr;
    // The last matching entry in the list wins, so this relies on the order in which the runs are
    // listed.
    for (const auto& r : runs->runs)
      if (r.check_id == id) last = &r;
    // An id the process does not declare is red even when old runs of it exist. So is a check
    // whose last entry has not finished, whatever an earlier run returned, and one that never ran.
    const bool green = spec.checks.contains(id) && last && last->finished_at && last->exit_code == 0;
    if (!green) red.push_back(id);
  }
  // A check whose script no longer resolves is red whatever its last run
  // said; several matching scripts are named so the person can pick one.
  auto p = project::get(root, project);
  if (!p) return fail(p.error().message);
  std::optional<std::string> first_problem;
  json::Object ambiguous;
  // Without a repository on this machine there is nothing to resolve scripts against, so this step
  // is skipped and the run results alone decide.
  if (auto repo = process_repo(*p)) {
    const auto scripts = checks::runnable_scripts(p->meta, *repo);
    for (const auto& id : counted) {
      auto declared = spec.checks.find(id);
      // An undeclared id is already red from the loop above and has no spec to resolve.
      if (declared == spec.checks.end()) continue;
      auto launch = checks::resolve_command(id, declared->second, p->meta, *repo);
      if (launch) continue;
      // The detail sentence has room for one cause, so the first one met in counted order is kept;
      // it then takes the place of the list of red ids.
      if (!first_problem) first_problem = launch.error().message;
      // The check may be red already from its last run. Adding it again would lower the green
      // count twice for one check.
      if (std::find(red.begin(), red.end(), id) == red.end()) red.push_back(id);
      if (auto pick = checks::pick_script(scripts, declared->second); pick.kind == checks::Pick::Kind::Several) {
        json::Array names;
        for (const auto& c : pick.scripts) names.push_back(c.id);
        ambiguous.set(id, std::move(names));
      }
    }
  }
  Reading r;
  json::Array red_ids;
  for (const auto& id : red) red_ids.push_back(id);
  r.counts = json::Object{{"required", static_cast<std::int64_t>(counted.size())},
                          {"green", static_cast<std::int64_t>(counted.size() - red.size())},
                          {"red", std::move(red_ids)}};
  if (!ambiguous.empty()) r.counts.set("ambiguous", std::move(ambiguous));
  // The order of these cases matters: with nothing counted, `red` is empty too, and testing that
  // first would announce that all 0 checks are green.
  if (counted.empty())
    r.detail = "no required checks declared — mark one required in the process";
  else if (red.empty())
    r.detail = "all " + process_n(counted.size()) + " required checks green";
  else if (first_problem)
    r.detail = process_n(counted.size() - red.size()) + " of " + process_n(counted.size()) +
               " required checks green — " + *first_problem;
  else
    r.detail = process_n(counted.size() - red.size()) + " of " + process_n(counted.size()) +
               " required checks green — not green: " + text::join(red, ", ");
  r.satisfied = !counted.empty() && red.empty();
  return r;
}

// Every section has to be approved, whatever its priority. A PRD without sections is not approved.
Result<Reading> process_prd_reading(const fs::path& root, std::string_view project) {
  auto prd = collections::load_prd(root, project);
  if (!prd) return fail(prd.error());
  std::size_t approved = 0;
  for (const auto& s : prd->doc.sections)
    if (s.status == "approved") ++approved;
  const std::size_t total = prd->doc.sections.size();
  Reading r;
  r.counts = json::Object{{"approved", static_cast<std::int64_t>(approved)}, {"total", static_cast<std::int64_t>(total)}};
  r.detail = total == 0 ? std::string("no PRD sections yet")
                        : process_n(approved) + " of " + process_n(total) + " PRD sections approved";
  r.satisfied = total > 0 && approved == total;
  return r;
}

// Measures done tasks that carry an approving verdict; tasks not yet done do not hold the stage
// back. With five non-question tasks, three done and two of those approved, the counts are done 3,
// approved 2, total 5, and the stage is open until the third done task is approved. The stage can
// therefore open again when another task becomes done without an approve.
Result<Reading> process_reviews_reading(const fs::path& root, std::string_view project) {
  auto tasks = collections::load_tasks(root, project);
  if (!tasks) return fail(tasks.error());
  std::size_t total = 0, done = 0, approved = 0, overruled = 0;
  for (const auto& tp : *tasks->doc.tasks) {
    const auto& t = tp->task;
    // Questions share the task list but are not work to review, so they stay out of all the
    // counts, including the total.
    if (t.kind == "question") continue;
    ++total;
    if (t.status != "done") continue;
    ++done;
    if (!t.review) continue;
    const auto& agent = t.review->agent;
    const auto& human = t.review->human;
    const v2_tasks::Verdict* latest = nullptr;
    const v2_tasks::Verdict* other = nullptr;
    if (agent && human) {
      // The verdict with the later time decides. On equal times the human one wins, because the
      // agent's must be strictly later. `latest` and `other` point into the loaded task, which
      // outlives this pass of the loop.
      latest = agent->at > human->at ? &*agent : &*human;
      other = latest == &*agent ? &*human : &*agent;
    } else if (agent) {
      latest = &*agent;
    } else if (human) {
      latest = &*human;
    }
    if (!latest || latest->verdict != "approve") continue;
    ++approved;
    // The older verdict does not change the result, but the count lets the answer mention that an
    // approve came after someone had not approved. For an agent's "changes" followed by a human
    // "approve", approved and overruled both rise by one.
    if (other && other->verdict != "approve") ++overruled;
  }
  Reading r;
  r.counts = json::Object{{"done", static_cast<std::int64_t>(done)},
                          {"approved", static_cast<std::int64_t>(approved)},
                          {"total", static_cast<std::int64_t>(total)}};
  // The member is present only when there is something to report; an answer without it means zero.
  if (overruled) r.counts.set("overruledChanges", static_cast<std::int64_t>(overruled));
  r.detail = done > 0 ? process_n(approved) + " of " + process_n(done) + " done tasks carry an approve (agent or human)"
                      : std::string("no tasks done yet");
  if (overruled)
    r.detail += " \u2014 " + process_n(overruled) + " with an earlier 'changes' verdict the latest approve overrules";
  r.satisfied = done > 0 && approved == done;
  return r;
}

// Joins two kinds of evidence: acceptance items of must-have sections that a person or an e2e run
// has to pass, and the measured values held against the process's floors. Either kind is enough to
// have something to verify, but whatever is present has to pass.
Result<Reading> process_verify_reading(const fs::path& root, std::string_view project,
                                       const project::ProcessSpec& spec) {
  auto prd = collections::load_prd(root, project);
  if (!prd) return fail(prd.error());
  std::size_t items = 0, passed = 0;
  for (const auto& s : prd->doc.sections) {
    if (s.priority != "must") continue;
    for (const auto& a : s.acceptance)
      if (item_file::is_manual_step(a)) {
        ++items;
        if (a.verdict == "pass") ++passed;
      }
  }
  const json::Value measured = json::to_value(project_state::load(root, project).verify);
  const auto pass = verify::floor_pass(spec.floors, measured);
  // The optional carries three outcomes: no value is a floor that is not set, which must stay
  // distinct from one that was missed. `flag` keeps the same distinction in the JSON as null, true
  // and false.
  auto state_word = [](const std::optional<bool>& p) {
    return !p ? std::string("not set") : *p ? std::string("cleared") : std::string("not cleared");
  };
  auto flag = [](const std::optional<bool>& p) { return p ? json::Value(*p) : json::Value(nullptr); };
  Reading r;
  r.counts = json::Object{{"items", static_cast<std::int64_t>(items)},
                          {"passed", static_cast<std::int64_t>(passed)},
                          {"a11y", flag(pass.a11y)},
                          {"perf", flag(pass.perf)}};
  const bool any_floor = pass.a11y || pass.perf;
  if (items > 0 || any_floor) {
    std::string a11y = "a11y floor " + state_word(pass.a11y);
    if (spec.floors.a11y) {
      // The level decides the wording alone; whether the floor holds was settled by floor_pass
      // above.
      const int level = verify::a11y_floor_level(*spec.floors.a11y);
      const char* what = level == 4   ? "a critical violation"
                         : level == 3 ? "a serious or critical violation"
                         : level == 2 ? "a moderate, serious or critical violation"
                                      : "any violation";
      a11y += " (" + *spec.floors.a11y + ": fails on " + what + ")";
    }
    r.detail = process_n(passed) + " of " + process_n(items) + " must-have e2e/manual items pass; " + a11y +
               ", perf floor " + state_word(pass.perf);
  } else {
    r.detail = "nothing to verify yet \u2014 give must-have sections e2e/manual acceptance items, or set a floor";
  }
  // Comparing an empty optional with false gives unequal, so a floor that is not set passes this
  // test and only a missed one fails it. The last condition is needed because with 0 items and no
  // floors the earlier ones all hold, and an empty project would read as verified.
  r.satisfied = passed == items && pass.a11y != false && pass.perf != false && (items > 0 || any_floor);
  return r;
}

// The latest release (the record created last; on a tie, the later one
// listed) and its status: verified is done.
Result<Reading> process_release_reading(const fs::path& root, std::string_view project) {
  auto declared = process_declares(root, project, "releases");
  if (!declared) return fail(declared.error().message);
  if (!*declared) return process_undeclared("releases");
  auto loaded = collections::load_records(root, project, "releases");
  if (!loaded) return fail(loaded.error());
  const auto& records = loaded->doc.records;
  Reading r;
  if (records.empty()) {
    r.detail = "no releases yet";
    return r;
  }
  // Reads a text member and gives an empty string when the object, the member or a string value is
  // missing, so the fallbacks below can test for empty alone.
  auto text_at = [](const json::Value* o, std::string_view key) -> std::string {
    if (!o) return {};
    const json::Value* v = o->find(key);
    return v && v->is_string() ? v->as_string() : std::string();
  };
  const json::Value* latest = &records.front();
  for (const auto& rec : records)
    if (text_at(&rec, "createdAt") >= text_at(latest, "createdAt")) latest = &rec;
  const json::Value* fields = latest->find("fields");
  // The name falls back from the name field to the record's title and then to its id.
  std::string name = text_at(fields, "name");
  if (name.empty()) name = text_at(latest, "title");
  if (name.empty()) name = text_at(latest, "id");
  std::string status = text_at(fields, "status");
  if (status.empty()) status = "draft";
  r.counts = json::Object{{"releases", static_cast<std::int64_t>(records.size())}, {"latest", name}, {"status", status}};
  r.detail = "latest release " + name + " is " + status;
  r.satisfied = status == "verified";
  return r;
}

std::vector<std::string> process_stages_done(const fs::path& root, std::string_view project) {
  const auto done = project_state::load(root, project).stages_done;
  return std::vector<std::string>(done.begin(), done.end());
}

// Picks the reader for a stage's rule. A stage without a rule counts as manual, and `ticked` holds
// the ids marked by hand. A collection rule is handled first, since std::get on the string below
// would throw for it.
Result<Reading> process_reading(const fs::path& root, std::string_view project, const project::ProcessSpec& spec,
                                const project::Stage& stage, const std::vector<std::string>& ticked) {
  const project::StageRule rule = stage.rule.value_or(project::StageRule(std::string("manual")));
  if (const auto* c = std::get_if<project::CollectionRule>(&rule))
    return process_collection_reading(root, project, c->collection, c->field, c->all);
  const std::string& name = std::get<std::string>(rule);
  if (name == "manual") {
    Reading r;
    r.satisfied = std::find(ticked.begin(), ticked.end(), stage.id) != ticked.end();
    r.detail = r.satisfied ? "marked done" : "waiting to be marked done";
    return r;
  }
  if (name == "charterApproved") return process_collection_reading(root, project, "charter", "status", "approved");
  if (name == "designApproved") return process_collection_reading(root, project, "design", "status", "approved");
  if (name == "brainstormComplete") return process_brainstorm_reading(root, project);
  if (name == "checksGreen") return process_checks_reading(root, project, spec, stage);
  if (name == "prdApproved") return process_prd_reading(root, project);
  if (name == "tasksReviewed") return process_reviews_reading(root, project);
  if (name == "verifyPassed") return process_verify_reading(root, project, spec);
  // Any rule name not matched above lands here and is read as a release rule, so a new name needs
  // its own line before this one.
  return process_release_reading(root, project);
}

// Finishes the sentence "Stage X is completed ..." when stage_done refuses a tick. "manual" has no
// phrase because that refusal is not reached for manual stages; a name missing from the table
// gives an empty string.
std::string process_rule_phrase(const project::StageRule& rule) {
  if (const auto* c = std::get_if<project::CollectionRule>(&rule)) return "by its " + c->collection + " records";
  static const std::pair<std::string_view, std::string_view> kPhrases[] = {
      {"charterApproved", "by an approved charter record"},
      {"brainstormComplete", "by brainstorming being resolved"},
      {"prdApproved", "by an approved PRD"},
      {"designApproved", "by an approved design record"},
      {"checksGreen", "by its checks"},
      {"tasksReviewed", "by its tasks being reviewed"},
      {"verifyPassed", "by verify passing"},
      {"released", "by a release"}};
  for (const auto& [n, p] : kPhrases)
    if (std::get<std::string>(rule) == n) return std::string(p);
  return {};
}

}  // namespace

const json::Record<ProcessPatch>& ProcessPatch::json_record() {
  using R = ProcessPatch;
  // Built on the first call and shared by later ones; initialisation of a function-local static is
  // thread-safe in C++. The fields are optionals so that a patch can tell a member left out from
  // one given as empty, which apply_patch depends on.
  static const auto r = json::record<R>(
      "ProcessPatch", json::field("profile", &R::profile).skip_if_empty(),
      json::field("stages", &R::stages).skip_if_empty(), json::field("checks", &R::checks).skip_if_empty(),
      json::field("floors", &R::floors).skip_if_empty(), json::field("dod", &R::dod).skip_if_empty());
  return r;
}

const json::Record<ProcessPutBody>& ProcessPutBody::json_record() {
  using R = ProcessPutBody;
  static const auto r = json::record<R>("ProcessPutBody", json::field("process", &R::process));
  return r;
}

const json::Record<StageDoneBody>& StageDoneBody::json_record() {
  using R = StageDoneBody;
  static const auto r = json::record<R>("StageDoneBody", json::field("done", &R::done));
  return r;
}

// A missing preset and a preset whose process does not read both end in an empty process, not an
// error, so a caller always gets something to work with.
project::ProcessSpec inherited_default() {
  auto preset = layout::builtin_preset("coding");
  if (!preset) return {};
  auto spec = json::from_value<project::ProcessSpec>(preset->process);
  return spec ? std::move(*spec) : project::ProcessSpec{};
}

namespace {

// The process brought in line with the project's screen: a stage whose view
// is not one of its tabs loses it (the design stage moves to the
// technology tab when there is one), a hand-off through a view it does not
// have is bridged to that view's successors. When the layout cannot be
// built the process stays as it is.
// The tab ids of the project's resolved layout, in order; none when the
// layout cannot be built.
std::optional<std::vector<std::string>> process_tabs(const fs::path& root, const project::Project& p) {
  auto built = layout::project_layout(root, p);
  // A layout without views is treated like one that cannot be built. An empty list of tabs would
  // otherwise make every view named by a stage look unknown.
  if (!built || built->type.views.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : built->type.views) out.push_back(v.id);
  return out;
}

// Changes the spec it is given, which in effective() is a copy: the stored document keeps its
// views and hand-offs, and the repair is made again on the next read. Both repairs use the same
// list of tabs.
void process_align(const fs::path& root, const project::Project& p, project::ProcessSpec& spec) {
  auto listed = process_tabs(root, p);
  if (!listed) return;
  processes::repair_stage_views(spec, *listed);
  processes::repair_handoffs(spec, *listed);
}

// What a project without a process of its own reads: the process of the
// preset its workspace names (a preset whose process does not read counts
// as missing), else the coding preset's.
Effective process_inherited(const fs::path& root, std::string_view id) {
  std::optional<project::ProcessSpec> from_space;
  auto spec_of = [](const layout::Preset& preset) -> std::optional<project::ProcessSpec> {
    auto spec = json::from_value<project::ProcessSpec>(preset.process);
    if (!spec) return std::nullopt;
    return std::move(*spec);
  };
  // Tells process_for whether a preset can be used and, as a side effect, keeps the process it
  // parsed, so the preset need not be read again once it is chosen. It is called while process_for
  // runs, which is why `from_space` may be tested only after that call.
  auto known = [&](std::string_view preset_id) {
    auto preset = layout::presets(preset_id);
    if (!preset) return false;
    from_space = spec_of(*preset);
    return from_space.has_value();
  };
  if (auto source = spaces_resolve::process_for(root, id, known); source && from_space)
    return Effective{std::move(*from_space), true, WorkspaceSource{source->space_id, source->level, source->label}};
  return Effective{inherited_default(), true, std::nullopt};
}

}  // namespace

// The project's own process wins outright; nothing of an inherited one is mixed in. Own and
// inherited processes are aligned alike, so callers see views that were checked against this
// project's tabs whenever those are known.
Result<Effective> effective(const fs::path& root, std::string_view id) {
  auto p = project::get(root, id);
  if (!p) return fail(p.error().message);
  Effective e = p->process ? Effective{*p->process, false, std::nullopt} : process_inherited(root, id);
  process_align(root, *p, e.spec);
  return e;
}

json::Value workspace_json(const Effective& e) {
  if (!e.workspace) return json::Value(nullptr);
  return json::Value(
      json::Object{{"id", e.workspace->id}, {"source", e.workspace->source}, {"label", e.workspace->label}});
}

Status validate(const project::ProcessSpec& spec) { return processes::validate(spec); }

// Members missing from the patch leave the spec as it was. Stages and checks can be replaced or
// added here but not removed; dropping one takes a whole new document.
void apply_patch(const ProcessPatch& patch, project::ProcessSpec& spec) {
  if (patch.profile) spec.profile = *patch.profile;
  if (patch.stages)
    for (const auto& s : *patch.stages) {
      // A stage with a known id is replaced whole, not field by field, and keeps its place; others
      // go to the end. Stages a, b patched with b, c become a, the new b, c. A patch that gives
      // the same id twice ends with the later one.
      auto at = std::find_if(spec.stages.begin(), spec.stages.end(), [&](const auto& e) { return e.id == s.id; });
      if (at != spec.stages.end())
        *at = s;
      else
        spec.stages.push_back(s);
    }
  if (patch.checks)
    for (const auto& [id, c] : *patch.checks) spec.checks[id] = c;
  if (patch.floors) {
    // A floor the patch does not name stays, so a patch can change one floor without repeating the
    // rest. For perf the whole group of limits is replaced.
    if (patch.floors->a11y) spec.floors.a11y = patch.floors->a11y;
    if (patch.floors->perf) spec.floors.perf = patch.floors->perf;
    if (patch.floors->security) spec.floors.security = patch.floors->security;
  }
  // An empty list is still a value here and clears the old one.
  if (patch.dod) spec.dod = *patch.dod;
}

json::Value process_json(const Effective& e) {
  return json::Value(json::Object{{"process", json::to_value(e.spec)}, {"inherited", e.inherited}});
}

// Refusals come before the edit, so a document that fails them changes nothing. Scripts that do
// not resolve are looked at after the edit and become warnings.
Result<json::Value> save(const fs::path& root, std::string_view id, const project::ProcessSpec& spec,
                         std::string_view tool) {
  if (auto ok = validate(spec); !ok) return fail(ok.error().message);
  auto p = project::get(root, id);
  if (!p) return fail(p.error().message);
  // Reading a process repairs unknown views quietly, but here they are refused so that the writer
  // learns of the mistake and sees the tabs to choose from. When the tabs cannot be told, the test
  // is skipped.
  if (auto tabs = process_tabs(root, *p))
    for (const auto& s : spec.stages)
      if (s.view_id && std::find(tabs->begin(), tabs->end(), *s.view_id) == tabs->end())
        return fail("stage '" + s.id + "' names viewId '" + *s.view_id +
                    "', which is not a tab of this project's layout — tabs: " + text::join(*tabs, ", "));
  // Inside the lambda `p` is the project being edited and hides the outer one, which was read
  // before. The outer `p` is used again below for its repository settings, which this edit does
  // not touch.
  auto saved = project::edit(root, id, tool, [&](project::Project& p) -> Result<json::Value> {
    p.process = spec;
    json::Array ids;
    for (const auto& s : spec.stages) ids.push_back(s.id);
    return json::Value(json::Object{{"stages", ids.empty() ? json::Value(nullptr) : json::Value(std::move(ids))}});
  });
  if (!saved) return fail(saved.error().message);
  // A script that does not resolve leaves its check declared and red; the
  // save says so.
  json::Array warnings;
  if (!spec.checks.empty()) {
    if (auto repo = process_repo(*p)) {
      for (const auto& [check, c] : spec.checks)
        if (auto launch = checks::resolve_command(check, c, p->meta, *repo); !launch)
          warnings.push_back(launch.error().message);
    } else {
      warnings.push_back("this project has no repository yet — check scripts are resolved once one is set in the Git tab");
    }
  }
  // Answers the document as it was stored, without the repair that effective() applies on reading.
  json::Value out = process_json(Effective{spec, false});
  out.as_object().set("warnings", std::move(warnings));
  return out;
}

// Stages are judged in order and the first unmet one becomes active; later ones are pending even
// if their own rule is met. With rules met, unmet, met the states are done, active, pending, and
// the third still shows satisfied true. When all are met, active stays null. One reading that
// fails makes the whole answer fail.
Result<json::Value> status(const fs::path& root, std::string_view id) {
  auto eff = effective(root, id);
  if (!eff) return fail(eff.error().message);
  // Loaded once before the loop, so all manual stages are judged by the same set of ticks.
  const auto ticked = process_stages_done(root, id);
  json::Array stages;
  json::Value active(nullptr);
  bool all_before = true;
  for (const auto& s : eff->spec.stages) {
    // A hidden stage is neither listed nor evaluated, so it cannot hold back the stages after it.
    if (s.hidden) continue;
    auto r = process_reading(root, id, eff->spec, s, ticked);
    if (!r) return fail(r.error().message);
    std::string state;
    if (all_before) {
      state = r->satisfied ? "done" : "active";
      if (!r->satisfied) {
        all_before = false;
        active = json::Value(s.id);
      }
    } else {
      state = "pending";
    }
    json::Object o{{"id", s.id}, {"label", s.label}};
    if (s.view_id) o.set("viewId", *s.view_id);
    if (s.rule) {
      // The rule can be a name or a collection rule; writing the whole stage and taking its "rule"
      // member reuses the document's own form for both.
      json::Value sv = json::to_value(s);
      if (const json::Value* rule = sv.find("rule")) o.set("rule", *rule);
    }
    o.set("state", state);
    o.set("satisfied", r->satisfied);
    o.set("detail", r->detail);
    o.set("counts", std::move(r->counts));
    stages.push_back(json::Value(std::move(o)));
  }
  json::Array handoffs;
  for (const auto& e : eff->spec.handoffs) handoffs.push_back(json::to_value(e));
  return json::Value(json::Object{{"profile", eff->spec.profile},
                                  {"active", std::move(active)},
                                  {"stages", std::move(stages)},
                                  {"inherited", eff->inherited},
                                  {"workspace", workspace_json(*eff)},
                                  {"handoffs", std::move(handoffs)}});
}

// Checks against the effective process, so a stage of an inherited process can be ticked without
// the project having a document of its own. The tick is stored under the stage's id in project
// state, apart from the process. Hidden stages are found here too.
Result<json::Value> stage_done(const fs::path& root, std::string_view id, std::string_view stage, bool done) {
  auto eff = effective(root, id);
  if (!eff) return fail(eff.error().message);
  auto s = std::find_if(eff->spec.stages.begin(), eff->spec.stages.end(), [&](const auto& e) { return e.id == stage; });
  if (s == eff->spec.stages.end()) {
    std::vector<std::string> ids;
    for (const auto& e : eff->spec.stages) ids.push_back(e.id);
    return fail("no such stage '" + std::string(stage) + "' in this project's process — stages: " + text::join(ids, ", "));
  }
  // A stage without a rule is manual, as in process_reading. Rules judged from records are refused
  // because a tick would have no effect on their reading.
  if (s->rule && !(std::holds_alternative<std::string>(*s->rule) && std::get<std::string>(*s->rule) == "manual"))
    return fail("Stage '" + s->label + "' is completed " + process_rule_phrase(*s->rule) +
                ", not by hand — this route only ticks manual stages; GET /api/projects/:id/process/status shows "
                "what it is waiting on");
  auto ticked = project_state::update(root, id, [&](project_state::ProjectState& st) {
    // Both branches report whether the set changed: ticking a stage that is already ticked, or
    // unticking one that is not, gives false.
    return done ? st.stages_done.emplace(stage).second : st.stages_done.erase(std::string(stage)) > 0;
  });
  if (!ticked) return fail(ticked.error().message);
  if (auto ok = changelog::append(root, id, "process_stage_done",
                                  json::Value(json::Object{{"stage", std::string(stage)}, {"done", done}}));
      !ok)
    return fail(ok.error().message);
  // Evaluated again after the change, since one tick can complete the active stage and move the
  // next one from pending to active or done.
  return status(root, id);
}

// Needs a group and a process of the project's own; an inherited one is refused, as there is no
// stored document to copy. What the members had before is replaced whole.
Result<json::Value> apply_to_group(const fs::path& root, std::string_view id) {
  auto p = project::get(root, id);
  if (!p) return fail(p.error().message);
  if (!p->meta.group_id)
    return fail("project '" + std::string(id) +
                "' is not in a project group — group-apply copies a process across a group's members; put it in a "
                "group first (POST /api/config/groups, then move the project into it)");
  if (!p->process)
    return fail(std::string("this project has no process of its own to copy yet — write one first (PUT or PATCH "
                            "/api/projects/:id/process), then apply it to the group"));
  auto all = projects::list(root);
  if (!all) return fail(all.error().message);
  const std::string group = *p->meta.group_id;
  json::Array applied;
  for (const auto& m : *all) {
    // The source itself is skipped. A project without a group compares as unequal to the group's
    // name, so it is skipped as well.
    if (m.id == id || m.group_id != group) continue;
    auto done = project::edit(root, m.id, "process_apply_from_group", [&](project::Project& t) -> Result<json::Value> {
      // The stored document is copied without being fitted to the member's tabs; effective() does
      // that for each member when it is read.
      t.process = p->process;
      return json::Value(json::Object{{"from", std::string(id)}, {"group", group}});
    });
    // Members are edited one at a time and the first failure ends the loop, so members handled
    // before it already have the new process.
    if (!done) return fail(done.error().message);
    applied.push_back(m.id);
  }
  json::Object out{{"group", group}};
  // Has to be read before the move below, after which the content of `applied` can no longer be
  // relied on.
  const bool none = applied.empty();
  out.set("appliedTo", std::move(applied));
  if (none) out.set("note", "no other project is in this group");
  return json::Value(std::move(out));
}

}  // namespace rez::process_status

REZ_JSON_RECORD(rez::process_status::ProcessPatch);
REZ_JSON_RECORD(rez::process_status::ProcessPutBody);
REZ_JSON_RECORD(rez::process_status::StageDoneBody);

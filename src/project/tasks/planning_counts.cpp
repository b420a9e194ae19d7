/*
 * Counts a project's planning state (scope cards, PRD sections, technologies, tasks, brainstorm
 * questions) and returns it as JSON. planning_counts loads each part and gives up at the first
 * failure, so a caller gets complete counts or an error. Brainstorm questions come from two
 * sources: the stored document and a reader that another part of the program registers through
 * set_asked_questions. Both feed the same totals, but only the document's questions are split into
 * rounds. The count structs exist for their JSON form alone.
 */
#include "project/tasks/planning_counts.hpp"

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "project/collections/load.hpp"
#include "project/project_store/project.hpp"

namespace rez::tasks {

namespace {

// Null until set_asked_questions is called. It is atomic so that one thread can register the
// reader while another is counting.
std::atomic<AskedQuestions> g_asked_questions{nullptr};

// A card that is neither raw nor consolidated raises only total, so the two need not add up to it.
struct ScopeCounts {
  unsigned raw = 0, consolidated = 0, total = 0;
  static const json::Record<ScopeCounts>& json_record() {
    static const auto r = json::record<ScopeCounts>("ScopeCounts", json::field("raw", &ScopeCounts::raw),
                                                    json::field("consolidated", &ScopeCounts::consolidated),
                                                    json::field("total", &ScopeCounts::total));
    return r;
  }
};

struct PrdGate {
  bool open = false;
  unsigned approved = 0, total = 0;
  static const json::Record<PrdGate>& json_record() {
    static const auto r =
        json::record<PrdGate>("PrdGate", json::field("open", &PrdGate::open),
                              json::field("approved", &PrdGate::approved), json::field("total", &PrdGate::total));
    return r;
  }
};

struct TechnologyCounts {
  unsigned proposed = 0, approved = 0, rejected = 0;
  static const json::Record<TechnologyCounts>& json_record() {
    static const auto r = json::record<TechnologyCounts>(
        "TechnologyCounts", json::field("proposed", &TechnologyCounts::proposed),
        json::field("approved", &TechnologyCounts::approved), json::field("rejected", &TechnologyCounts::rejected));
    return r;
  }
};

// The same holds for tasks: one with a status outside the five named here is counted in total
// alone.
struct TaskStatusCounts {
  unsigned todo = 0, doing = 0, blocked = 0, review = 0, done = 0, total = 0;
  static const json::Record<TaskStatusCounts>& json_record() {
    static const auto r = json::record<TaskStatusCounts>(
        "TaskStatusCounts", json::field("todo", &TaskStatusCounts::todo),
        json::field("doing", &TaskStatusCounts::doing), json::field("blocked", &TaskStatusCounts::blocked),
        json::field("review", &TaskStatusCounts::review), json::field("done", &TaskStatusCounts::done),
        json::field("total", &TaskStatusCounts::total));
    return r;
  }
};

struct RoundCounts {
  std::string id, label;
  unsigned open = 0, resolved = 0, deferred = 0, total = 0;
  static const json::Record<RoundCounts>& json_record() {
    static const auto r = json::record<RoundCounts>(
        "RoundCounts", json::field("id", &RoundCounts::id), json::field("label", &RoundCounts::label),
        json::field("open", &RoundCounts::open), json::field("resolved", &RoundCounts::resolved),
        json::field("deferred", &RoundCounts::deferred), json::field("total", &RoundCounts::total));
    return r;
  }
};

// The totals can exceed the sum of the rounds, because asked questions and questions of an
// unlisted round appear in no row.
struct BrainstormCounts {
  unsigned open = 0, resolved = 0, deferred = 0, total = 0;
  bool complete = false;
  std::vector<RoundCounts> rounds;
  static const json::Record<BrainstormCounts>& json_record() {
    static const auto r = json::record<BrainstormCounts>(
        "BrainstormCounts", json::field("open", &BrainstormCounts::open),
        json::field("resolved", &BrainstormCounts::resolved), json::field("deferred", &BrainstormCounts::deferred),
        json::field("total", &BrainstormCounts::total), json::field("complete", &BrainstormCounts::complete),
        json::field("rounds", &BrainstormCounts::rounds));
    return r;
  }
};

struct PlanningCounts {
  ScopeCounts scope;
  PrdGate prd;
  TechnologyCounts technology;
  TaskStatusCounts tasks;
  BrainstormCounts brainstorm;
  static const json::Record<PlanningCounts>& json_record() {
    static const auto r = json::record<PlanningCounts>(
        "PlanningCounts", json::field("scope", &PlanningCounts::scope), json::field("prd", &PlanningCounts::prd),
        json::field("technology", &PlanningCounts::technology), json::field("tasks", &PlanningCounts::tasks),
        json::field("brainstorm", &PlanningCounts::brainstorm));
    return r;
  }
};

// The rounds of the brainstorming question bank; the bank names none of its
// own yet, so these built-in four.
struct Round {
  std::string_view id, label;
};
// The ids are matched against each question's round, and the order here is the order of the rows
// in the answer. The array size has to change along with the entries.
constexpr std::array<Round, 4> kBuiltInRounds = {{{"users-workflows", "Users & workflows"},
                                                  {"data-state", "Data & state"},
                                                  {"edge-cases", "Edge cases & failure modes"},
                                                  {"success-criteria", "Success criteria & non-goals"}}};

// Works for the whole brainstorm and for one round, since both types have these four members. Any
// status other than resolved or deferred is open, so the three always add up to total.
template <class C>
void count_question_planning_counts(C& c, std::string_view status) {
  ++c.total;
  if (status == "resolved")
    ++c.resolved;
  else if (status == "deferred")
    ++c.deferred;
  else
    ++c.open;
}

}  // namespace

// A brainstorming question with no source counts; one whose source is, say, "brainstorm:q1" does
// not.
bool is_brainstorm_question(std::string_view type, const std::optional<std::string>& source) {
  return type == "brainstorming" && !(source && source->starts_with("brainstorm:"));
}

Result<json::Value> planning_counts(const std::filesystem::path& root, std::string_view id) {
  // Asked first so that an unknown id gets its own message. A failed check and a clear "no" are
  // different errors.
  auto there = project::exists(root, id);
  if (!there) return std::unexpected(to_error(there.error().message));
  if (!*there) return std::unexpected(to_error("no such project: " + std::string(id)));
  auto project = project::get(root, id);
  if (!project) return std::unexpected(to_error(project.error().message));
  auto prd = collections::load_prd(root, id);
  if (!prd) return std::unexpected(to_error(prd.error()));
  auto tasks = collections::load_tasks_cached(root, id);
  if (!tasks) return std::unexpected(to_error(tasks.error()));
  auto scope = collections::load_scope(root, id);
  if (!scope) return std::unexpected(to_error(scope.error()));

  PlanningCounts out;
  for (const auto& c : scope->doc.cards) {
    ++out.scope.total;
    if (c.status == "raw")
      ++out.scope.raw;
    else if (c.status == "consolidated")
      ++out.scope.consolidated;
  }
  for (const auto& s : prd->doc.sections) {
    ++out.prd.total;
    if (s.status == "approved") ++out.prd.approved;
  }
  // Open only when each section is approved: 3 of 3 opens it, 2 of 3 does not, and a PRD without
  // sections stays closed.
  out.prd.open = out.prd.total > 0 && out.prd.approved == out.prd.total;
  // Whatever is neither proposed nor approved is counted as rejected, so a new status would land
  // there as well.
  for (const auto& t : project->technology) {
    if (t.status == project::TechStatus::Proposed)
      ++out.technology.proposed;
    else if (t.status == project::TechStatus::Approved)
      ++out.technology.approved;
    else
      ++out.technology.rejected;
  }
  // Dereferenced twice: once for the result, once for the pointer to the cached list it holds.
  for (const auto& rec : **tasks) {
    const std::string& s = rec->task.status;
    ++out.tasks.total;
    if (s == "todo")
      ++out.tasks.todo;
    else if (s == "doing")
      ++out.tasks.doing;
    else if (s == "blocked")
      ++out.tasks.blocked;
    else if (s == "review")
      ++out.tasks.review;
    else if (s == "done")
      ++out.tasks.done;
  }

  auto brainstorm = collections::load_brainstorm(root, id);
  if (!brainstorm) return std::unexpected(to_error(brainstorm.error()));
  auto& b = out.brainstorm;
  for (const auto& q : brainstorm->doc.questions) count_question_planning_counts(b, q.status);
  // Read after the stored questions are counted; a failing reader fails the whole answer.
  auto asked = asked_questions(root, id);
  if (!asked) return std::unexpected(to_error(asked.error()));
  for (const auto& q : *asked) {
    if (!is_brainstorm_question(q.type, q.source)) continue;
    ++b.total;
    // Asked questions use other words than the document: "answered" is resolved here, and
    // "dismissed" joins deferred. That is why the shared counting helper is not used.
    if (q.status == "answered")
      ++b.resolved;
    else if (q.status == "deferred" || q.status == "dismissed")
      ++b.deferred;
    else
      ++b.open;
  }
  // Has to follow both loops. Deferred questions do not hold it back: 4 resolved and 1 deferred is
  // complete, while no questions at all is not.
  b.complete = b.open == 0 && b.total > 0;
  // A round without questions still gets its row, with zeros.
  for (const auto& round : kBuiltInRounds) {
    RoundCounts row;
    row.id = round.id;
    row.label = round.label;
    for (const auto& q : brainstorm->doc.questions)
      if (q.round == round.id) count_question_planning_counts(row, q.status);
    b.rounds.push_back(std::move(row));
  }
  return json::to_value(out);
}

// The release store pairs with the acquire load in asked_questions, so whatever was set up before
// registering is visible to the thread that calls the reader. A later call replaces the reader,
// and null removes it.
void set_asked_questions(AskedQuestions reader) { g_asked_questions.store(reader, std::memory_order_release); }

Result<std::vector<AskedQuestion>> asked_questions(const std::filesystem::path& root, std::string_view project) {
  // Loaded once into a local, so the pointer that is tested is the one that is called. Without a
  // reader the answer is an empty list, not a failure, and planning_counts then rests on the
  // stored questions.
  const AskedQuestions reader = g_asked_questions.load(std::memory_order_acquire);
  if (!reader) return std::vector<AskedQuestion>{};
  return reader(root, project);
}

}  // namespace rez::tasks

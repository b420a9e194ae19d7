/*
 * Runs a cloud workflow on behalf of an automation and reports how it went. start() finds the
 * project's platform id and, for a run an agent triggered, a live grant, then creates or reruns a
 * workflow; the outcome carries a link whose ref is the workflow id. poll() and cancel_pending()
 * work from that link, so the action object holds nothing but its client. outcome_of() turns a
 * workflow's status into waiting or ended for both start and poll. The grant lookups and the cache
 * callback are process-wide and share one mutex.
 */
#include "automations/workflow_action/workflow_action.hpp"

#include <mutex>

#include "automations/texts.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "project/projects/projects.hpp"

namespace rez::workflow_action {

namespace {

using automations::ActionOutcome;
using Kind = automations::ActionOutcome::Kind;

// Guards g_grants and g_forget. Readers copy the callback under the lock and call the copy after
// releasing it, so a callback may call a setter here without deadlock.
std::mutex g_mu;
Grants g_grants;
ForgetList g_forget = nullptr;

// check() spells these names out again in its message and template_body() branches on two of them,
// so a new template has to be added in step.
constexpr std::string_view kTemplates[] = {"feature-planning", "build-feature", "draft-test-review"};

std::string text_of(const json::Value* v, std::string fallback = {}) {
  return v && v->is_string() ? v->as_string() : std::move(fallback);
}

// failed and unavailable put their message in the third member and leave the summary empty;
// waiting fills the summary instead and adds the link to poll.
ActionOutcome failed(std::string message) { return ActionOutcome{Kind::Failed, {}, std::move(message), {}, {}, false, false}; }
ActionOutcome unavailable(std::string message) {
  return ActionOutcome{Kind::Unavailable, {}, std::move(message), {}, {}, false, false};
}
ActionOutcome waiting(std::string message, const automations::Link& link, bool person) {
  return ActionOutcome{Kind::Pending, std::move(message), {}, {}, {link}, person, false};
}

json::Array nodes_of(const json::Value& w) {
  const json::Value* n = w.find("nodes");
  return n && n->is_array() ? n->as_array() : json::Array{};
}

bool is_note(const json::Value& node) { return text_of(node.find("kind")) == "note"; }

std::string step_title(const json::Value& node, std::size_t limit) {
  const json::Value* t = node.find("title");
  return t && t->is_string() ? automations::summary_line(t->as_string(), limit) : std::string("a step");
}

class WorkflowAction final : public automations::AutomationAction {
 public:
  explicit WorkflowAction(Client client) : client_(std::move(client)) {}
  std::string name() const override { return "workflow"; }
  std::vector<std::string> validate(const json::Value& action) const override { return check(action); }
  ActionOutcome start(const automations::ActionRun& run) override;
  ActionOutcome poll(const automations::ActionRun& run, const automations::Link& link) override;
  // Does nothing; a workflow under way in the cloud is stopped through cancel_pending, which is
  // given the link.
  void cancel(std::string_view) override {}
  std::optional<std::string> cancel_pending(const automations::ActionRun& run, const automations::Link& link) override;

 private:
  Client client_;
};

ActionOutcome WorkflowAction::start(const automations::ActionRun& run) {
  auto spec = json::from_value<WorkflowSpec>(run.action);
  if (!spec) return failed("not a workflow action: " + spec.error().message);
  if (!run.project)
    return unavailable("a workflow belongs to a project, and this automation belongs to none: make it a project's automation");
  const std::string& project = *run.project;
  auto listed = projects::list(run.root);
  if (!listed) return unavailable("the project '" + project + "' is not there: " + listed.error().message);
  const project::Meta* meta = nullptr;
  for (const auto& m : *listed)
    if (m.id == project) meta = &m;
  if (!meta) return unavailable("the project '" + project + "' is not there: no such project");
  if (!meta->zevireru_project_id || !automations::is_plain_id(*meta->zevireru_project_id))
    return unavailable("project '" + project +
                       "' is not linked to the cloud platform, so it has no workflows there: create a workflow in its "
                       "Workflow tab once (that links it), then this can run");
  const std::string platform = *meta->zevireru_project_id;
  std::optional<StepGrant> grant;
  // The prefix is 6 characters long, so "agent:mira" yields "mira". With any other trigger the
  // grant stays empty and no origin is noted.
  if (run.trigger_by.size() >= 6 && run.trigger_by.starts_with("agent:")) {
    const std::string agent = run.trigger_by.substr(6);
    grant = live_grant(agent, project);
    if (!grant)
      return failed("this run was triggered by agent '" + agent + "', which holds no live grant that reaches project '" +
                    project + "', so there is no grant to run the workflow's steps under (they would run as the owner)");
  }
  if (spec->workflow_id) {
    const std::string& id = *spec->workflow_id;
    if (!automations::is_plain_id(id)) return failed("'" + id + "' is not a workflow id");
    auto w = fetch_workflow(client_, id);
    if (!w) return outcome_from_error(w.error());
    if (const json::Value* p = w->find("projectId"); p && p->is_string() && p->as_string() != platform)
      return failed("workflow " + id + " belongs to another project than this automation's");
    auto started = run_again(client_, platform, *w, grant);
    // Comes before the error check, because a rerun that failed may already have created a copy
    // that the cached list lacks.
    forget_cached_list(platform);
    if (!started) return outcome_from_error(started.error());
    return outcome_after_start(*started);
  }
  if (spec->template_name && spec->goal) {
    std::string why;
    // The goal is rendered before anything is sent, so one that cannot be rendered ends the run
    // with no workflow made.
    const auto goal = automations::render(*spec->goal, run.params, run.payload ? &*run.payload : nullptr, &why);
    if (!goal) return failed(why);
    auto made = create_workflow(client_, platform, template_body(*spec->template_name, *goal, run), grant);
    if (!made) return outcome_from_error(made.error());
    forget_cached_list(platform);
    const json::Value* w = made->find("workflow");
    return outcome_after_start(w ? *w : *made);
  }
  return failed("a workflow action needs template and goal, or workflowId");
}

ActionOutcome WorkflowAction::poll(const automations::ActionRun&, const automations::Link& link) {
  // The ref goes into the request path, so it is checked even though it comes from an earlier
  // outcome.
  if (!automations::is_plain_id(link.ref)) return failed("this run's workflow link is not a workflow id");
  auto w = fetch_workflow(client_, link.ref);
  if (w) return outcome_of(*w, link);
  const CloudError& e = w.error();
  // Trouble reaching the cloud says nothing about the workflow, so the run keeps waiting; only
  // being signed out is marked as needing a person.
  switch (e.kind) {
    case CloudError::Kind::Unreachable:
      return waiting(e.sentence(), link, false);
    case CloudError::Kind::SignedOut:
      return waiting(e.sentence(), link, true);
    case CloudError::Kind::Refused:
      break;
  }
  // A 404 ends the run here, since there is nothing left to follow. 408, 425, 429 and 5xx wait for
  // the next poll, among them the 502 that fetch_workflow sets itself. Any other refusal, such as
  // a 403, fails the run.
  if (e.status == 404) return failed("workflow " + link.ref + " is gone from the cloud");
  if (e.status == 408 || e.status == 425 || e.status == 429 || (e.status >= 500 && e.status <= 599))
    return waiting(e.sentence(), link, false);
  return failed(e.sentence());
}

std::optional<std::string> WorkflowAction::cancel_pending(const automations::ActionRun&, const automations::Link& link) {
  if (!automations::is_plain_id(link.ref)) return std::string("this run's workflow link is not a workflow id");
  auto r = send_command(client_, link.ref,
                        json::Value(json::Object{{"type", "cancel"}, {"reason", "the automation's run was cancelled"}}),
                        std::nullopt);
  // An empty result means there is nothing to report. A 400 counts as that too, while any other
  // refusal, 404 and 409 included, comes back as a sentence.
  if (r || (r.error().kind == CloudError::Kind::Refused && r.error().status == 400)) return std::nullopt;
  return r.error().sentence();
}

}  // namespace

const json::Record<WorkflowSpec>& WorkflowSpec::json_record() {
  // The three optional members are defaulted; start() decides which combinations it can run: a
  // workflowId, which wins if both are given, or a template together with a goal.
  static const auto r = json::record<WorkflowSpec>(
      "WorkflowSpec", json::field("kind", &WorkflowSpec::kind), json::field("template", &WorkflowSpec::template_name).defaulted(),
      json::field("goal", &WorkflowSpec::goal).defaulted(), json::field("workflowId", &WorkflowSpec::workflow_id).defaulted());
  return r;
}

void set_grants(Grants grants) {
  std::lock_guard lk(g_mu);
  g_grants = std::move(grants);
}

std::optional<StepGrant> live_grant(std::string_view agent, std::string_view project) {
  Grants g;
  {
    std::lock_guard lk(g_mu);
    g = g_grants;
  }
  return g.live_for ? g.live_for(agent, project) : std::nullopt;
}

bool grant_names_seat(std::string_view grant_id) {
  Grants g;
  {
    std::lock_guard lk(g_mu);
    g = g_grants;
  }
  return g.names_seat ? g.names_seat(grant_id) : false;
}

std::optional<std::string> platform_id_of(const std::filesystem::path& root, std::string_view project) {
  auto listed = projects::list(root);
  // A failed listing, an unknown project and one without a usable platform id give the same empty
  // result; start() does its own lookup to word them apart.
  if (!listed) return std::nullopt;
  for (const auto& m : *listed)
    if (m.id == project && m.zevireru_project_id && automations::is_plain_id(*m.zevireru_project_id))
      return m.zevireru_project_id;
  return std::nullopt;
}

void set_forget_list(ForgetList forget) {
  std::lock_guard lk(g_mu);
  g_forget = forget;
}

void forget_cached_list(std::string_view platform) {
  ForgetList f;
  {
    std::lock_guard lk(g_mu);
    f = g_forget;
  }
  if (f) f(platform);
}

std::string title_of(const json::Value& w) { return automations::summary_line(text_of(w.find("title"), "workflow"), 80); }

// The title is the goal's first non-blank line and the prompt the whole goal. With "Add export" on
// one line and "as CSV" on the next, build-feature gets one task titled "Add export" whose prompt
// is both lines. As "start" is true, no separate start command follows.
json::Value template_body(std::string_view template_name, const std::string& goal, const automations::ActionRun& run) {
  const std::string title = title_from_goal(goal);
  // The template's arguments start from what the run was given.
  json::Object args{{"params", run.params},
                    {"trigger", json::Value(json::Object{{"kind", run.trigger_kind}, {"by", run.trigger_by}})}};
  if (run.payload) args.push_back("untrustedPayload", *run.payload);
  if (template_name == "build-feature")
    args.set("tasks", json::Value(json::Array{json::Value(json::Object{{"title", title}, {"prompt", goal}})}));
  else if (template_name == "draft-test-review") {
    args.set("title", title);
    args.set("prompt", goal);
  }
  args.set("goal", goal);
  return json::Value(json::Object{{"title", title},
                                  {"kind", "feature"},
                                  {"goal", goal},
                                  {"template", std::string(template_name)},
                                  {"templateArgs", json::Value(std::move(args))},
                                  {"start", true}});
}

std::string title_from_goal(std::string_view goal) {
  // Without a newline, find gives npos and substr takes the whole rest. The break below is then
  // needed: npos + 1 wraps to 0, so a blank last line would loop forever.
  for (std::string_view rest = goal; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    const std::string line(text::trim(rest.substr(0, nl)));
    if (!line.empty()) {
      // Counted in characters, not bytes: 80 stay whole, 95 become 77 plus three dots, which is 80
      // again.
      if (text::char_count(line) > 80) return std::string(text::truncate_chars(line, 77)) + "...";
      return line;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return "Untitled workflow";
}

// Notes are not steps: five nodes, of which one is a note and two others are done, give "2 of 4
// steps done".
std::string progress_line(const json::Value& w) {
  std::size_t count = 0, done = 0;
  for (const auto& n : nodes_of(w)) {
    if (is_note(n)) continue;
    ++count;
    if (text_of(n.find("status")) == "done") ++done;
  }
  return std::to_string(done) + " of " + std::to_string(count) + " steps done";
}

automations::ActionOutcome outcome_of(const json::Value& w, const automations::Link& link) {
  const std::string title = title_of(w);
  const std::string progress = progress_line(w);
  const std::string status = text_of(w.find("status"));
  // A workflow that ended badly is still Kind::Done, with "failed" set, so that its summary, link
  // and evidence reach the reader.
  auto finished = [&](std::string summary, bool is_failed) {
    ActionOutcome o{Kind::Done, std::move(summary), {}, {}, {link}, false, false};
    o.failed = is_failed;
    for (const auto& n : nodes_of(w)) {
      // Evidence stops at 60 lines, one per step in the workflow's order; later steps are left
      // out.
      if (is_note(n) || o.evidence.size() >= 60) continue;
      std::string line = step_title(n, 100) + " · " + text_of(n.find("status"), "?");
      if (const json::Value* e = n.find("error"); e && e->is_string() && !e->as_string().empty())
        line += ": " + automations::summary_line(e->as_string(), 200);
      o.evidence.push_back(std::move(line));
    }
    return o;
  };
  if (status == "done") return finished("workflow '" + title + "' finished: " + progress, false);
  // Reached from poll only as far as start() goes, since outcome_after_start fails a draft before
  // calling here.
  if (status == "draft") return waiting("workflow '" + title + "' has not started", link, false);
  if (status == "failed") {
    std::vector<std::string> at;
    for (const auto& n : nodes_of(w))
      if (text_of(n.find("status")) == "failed") at.push_back(step_title(n, 80));
    return finished("workflow '" + title + "' failed" + (at.empty() ? "" : " at " + text::join(at, ", ")) + ": " + progress,
                    true);
  }
  if (status == "paused") return waiting("workflow '" + title + "' is paused: " + progress, link, true);
  if (status == "cancelled") return finished("workflow '" + title + "' was cancelled: " + progress, true);
  // Any status not handled above reads as running, an unknown or missing one included, so polling
  // goes on. A person is needed when a step of whatever kind is blocked, or when a human or gate
  // step is ready or running.
  bool person = false;
  for (const auto& n : nodes_of(w)) {
    const std::string s = text_of(n.find("status")), k = text_of(n.find("kind"));
    if (s == "blocked" || ((k == "human" || k == "gate") && (s == "ready" || s == "running"))) person = true;
  }
  return waiting("workflow '" + title + "' is running: " + progress + (person ? ", and a step waits for a person" : ""),
                 link, person);
}

automations::ActionOutcome outcome_after_start(const json::Value& w) {
  const json::Value* id = w.find("id");
  if (!id || !id->is_string() || !automations::is_plain_id(id->as_string()))
    return failed("the cloud answered, but named no workflow to follow");
  if (text_of(w.find("status")) == "draft")
    return failed("workflow '" + title_of(w) + "' was made but did not start (it is still a draft)");
  // The status is read at once, so a workflow that has already ended finishes the run without a
  // poll.
  return outcome_of(w, automations::Link{"workflow", id->as_string(), title_of(w)});
}

// For errors while starting; poll has its own rules. A 503 fails the run here but keeps it waiting
// there, and a 404 is unavailable here but a failure there.
automations::ActionOutcome outcome_from_error(const CloudError& e) {
  if (e.kind != CloudError::Kind::Refused) return unavailable(e.sentence());
  if (e.status == 404) return unavailable(e.sentence() + " (the workflow or the project is not there)");
  if (e.status == 409) return unavailable(e.sentence());
  return failed(e.sentence());
}

// An empty list means no complaint. Only a string that is not in kTemplates is reported; a missing
// template passes, since an action with a workflowId needs none.
std::vector<std::string> check(const json::Value& action) {
  const json::Value* t = action.find("template");
  if (!t || !t->is_string()) return {};
  for (const auto name : kTemplates)
    if (t->as_string() == name) return {};
  return {"action.template: a workflow template the builder has (feature-planning, build-feature, draft-test-review), got \"" +
          t->as_string() + "\""};
}

std::shared_ptr<automations::AutomationAction> make_action(Client client) {
  return std::make_shared<WorkflowAction>(std::move(client));
}

void register_action() { automations::register_action(make_action()); }

}  // namespace rez::workflow_action

REZ_JSON_RECORD(rez::workflow_action::WorkflowSpec);

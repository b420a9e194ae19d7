// The work pass of an orchestration that needs no seat: its open edges are
// judged by evidence and its routers decided by a model, each in a task of
// its own, kept apart by the in-flight keys.
#include "orchestration/orch_exec/exec.hpp"
#include "orchestration/orch_exec/names.hpp"
#include "orchestration/orch_exec/subflow.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "planning/loop_templates/loop_templates.hpp"
#include "base/text/text.hpp"
#include "service/logs/logs.hpp"
#include "control/errors/errors.hpp"

namespace rez::orch_exec {

namespace {

// A missing key and a value that is not a string both give "", so callers cannot tell them apart
// from an empty text.
std::string work_text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}
// The pointer reaches into v, so it holds only as long as v does; a missing key or a value that is
// no array gives nullptr.
const json::Array* work_array(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_array() ? &m->as_array() : nullptr;
}
// Falls back to round 1 when the field is missing, is not an integer or does not fit an unsigned
// 64-bit number: 3 stays 3, while "3" as text becomes 1. The rounds end up in the in-flight keys,
// so two entries without a usable round count as the same round.
std::uint64_t work_round(const json::Value& v) {
  const json::Value* r = v.find("round");
  std::uint64_t n = 0;
  if (r && r->is_integer() && r->get_u64(n)) return n;
  return 1;
}

// One pending round of a subflow node made into its child orchestration:
// the template planned into nodes, sent as "orch_subflow_spawn"; the error
// text when something on the way failed.
std::optional<std::string> spawn_subflow_round(ExecContext& cx, const std::string& id, const std::string& project,
                                               const json::Value& sub, const std::string& node, std::uint64_t round) {
  // Each step that can fail returns its error text at once, before anything is sent; nullopt at
  // the end means the daemon took the child.
  const std::string template_name = work_text(sub, "loopTemplate");
  auto loaded = cx.runner->load_loop_template(project, template_name);
  if (!loaded) return loaded.error().message;
  const loop_templates::Template& t = **loaded;
  auto planned = subflow_nodes(t, sub);
  if (!planned) return planned.error().message;
  // Planning warnings do not stop the round: they are logged here and also travel in the child's
  // meta.
  for (const auto& w : planned->warnings) logs::info_with_details(kLog, id + " " + node + ": " + w);
  json::Object meta;
  meta.push_back("loopTemplate", template_name);
  json::Array warnings;
  for (const auto& w : planned->warnings) warnings.push_back(json::Value(w));
  meta.push_back("warnings", json::Value(std::move(warnings)));
  std::optional<std::string> worktree;
  // Only a value with the "name:" prefix picks a worktree: "name:fix" gives "fix". Anything else
  // leaves it unset, and head_commit is asked without one.
  if (const std::string wt = work_text(sub, "worktree"); wt.starts_with("name:")) worktree = wt.substr(5);
  // The base commit is optional. When head_commit fails, the child is still sent, just without
  // "base" in its meta.
  if (auto base = cx.runner->head_commit(project, worktree)) meta.push_back("base", *base);
  const json::Value* title_v = sub.find("title");
  const std::string title = title_v && title_v->is_string() ? title_v->as_string() : node;
  const std::string n = std::to_string(round);
  json::Object child;
  child.push_back("id", id);
  child.push_back("node", node);
  child.push_back("executorId", "kivd-local");
  child.push_back("title", cut(title + ": round " + n, 290));
  child.push_back("goal", "Round " + n + " of the " + t.label + " loop for \"" + title + "\" in " + id + ".");
  child.push_back("nodes", json::Value(std::move(planned->nodes)));
  child.push_back("edges", json::Value(std::move(planned->edges)));
  child.push_back("meta", json::Value(std::move(meta)));
  // The key is left out for a template without a contract, rather than sent as an empty list.
  if (!t.contract.empty()) {
    json::Array contract;
    for (const auto& c : t.contract) contract.push_back(json::to_value(c));
    child.push_back("contract", json::Value(std::move(contract)));
  }
  auto sent = daemon_call(cx, "orch_subflow_spawn", json::Value(std::move(child)));
  if (!sent) return error_text(sent.error());
  return std::nullopt;
}

}  // namespace

// Runs one pass over the orchestration's subflows, edges, routers and verdicts, in that order.
// Subflow rounds are spawned inside this call, so their failures can go into notes, which may be
// null; edges and routers are handed to cx.spawn and report through the daemon and the log
// instead.
void subflow_step(ExecContext& cx, const json::Value& orch, const orch_governor::Governor&,
                  std::vector<WaitingEntry>* notes) {
  const std::string id = work_text(orch, "id"), project = work_text(orch, "project");
  // The tasks below keep this pointer, so the ExecContext has to outlive each of them. What they
  // need from orch they capture by copy, because orch belongs to the caller and may be gone when
  // they run.
  ExecContext* self = &cx;
  const auto note = [&](const std::string& node, std::string reason) {
    if (notes) notes->push_back(WaitingEntry{id, node, std::move(reason)});
  };
  // Each pending round of a subflow node becomes its child orchestration;
  // the round's key keeps a second pass from making it twice meanwhile.
  if (const json::Array* subflows = work_array(orch, "subflows"))
    for (const auto& sub : *subflows) {
      const std::string node = work_text(sub, "node");
      const std::uint64_t round = work_round(sub);
      const json::Value* tmpl = sub.find("loopTemplate");
      if (!tmpl || !tmpl->is_string()) {
        note(node, "a subflow node names the loop template its rounds are made from (loopTemplate)");
        continue;
      }
      const std::string key = "sub/" + id + "/" + node + "/" + std::to_string(round);
      // A key already taken means the round is being made elsewhere; it is passed over without a
      // note.
      if (!cx.take_key(key)) continue;
      std::optional<std::string> failed;
      // Turning an exception into a failure text lets the key be freed below and the remaining
      // subflows have their turn.
      try {
        failed = spawn_subflow_round(cx, id, project, sub, node, round);
      } catch (const std::exception& e) {
        failed = e.what();
      }
      // Freed on success and on failure alike, so a round that failed can be tried again by a
      // later pass.
      cx.free_key(key);
      if (failed) note(node, cut("its child could not be made: " + *failed, 600));
    }
  if (const json::Array* edges = work_array(orch, "edges"))
    for (const auto& edge : *edges) {
      // Edge "e2" of orchestration "o1" in round 3 gives "edge/o1/e2/3". The round is part of the
      // key, so a key still held for round 3 does not block round 4.
      std::string key = "edge/" + id + "/" + work_text(edge, "edge") + "/" + std::to_string(work_round(edge));
      if (!cx.take_key(key)) continue;
      cx.spawn([self, id, project, key, edge] {
        // Starts as true so that an exception in judge_edge also frees the key and leaves the edge
        // open to another try.
        bool again = true;
        try {
          again = judge_edge(*self, id, project, edge);
        } catch (const std::exception& e) {
          logs::warn(kLog, "the verdict on " + id + " " + work_text(edge, "edge") + " failed: " + e.what());
        }
        // When judge_edge answers false the key stays taken, which keeps later passes from judging
        // the same round again.
        if (again) self->free_key(key);
      });
    }
  if (const json::Array* routers = work_array(orch, "routers"))
    for (const auto& router : *routers) {
      // Unlike the edge key this one carries no round, so one router node has at most one decision
      // in flight.
      std::string key = "router/" + id + "/" + work_text(router, "node");
      if (!cx.take_key(key)) continue;
      cx.spawn([self, id, project, key, router] {
        try {
          // router_decision frees the key itself as its last step; the handler below frees it when
          // an exception cuts that short.
          router_decision(*self, id, project, key, router);
        } catch (const std::exception& e) {
          logs::warn(kLog, "deciding router " + id + ": " + e.what());
          self->free_key(key);
        }
      });
    }
  // Stands in for a missing list, so notify_verdicts runs in each pass, even with nothing to tell.
  // It is static because the conditional below binds a reference to it.
  static const json::Array kNoVerdicts;
  const json::Array* verdicts = work_array(orch, "verdicts");
  notify_verdicts(cx, id, project, verdicts ? *verdicts : kNoVerdicts);
}

void notify_verdicts(ExecContext& cx, const std::string& orch, const std::string& project, const json::Array& verdicts) {
  // One verdict is one edge's round settled at one time.
  std::vector<std::string> keys;
  // keys and verdicts run in step: one key is pushed for each verdict, however incomplete it is,
  // because the answer is read back by index.
  keys.reserve(verdicts.size());
  for (const auto& v : verdicts) {
    std::string edge = work_text(v, "edge");
    // A verdict without an edge name is known by its ends, for example "plan->build".
    if (edge.empty()) edge = work_text(v, "from") + "->" + work_text(v, "to");
    std::string at = work_text(v, "at");
    // The time may be text or a number. A number is written out as JSON, so 1700 becomes "1700";
    // without this, verdicts of one round settled at different numeric times would share a key.
    if (at.empty())
      if (const json::Value* t = v.find("at"); t && t->is_number()) at = json::write(*t);
    keys.push_back(edge + "/" + std::to_string(work_round(v)) + "/" + at);
  }
  const auto news = cx.verdict_news(orch, keys, cx.runner->now_ms());
  for (std::size_t i = 0; i < verdicts.size(); ++i)
    if (news[i]) cx.runner->tell_verdict(project, orch, verdict_notice(orch, verdicts[i]));
}

namespace {

// A count of an edge event: a missing, negative or fractional one is 0.
std::string event_number(const json::Value& event, std::string_view name) {
  const json::Value* v = event.find(name);
  std::uint64_t n = 0;
  if (v && v->is_number() && v->get_u64(n)) return std::to_string(n);
  return "0";
}

}  // namespace

// Calls hand_on, in list order and before returning, for the events that news_once reports as new.
// An event is known by node, edge, round and time, for example "n1/e2/3/1700"; a round or time
// that event_number cannot read counts as 0 in the key.
void dispatch_new_edges(ExecContext& cx, const std::string& node, const json::Array& events,
                        const std::function<void(const json::Value&)>& hand_on) {
  std::vector<std::string> keys;
  keys.reserve(events.size());
  for (const auto& e : events)
    keys.push_back(node + "/" + work_text(e, "edge") + "/" + event_number(e, "round") + "/" + event_number(e, "at"));
  const auto news = cx.news_once(node + "/__first", keys, cx.runner->now_ms());
  for (std::size_t i = 0; i < events.size(); ++i)
    if (news[i]) hand_on(events[i]);
}

// Asks the model the router's question and reports to the daemon, which gets either "answerText"
// or "error", so a failed question is reported too. If the report itself fails, that is only
// logged. The key is freed in both cases, and a later pass may take the router again.
void router_decision(ExecContext& cx, const std::string& orch, const std::string& project, const std::string& key,
                     const json::Value& router) {
  const std::string node = work_text(router, "node");
  json::Object args;
  args.push_back("id", orch);
  args.push_back("node", node);
  args.push_back("executorId", std::string(kExecutorId));
  auto answer = cx.runner->quick_ask(project, work_text(router, "request"));
  if (answer) args.push_back("answerText", cut(*answer, 39000));
  else
    args.push_back("error", cut(answer.error().message, 590));
  if (auto sent = daemon_call(cx, "orch_router_decided", json::Value(std::move(args))); !sent)
    logs::info_with_details(kLog, "deciding router " + orch + " " + node + ": " + error_text(sent.error()));
  cx.free_key(key);
}

// Gathers evidence for one edge round and sends it as a single verdict: git changes first, then
// the check runs, then the model's opinion. The return value tells the caller whether to free the
// key: true means the round should be judged again, false means it is done with.
bool judge_edge(ExecContext& cx, const std::string& orch, const std::string& project, const json::Value& edge) {
  const std::string name = work_text(edge, "edge");
  std::optional<std::string> worktree, base;
  if (const json::Value* src = edge.find("source")) {
    if (const json::Value* w = src->find("worktree"); w && w->is_string()) worktree = w->as_string();
    if (const json::Value* b = src->find("base"); b && b->is_string()) base = b->as_string();
  }
  std::optional<std::string> worktree_name = worktree;
  // The prefix is dropped when present and other names pass unchanged, so "name:fix" and "fix"
  // both give "fix".
  if (worktree_name && worktree_name->starts_with("name:")) worktree_name = worktree_name->substr(5);
  static const json::Array kNone;
  const json::Array* open = work_array(edge, "open");
  if (!open) open = &kNone;
  json::Object record;
  record.push_back("id", orch);
  record.push_back("edge", name);
  record.push_back("executorId", std::string(kExecutorId));
  json::Array clauses;
  // The id goes back exactly as it came, whatever its JSON type, and as null when the clause has
  // none.
  auto clause_id = [](const json::Value& c) {
    const json::Value* i = c.find("id");
    return i ? *i : json::Value(nullptr);
  };
  // Appends to clauses, which is moved into the record near the end, so it must not be called
  // after that.
  auto result = [&](const json::Value& c, bool met, const std::string& evidence, const char* by) {
    clauses.push_back(json::Value(json::Object{
        {"id", clause_id(c)}, {"met", met}, {"evidence", cut(evidence, 900)}, {"by", by}}));
  };
  // Git is read at most once per edge, and not at all when the open clauses are only checks.
  bool wants_git = false;
  for (const auto& c : *open) {
    const std::string kind = work_text(c, "kind");
    if (kind == "commit" || kind == "files" || kind == "judged") wants_git = true;
  }
  // Stays unset when git was not asked or failed; the prompt further down then goes out without a
  // file list.
  std::optional<std::vector<std::string>> kept;
  if (wants_git) {
    auto changes = cx.runner->node_changes(project, worktree_name, base);
    if (changes) {
      std::vector<std::string> files;
      // Bounds the record: paths over 500 characters are skipped, and at most 5000 files and the
      // first 500 commit messages are sent.
      for (const auto& f : changes->files)
        if (text::char_count(f) <= 500 && files.size() < 5000) files.push_back(f);
      json::Array fa, ca;
      for (const auto& f : files) fa.push_back(json::Value(f));
      for (std::size_t i = 0; i < changes->messages.size() && i < 500; ++i) ca.push_back(json::Value(changes->messages[i]));
      // With git's answer in hand, commit and files clauses get no result of their own here; the
      // record carries the raw lists instead.
      record.push_back("files", json::Value(std::move(fa)));
      record.push_back("commits", json::Value(std::move(ca)));
      kept = std::move(files);
    } else {
      // When git fails, commit and files clauses are reported as unmet with the reason. A judged
      // clause gets no result here, since the model is still asked below.
      for (const auto& c : *open) {
        const std::string kind = work_text(c, "kind");
        if (kind == "commit" || kind == "files")
          result(c, false, "git could not tell: " + changes.error().message, "git");
      }
    }
  }
  for (const auto& c : *open) {
    if (work_text(c, "kind") != "check") continue;
    std::string ref = "test";
    if (const json::Value* r = c.find("ref"); r && r->is_string()) ref = r->as_string();
    bool must_not = false;
    if (const json::Value* m = c.find("mustNot"); m && m->is_bool()) must_not = m->as_bool();
    auto ran = cx.runner->run_check(CheckDispatch{project, ref, worktree_name, {}});
    if (!ran) {
      // A busy runner says nothing about the clause, so the whole verdict is dropped: nothing is
      // sent, results gathered so far are lost, and true makes a later pass start over, running
      // earlier checks again.
      if (ran.error().message.starts_with("busy: ")) return true;
      // A check that could not start counts as unmet, whatever mustNot says.
      result(c, false, "check " + ref + " could not run: " + ran.error().message, "check");
      continue;
    }
    const bool passed = ran->exit_code && *ran->exit_code == 0;
    const std::string words = !ran->exit_code      ? "was killed or lost"
                              : *ran->exit_code == 0 ? "is green"
                                                     : "exited " + std::to_string(*ran->exit_code);
    std::string summary;
    for (std::size_t i = 0; i < ran->lines.size() && i < 3; ++i) summary += (i ? " | " : "") + ran->lines[i];
    // mustNot turns the result round: exit code 0 is then unmet and exit code 2 met.
    result(c, must_not ? !passed : passed,
           "check " + ref + " " + words + " (run " + ran->run_id + ")" + (summary.empty() ? "" : ": " + summary),
           "check");
  }
  if (const json::Value* jr = edge.find("judgeRequest"); jr && jr->is_string()) {
    std::string prompt = jr->as_string();
    if (kept) {
      prompt += "\n\nFiles changed since it began (" + std::to_string(kept->size()) + "):\n";
      // The heading gives the full count but at most 200 names follow: with 350 files kept it says
      // 350 and lists 200.
      for (std::size_t i = 0; i < kept->size() && i < 200; ++i) prompt += "- " + (*kept)[i] + "\n";
    }
    auto judged = cx.runner->quick_ask(project, prompt);
    // A failed question does not hold back the verdict; its error takes the place of the answer
    // under "judged".
    if (judged) record.push_back("judged", json::Value(json::Object{{"text", cut(*judged, 39000)}, {"by", "haiku"}}));
    else
      record.push_back("judged", json::Value(api::error_object(cut(judged.error().message, 900))));
  }
  record.push_back("clauses", json::Value(std::move(clauses)));
  auto sent = daemon_call(cx, "orch_edge_verdict", json::Value(std::move(record)));
  if (sent) return false;
  logs::info_with_details(kLog, "the verdict on " + orch + " " + name + ": " + error_text(sent.error()));
  // A failure that answered_refusal recognises ends the matter, and the key stays taken. After any
  // other failure the round is judged afresh, checks and model included.
  return !answered_refusal(sent.error());
}

}  // namespace rez::orch_exec

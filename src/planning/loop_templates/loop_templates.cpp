/*
 * Reads and writes loop templates as JSON, reports what is wrong with them, and keeps one shared
 * copy per distinct text or template. validate gathers problems into a single vector that each
 * helper appends to: clauses and top-level fields first, then each stage alone, then the routes
 * into production deploys, then the graph as a whole. The helpers for stages and graph index into
 * the stage list, so they run only after its size was found to be 1 to 20. Routes are resolved by
 * id through default_target and stage_index, where the first stage of an id wins. The two
 * interning functions each hold a table behind their own mutex and never remove an entry.
 */
#include "planning/loop_templates/loop_templates.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"

namespace rez::loop_templates {

// The argument only selects the overload; its value is not read. The table is a function-local
// static, so it is built once, on the first call, even when several threads arrive together.
const json::Words<StageKind>& json_words(StageKind) {
  static const json::Words<StageKind> w{
      {"seat", StageKind::Seat}, {"zevireru", StageKind::Zevireru}, {"check", StageKind::Check}, {"human", StageKind::Human}};
  return w;
}
const json::Words<GateRule>& json_words(GateRule) {
  static const json::Words<GateRule> w{{"none", GateRule::None},
                                       {"note", GateRule::Note},
                                       {"commit", GateRule::Commit},
                                       {"note-or-check", GateRule::NoteOrCheck},
                                       {"verdict", GateRule::Verdict},
                                       {"commit-after-verdict", GateRule::CommitAfterVerdict},
                                       {"manual-test", GateRule::ManualTest}};
  return w;
}
const json::Words<StageOp>& json_words(StageOp) {
  static const json::Words<StageOp> w{
      {"ticket", StageOp::Ticket}, {"knowledge", StageOp::Knowledge}, {"deploy", StageOp::Deploy}};
  return w;
}
const json::Words<DeployEnv>& json_words(DeployEnv) {
  static const json::Words<DeployEnv> w{{"preview", DeployEnv::Preview}, {"production", DeployEnv::Production}};
  return w;
}
const json::Words<SkipCondition>& json_words(SkipCondition) {
  static const json::Words<SkipCondition> w{{"task-has-body", SkipCondition::TaskHasBody}};
  return w;
}

// Goes through the same table as the JSON, so problem texts name a kind with the word a template
// file uses for it.
std::string_view kind_name(StageKind k) { return json_words(k).text(k); }

namespace {
// Tells the gateRule field when to stay out of the written JSON. Since the field is also
// defaulted, leaving out GateRule::None loses nothing: a stage without the key reads back as None.
bool templates_no_rule(const GateRule& g) { return g == GateRule::None; }
}  // namespace

// The member types decide how strict reading is: a kind or op outside its word table does not read
// at all, while plain strings such as role are accepted here and judged later by check_stage.
// Unknown keys are refused, so a new Stage member needs its field here before a file can use it.
const json::Record<Stage>& Stage::json_record() {
  static const auto r =
      json::record<Stage>("Stage", json::field("id", &Stage::id), json::field("label", &Stage::label),
                          json::field("kind", &Stage::kind), json::field("role", &Stage::role).skip_if_empty(),
                          json::field("gate", &Stage::gate).defaulted().skip_if_empty(),
                          json::field("gateRule", &Stage::gate_rule).defaulted().skip_if(&templates_no_rule),
                          json::field("instructions", &Stage::instructions).defaulted().skip_if_empty(),
                          json::field("needs", &Stage::needs).skip_if_empty(),
                          json::field("op", &Stage::op).skip_if_empty(), json::field("env", &Stage::env).skip_if_empty(),
                          json::field("checks", &Stage::checks).defaulted().skip_if_empty(),
                          json::field("next", &Stage::next).skip_if_empty(),
                          json::field("on", &Stage::on).defaulted().skip_if_empty(),
                          json::field("maxRounds", &Stage::max_rounds).skip_if_empty(),
                          json::field("skipWhen", &Stage::skip_when).skip_if_empty(),
                          json::field("skipNote", &Stage::skip_note).skip_if_empty(),
                          json::field("showVerdict", &Stage::show_verdict).defaulted().skip_if_empty(),
                          json::field("taskStatus", &Stage::task_status).skip_if_empty(),
                          json::field("agent", &Stage::agent).skip_if_empty(),
                          json::field("tier", &Stage::tier).skip_if_empty())
          .deny_unknown();
  return r;
}

// The kind is a plain string here, so an unknown word still reads and validate can report it at
// its place in the contract.
const json::Record<Clause>& Clause::json_record() {
  static const auto r = json::record<Clause>(
      "Clause", json::field("id", &Clause::id), json::field("text", &Clause::text), json::field("kind", &Clause::kind),
      json::field("ref", &Clause::ref).skip_if_empty(),
      json::field("mustNot", &Clause::must_not).defaulted().skip_if_empty())
      .deny_unknown();
  return r;
}

// An empty contract is left out of the JSON, while description has no skip rule and is written
// even when empty. Both facts shape the text that intern_template hashes.
const json::Record<Template>& Template::json_record() {
  static const auto r = json::record<Template>(
      "Template", json::field("id", &Template::id), json::field("label", &Template::label),
      json::field("description", &Template::description).defaulted(), json::field("stages", &Template::stages),
      json::field("contract", &Template::contract).defaulted().skip_if_empty())
      .deny_unknown();
  return r;
}

const json::Record<File>& File::json_record() {
  static const auto r =
      json::record<File>("File", json::field("id", &File::id), json::field("label", &File::label),
                         json::field("description", &File::description).skip_if_empty(),
                         json::field("extends", &File::extends).skip_if_empty(),
                         json::field("stages", &File::stages).skip_if_empty(),
                         json::field("overrides", &File::overrides).skip_if_empty(),
                         json::field("contract", &File::contract).skip_if_empty())
          .deny_unknown();
  return r;
}

bool valid_id(std::string_view id) {
  // The empty test has to come first because id[0] is read in the same condition. For example
  // "a-1" passes, while "1a", "-a" and "Task" fail on their first character.
  if (id.empty() || id.size() > 24 || !(id[0] >= 'a' && id[0] <= 'z')) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Looser than valid_id: capitals are allowed and there is no rule for the first character, so ":x"
// passes. A space is refused, which makes "a b" a bad id.
bool is_check_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ':';
  });
}

// Gives the first match when an id is used twice, and null when there is none. The pointer refers
// into t.stages, so it is good only while that vector lives and is not changed.
const Stage* stage_by_name(const Template& t, std::string_view id) {
  for (const auto& s : t.stages)
    if (s.id == id) return &s;
  return nullptr;
}

// Returns the first place of the id, as stage_by_name does. A second stage with the same id can
// therefore not be found by name, and check_graph reports it as unreachable.
std::optional<std::size_t> stage_index(const Template& t, std::string_view id) {
  for (std::size_t i = 0; i < t.stages.size(); ++i)
    if (t.stages[i].id == id) return i;
  return std::nullopt;
}

// The index must be below the stage count; it is not checked here. The result may be a stage id,
// "@end" or "@stop". With stages a and b and no next on either, index 0 gives "b" and index 1
// gives "@end".
std::string default_target(const Template& t, std::size_t index) {
  const Stage& s = t.stages[index];
  if (s.next) return *s.next;
  if (index + 1 < t.stages.size()) return t.stages[index + 1].id;
  return "@end";
}

namespace {

// Clause ids differ from valid_id: up to 48 bytes, '.' and '_' are allowed, and a digit may come
// first. So "1.a" passes and ".a" does not.
bool clause_id_ok(std::string_view id) {
  if (id.empty() || id.size() > 48) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(id[0])) return false;
  return std::all_of(id.begin(), id.end(),
                     [&](char c) { return lower_or_digit(c) || c == '.' || c == '_' || c == '-'; });
}

// 1 to n characters, not blank.
bool label_ok(std::string_view s, std::size_t n) {
  // Trimming serves only the blank test; the length is counted on the whole text, so spaces around
  // it use up the limit. The count is in characters, not bytes.
  return !text::trim(s).empty() && text::char_count(s) <= n;
}

std::string at(std::string_view what, std::size_t i) { return std::string(what) + "[" + std::to_string(i) + "]"; }

// The two @ words cannot clash with a stage of a valid id, because valid_id wants a letter first.
bool target_ok(const Template& t, std::string_view target) {
  return target == "@end" || target == "@stop" || stage_by_name(t, target);
}

// Lists the keys a stage of each kind may have in its `on` map. Ordinary completion is not among
// them: it follows default_target, which is why there is no "done" or "pass" here.
bool outcome_allowed(StageKind k, std::string_view o) {
  switch (k) {
    case StageKind::Seat:
      return o == "approve" || o == "changes" || o == "exhausted";
    case StageKind::Zevireru:
      return o == "exhausted";
    case StageKind::Check:
      return o == "fail" || o == "exhausted";
    case StageKind::Human:
      return o == "approve" || o == "reject" || o == "skip" || o == "exhausted";
  }
  // Reached only for a value outside the enumerators, since each case above returns.
  return false;
}

// The stage-id edges of a stage: its default target first, then its `on`
// targets in outcome order, each once.
std::vector<std::size_t> templates_edges(const Template& t, std::size_t i) {
  std::vector<std::size_t> out;
  auto add = [&](std::string_view target) {
    // "@end", "@stop" and unknown names have no index and so give no edge. The find keeps a stage
    // out of the list when two outcomes lead to it.
    if (auto k = stage_index(t, target); k && std::find(out.begin(), out.end(), *k) == out.end()) out.push_back(*k);
  };
  add(default_target(t, i));
  for (const auto& [o, target] : t.stages[i].on) add(target);
  return out;
}

// Appends every problem of one stage rather than stopping at the first. Rules that hold for one
// kind sit in the switch; those shared by kinds, and the routes, come after it.
void check_stage(const Template& t, std::size_t i, std::vector<std::string>& p) {
  const Stage& s = t.stages[i];
  const std::string S = at("stages", i);
  if (!valid_id(s.id)) {
    p.push_back(S + ".id: lowercase letters, digits and dashes, starting with a letter, at most 24 characters");
  } else {
    std::size_t same = 0;
    // The count includes the stage itself, so 1 means unique. With two stages called "a" both see
    // 2, and each of them is reported.
    for (const auto& o : t.stages) same += o.id == s.id;
    if (same >= 2) p.push_back(S + ".id: \"" + s.id + "\" is used twice");
  }
  if (!label_ok(s.label, 80)) p.push_back(S + ".label: 1 to 80 characters");
  if (text::char_count(s.gate) > 400) p.push_back(S + ".gate: at most 400 characters");
  if (text::char_count(s.instructions) > 4000) p.push_back(S + ".instructions: at most 4000 characters");
  switch (s.kind) {
    case StageKind::Zevireru:
      if (!s.op) p.push_back(S + ".op: a platform stage names its op (ticket, knowledge, deploy)");
      // Comparing an empty optional with a value is allowed and gives "not equal". A stage with
      // env but no op therefore passes over this line and is reported both for the missing op and,
      // two lines on, for its env.
      if (s.op == StageOp::Deploy && !s.env)
        p.push_back(S + ".env: a deploy stage says which targets it deploys to, preview or production");
      if (s.env && s.op != StageOp::Deploy) p.push_back(S + ".env: only a deploy stage has env");
      if (s.role || !s.checks.empty()) p.push_back(S + ": a platform stage has no role and no checks");
      break;
    case StageKind::Check:
      if (s.role || s.op) p.push_back(S + ": a check stage has no role and no op");
      for (std::size_t j = 0; j < s.checks.size(); ++j)
        if (!is_check_id(s.checks[j])) p.push_back(S + ".checks[" + std::to_string(j) + "]: a check id (letters, digits, - _ . :)");
      if (s.checks.size() > 8) p.push_back(S + ".checks: at most 8");
      // A red check has no default route, so on.fail must be present. Whether its target exists is
      // tested in the loop over `on` below. An empty checks list is accepted.
      if (!s.on.contains("fail")) p.push_back(S + ".on.fail: a check stage says where a red check goes");
      break;
    case StageKind::Human:
      if (s.role || s.op || !s.checks.empty()) p.push_back(S + ": a human stage has no role, op or checks");
      if (text::trim(s.gate).empty()) p.push_back(S + ".gate: a human stage says what the person decides");
      break;
    case StageKind::Seat:
      if (!s.role) p.push_back(S + ".role: a seat stage names the role that does it (worker, tester, reviewer)");
      else if (!valid_id(*s.role)) p.push_back(S + ".role: a role id (lowercase letters, digits and dashes)");
      if (text::trim(s.instructions).empty()) p.push_back(S + ".instructions: a seat stage tells its seat what to do");
      if (s.op || !s.checks.empty()) p.push_back(S + ": a seat stage has no op and no checks");
      break;
  }
  if (s.gate_rule != GateRule::None && s.kind != StageKind::Seat)
    p.push_back(S + ".gateRule: only a seat stage has a gate rule");
  // Covers the other three kinds. The Zevireru case above has its own env test, so the same stage
  // is not reported twice.
  if (s.env && s.kind != StageKind::Zevireru) p.push_back(S + ".env: only a deploy stage has env");
  // Only these two rules give a seat the approve and changes outcomes. CommitAfterVerdict does not
  // count, in spite of its name.
  const bool verdicts = s.gate_rule == GateRule::Verdict || s.gate_rule == GateRule::ManualTest;
  for (const auto& [o, target] : s.on) {
    // The else keeps each outcome to one message about its name, but the target is tested
    // separately. A check stage with "approve" going to an unknown "x" thus gets two problems.
    if (!outcome_allowed(s.kind, o))
      p.push_back(S + ".on." + o + ": a " + std::string(kind_name(s.kind)) + " stage does not have this outcome");
    else if (s.kind == StageKind::Seat && (o == "approve" || o == "changes") && !verdicts)
      p.push_back(S + ".on." + o + ": only a stage with the verdict or manual-test gate rule has a verdict");
    if (!target_ok(t, target))
      p.push_back(S + ".on." + o + ": \"" + target + "\" is not a stage of this template (or @end, @stop)");
  }
  if (s.next && !target_ok(t, *s.next))
    p.push_back(S + ".next: \"" + *s.next + "\" is not a stage of this template (or @end, @stop)");
  // maxRounds and on.exhausted must come together, and either one alone is a problem. A limit out
  // of range hides the question about on.exhausted: maxRounds 0 without it yields just the range
  // message.
  if (s.max_rounds) {
    if (*s.max_rounds < 1 || *s.max_rounds > 10) p.push_back(S + ".maxRounds: between 1 and 10");
    else if (!s.on.contains("exhausted"))
      p.push_back(S + ".on.exhausted: a stage with maxRounds says where the loop goes when they are used up");
  } else if (s.on.contains("exhausted")) {
    p.push_back(S + ".maxRounds: on.exhausted needs a limit");
  }
  if (s.task_status && *s.task_status != "doing" && *s.task_status != "review")
    p.push_back(S + ".taskStatus: doing or review");
  if (s.skip_note && text::char_count(*s.skip_note) > 200) p.push_back(S + ".skipNote: at most 200 characters");
  if (s.skip_when && s.kind != StageKind::Seat)
    p.push_back(S + ".skipWhen: only a seat stage can be skipped on a condition");
}

// Looks at every direct way into each production deploy and accepts only a human stage's approve.
// An approval further back is not enough: with human, seat, deploy in a row the seat reaches the
// deploy on "done" and is reported. The deploy stage is also compared with its own routes, so one
// that leads back to itself is a problem as well.
void check_production_deploys(const Template& t, std::vector<std::string>& p) {
  for (std::size_t k = 0; k < t.stages.size(); ++k) {
    const Stage& d = t.stages[k];
    if (d.kind != StageKind::Zevireru || d.op != StageOp::Deploy || d.env != DeployEnv::Production) continue;
    const std::string P = at("stages", k);
    // The loop starts at the first stage, so nobody can have approved anything before it. One
    // problem says this, and the routes into the stage are not examined further.
    if (k == 0) {
      p.push_back(P + ".env: a production deploy follows a person's approval, and the loop begins with this stage");
      continue;
    }
    for (std::size_t j = 0; j < t.stages.size(); ++j) {
      const Stage& s = t.stages[j];
      const std::string fall = default_target(t, j);
      auto other = [&](std::string_view outcome) {
        p.push_back(P + ".env: a production deploy follows a person's Approve, and \"" + s.id + "\" (" +
                    std::string(kind_name(s.kind)) + ") reaches it on " + std::string(outcome) +
                    ": put a human stage before it and send its Approve here");
      };
      // Null means the outcome has no entry of its own, which the skip test below must tell apart
      // from an entry with some other target.
      auto on = [&](std::string_view o) -> const std::string* {
        auto it = s.on.find(std::string(o));
        return it == s.on.end() ? nullptr : &it->second;
      };
      if (s.kind == StageKind::Human) {
        // An unset skip falls through to the default target. With h (human) followed directly by
        // the deploy d, skip resolves to "d" and is reported; setting on.skip to "@end" clears it.
        // Approve is the permitted way in and is not tested.
        const std::string skip = on("skip") ? *on("skip") : fall;
        if (skip == d.id)
          p.push_back(P + ".env: a production deploy follows a person's Approve, and Skip at \"" + s.id +
                      "\" would reach it: say where Skip goes (stages[" + std::to_string(j) + "].on.skip)");
        if (on("reject") && *on("reject") == d.id) other("reject");
        if (on("exhausted") && *on("exhausted") == d.id) other("exhausted");
        continue;
      }
      // "done" is only the message's word for following the default target; it is not a key of
      // `on`.
      if (fall == d.id) other("done");
      for (const auto& [o, target] : s.on)
        if (target == d.id) other(o);
    }
  }
}

// Needs at least one stage, since it reads back() and marks seen[0]. It asks three things in turn:
// does some stage end the loop, can each stage be reached, and can the loop go round without a
// limit.
void check_graph(const Template& t, std::vector<std::string>& p) {
  const std::size_t n = t.stages.size();
  // A last stage without next falls through to "@end". "@stop" does not count as an ending, so a
  // single stage whose next is "@stop" is reported.
  bool ends = !t.stages.back().next;
  for (const auto& s : t.stages) {
    if (s.next == "@end") ends = true;
    for (const auto& [o, target] : s.on) ends = ends || target == "@end";
  }
  if (!ends) p.push_back("stages: no stage ends the loop (the last stage, or a next / on that says @end)");
  // Walks from the first stage with a stack of its own. A stage is marked when pushed, not when
  // popped, so it enters the stack at most once even when several edges lead to it.
  std::vector<char> seen(n, 0);
  std::vector<std::size_t> todo{0};
  seen[0] = 1;
  while (!todo.empty()) {
    const std::size_t i = todo.back();
    todo.pop_back();
    auto edges = templates_edges(t, i);
    for (auto it = edges.rbegin(); it != edges.rend(); ++it)
      if (!seen[*it]) seen[*it] = 1, todo.push_back(*it);
  }
  for (std::size_t k = 0; k < n; ++k)
    if (!seen[k]) p.push_back(at("stages", k) + ": \"" + t.stages[k].id + "\" cannot be reached from the first stage");
  // Endless rounds: a cycle among the stages without maxRounds.
  std::vector<int> colour(n, 0);
  std::vector<std::size_t> path;
  std::optional<std::string> cycle;
  auto limited = [&](std::size_t i) { return t.stages[i].max_rounds.has_value(); };
  // A std::function because the lambda has to call itself by name. The recursion goes no deeper
  // than the stage count, which validate has limited to 20.
  std::function<void(std::size_t)> visit = [&](std::size_t i) {
    colour[i] = 1;
    path.push_back(i);
    for (std::size_t e : templates_edges(t, i)) {
      if (cycle) break;
      // A round through a stage with maxRounds is bounded, so such stages are left out of the
      // search. Any cycle still found has no limit anywhere on it.
      if (limited(e)) continue;
      if (colour[e] == 1) {
        // The cycle is the tail of the path from e onward. With a leading to b and b's fail
        // leading to a, the path is a, b and e is a, which gives "a → b".
        auto from = std::find(path.begin(), path.end(), e);
        std::string c;
        for (auto it = from; it != path.end(); ++it) c += (c.empty() ? "" : " \u2192 ") + t.stages[*it].id;
        cycle = c;
      } else if (colour[e] == 0) {
        visit(e);
      }
    }
    path.pop_back();
    colour[i] = 2;
  };
  // Starts from every unlimited stage, not just the first, because a cycle may lie behind a
  // limited stage that the search does not enter. It stops at the first cycle, so at most one is
  // reported.
  for (std::size_t i = 0; i < n && !cycle; ++i)
    if (!limited(i) && colour[i] == 0) visit(i);
  if (cycle)
    p.push_back("stages: the loop can go round " + *cycle +
                " for ever: one of them needs a maxRounds (and an on.exhausted)");
}

}  // namespace

// The order of the steps fixes the order of the problems, and the tests compare that order
// exactly.
std::vector<std::string> validate(const Template& t) {
  std::vector<std::string> p;
  if (t.contract.size() > 40) p.push_back("contract: at most 40 clauses");
  static const std::set<std::string> kKinds{"check", "commit", "files", "artifact", "note", "verdict", "expr", "judged"};
  std::set<std::string> clause_ids;
  for (std::size_t i = 0; i < t.contract.size(); ++i) {
    const Clause& c = t.contract[i];
    const std::string C = at("contract", i);
    // Only well-formed ids enter the set, so a malformed id used twice is reported for its form
    // each time and not as a duplicate.
    if (!clause_id_ok(c.id)) p.push_back(C + ".id: lowercase letters, digits and . _ - (up to 48)");
    else if (!clause_ids.insert(c.id).second) p.push_back(C + ".id: \"" + c.id + "\" is used twice");
    if (!label_ok(c.text, 600)) p.push_back(C + ".text: what a person reads, 1 to 600 characters");
    if (!kKinds.contains(c.kind))
      p.push_back(C + ".kind: one of check, commit, files, artifact, note, verdict, expr, judged");
    // The kinds commit, note and judged may do without a ref. For a check clause the form of the
    // ref is tested only once it is known not to be blank, so one clause gets one message about
    // it.
    const bool needs_ref =
        c.kind == "check" || c.kind == "files" || c.kind == "artifact" || c.kind == "verdict" || c.kind == "expr";
    if (needs_ref && (!c.ref || text::trim(*c.ref).empty()))
      p.push_back(C + ".ref: a " + c.kind + " clause names what it checks");
    else if (c.kind == "check" && c.ref && !is_check_id(*c.ref))
      p.push_back(C + ".ref: a check id (letters, digits, - _ . :)");
  }
  for (std::size_t i = 0; i < t.stages.size(); ++i) {
    const Stage& s = t.stages[i];
    if (s.agent && !valid_id(*s.agent)) p.push_back(at("stages", i) + ".agent: an agent id (lowercase letters, digits and dashes)");
    if (s.tier && !valid_id(*s.tier)) p.push_back(at("stages", i) + ".tier: a tier name (heavy, medium, light, \u2026)");
  }
  if (!valid_id(t.id)) p.push_back("id: lowercase letters, digits and dashes, starting with a letter, at most 24 characters");
  if (!label_ok(t.label, 80)) p.push_back("label: 1 to 80 characters");
  if (text::char_count(t.description) > 4000) p.push_back("description: at most 4000 characters");
  // Returning here protects check_graph, which would read the last stage of an empty list, and
  // also bounds the work of the passes below.
  if (t.stages.empty() || t.stages.size() > 20) {
    p.push_back("stages: between 1 and 20 stages, got " + std::to_string(t.stages.size()));
    return p;
  }
  for (std::size_t i = 0; i < t.stages.size(); ++i) check_stage(t, i, p);
  check_production_deploys(t, p);
  check_graph(t, p);
  return p;
}

// ---------------------------------------------------------------- interning

std::string_view intern(std::string_view text) {
  static std::mutex m;
  // Allocated and never deleted, so the views stay good even during program exit. The set's
  // elements do not move when it grows, and none is erased, so a returned view keeps pointing at
  // the same characters.
  static auto* table = new std::unordered_set<std::string>();
  std::lock_guard lk(m);
  return *table->emplace(text).first;
}

// Fields that are skipped when writing do not show in the text. A template that spells out a
// gateRule of "none" and one that omits it therefore give the same text and share one interned
// copy.
std::string content_text(const Template& t) { return json::write(json::to_value(t)); }

TemplatePtr intern_template(Template t) {
  // The text must be made before t is moved from below. Writing and hashing happen before the lock
  // is taken, so other callers wait only for the table lookup.
  std::string text = content_text(t);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string key;
  key.reserve(64);
  for (unsigned char b : digest) {
    char buf[3];
    // Two digits per byte, so 32 bytes give 64 characters, and buf has room for the closing zero.
    // The leading zero matters: without it the bytes 01 10 and 11 00 would both read "110".
    std::snprintf(buf, sizeof buf, "%02x", b);
    key += buf;
  }
  static std::mutex m;
  static auto* table = new std::unordered_map<std::string, TemplatePtr>();
  std::lock_guard lk(m);
  // For a new key this inserts an empty pointer, which the next line fills under the same lock, so
  // no other caller sees it empty. For a known key t is dropped and the earlier copy returned;
  // equal hashes are taken as equal content.
  auto [it, fresh] = table->try_emplace(key);
  if (fresh) it->second = std::make_shared<const Template>(std::move(t));
  return it->second;
}

}  // namespace rez::loop_templates

REZ_JSON_RECORD(rez::loop_templates::Template);
REZ_JSON_RECORD(rez::loop_templates::Stage);
REZ_JSON_RECORD(rez::loop_templates::Clause);
REZ_JSON_RECORD(rez::loop_templates::File);

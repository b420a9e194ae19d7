/*
 * Turns a loop template into a list of nodes for a child orchestration and words the notice about
 * a settled edge. subflow_nodes walks the stages in order, fills in the task text and the settings
 * of the subflow node, and collects warnings for what a plain chain cannot express. The links are
 * added last, over the nodes that were really made, so a skipped stage leaves no gap.
 * verdict_notice is independent of that work and reads one event, with default words where a
 * member is missing. No state is kept between calls.
 */
#include "orchestration/orch_exec/subflow.hpp"

#include "base/text/text.hpp"

namespace rez::orch_exec {

namespace lt = loop_templates;

namespace {

std::optional<std::string> subflow_text(const json::Value& v, std::string_view key) {
  const json::Value* x = v.is_object() ? v.find(key) : nullptr;
  if (x && x->is_string()) return x->as_string();
  return std::nullopt;
}

// The search goes on after the inserted text, so a replacement that itself contains from is not
// replaced again and the loop ends. from must not be empty.
std::string subflow_replaced(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

std::string subflow_op_word(const std::optional<lt::StageOp>& op) {
  if (!op) return "None";
  switch (*op) {
    case lt::StageOp::Ticket: return "Some(Ticket)";
    case lt::StageOp::Knowledge: return "Some(Knowledge)";
    case lt::StageOp::Deploy: return "Some(Deploy)";
  }
  return "None";
}

}  // namespace

Result<SubflowWork> subflow_nodes(const lt::Template& t, const json::Value& node) {
  SubflowWork w;
  // The task is the node's prompt unless blank, then its title, then these words.
  std::string task = "the work";
  if (auto p = subflow_text(node, "prompt"); p && !text::trim(*p).empty()) task = *p;
  else if (auto title = subflow_text(node, "title")) task = *title;
  const auto worktree = subflow_text(node, "worktree");
  for (const auto& s : t.stages) {
    if (s.kind == lt::StageKind::Zevireru) {
      w.warnings.push_back("stage " + s.id + " (" + subflow_op_word(s.op) +
                           ") runs only when the loop runs in one seat: it was left out of the subflow");
      continue;
    }
    if (s.kind == lt::StageKind::Seat) {
      json::Object n;
      n.push_back("id", s.id);
      n.push_back("title", s.label);
      n.push_back("kind", "agent");
      // The task goes in first, so an {agent} inside the task text is filled in as well.
      n.push_back("prompt", subflow_replaced(subflow_replaced(s.instructions, "{task}", task), "{agent}",
                                             "your own agent name"));
      if (s.agent) n.push_back("role", *s.agent);
      else if (s.role) n.push_back("role", *s.role);
      if (auto p = subflow_text(node, "profile")) n.push_back("profile", *p);
      // The stage's own tier wins over the node's model, and the model over the node's tier. An
      // effort is passed on with a model alone.
      if (s.tier) {
        n.push_back("tier", *s.tier);
      } else if (auto m = subflow_text(node, "model")) {
        n.push_back("model", *m);
        if (auto e = subflow_text(node, "effort")) n.push_back("effort", *e);
      } else if (auto tier = subflow_text(node, "tier")) {
        n.push_back("tier", *tier);
      }
      if (!text::trim(s.gate).empty()) n.push_back("acceptance", json::Value(json::Array{s.gate}));
      if (worktree) n.push_back("worktree", *worktree);
      w.nodes.push_back(json::Value(std::move(n)));
    } else if (s.kind == lt::StageKind::Check) {
      const std::vector<std::string> checks = s.checks.empty() ? std::vector<std::string>{"test"} : s.checks;
      for (const auto& c : checks) {
        std::string id = s.id;
        // Several checks of one stage need ids of their own: stage "verify" with "lint:js" and
        // "test" makes "verify-lint-js" and "verify-test". A single check keeps the stage's id.
        if (checks.size() > 1) {
          std::string tail = c;
          for (char& ch : tail)
            if (ch == ':' || ch == '.') ch = '-';
          id += "-" + tail;
        }
        json::Object n;
        n.push_back("id", id);
        n.push_back("title", s.label + " (" + c + ")");
        n.push_back("kind", "check");
        n.push_back("prompt", c);
        n.push_back("maxAttempts", std::uint64_t{1});
        if (worktree) n.push_back("worktree", *worktree);
        w.nodes.push_back(json::Value(std::move(n)));
      }
    } else {
      json::Object n;
      n.push_back("id", s.id);
      n.push_back("title", s.label);
      n.push_back("kind", "gate");
      n.push_back("role", "owner");
      n.push_back("prompt", s.gate);
      w.nodes.push_back(json::Value(std::move(n)));
    }
    std::string others;
    bool other = false;
    // fail and exhausted alone give no warning. One other outcome is enough, and the warning then
    // lists all of them: pass and fail reads "pass, fail".
    for (const auto& [outcome, target] : s.on) {
      others += (others.empty() ? "" : ", ") + outcome;
      if (outcome != "fail" && outcome != "exhausted") other = true;
    }
    if (other) w.warnings.push_back("stage " + s.id + ": its outcomes (" + others + ") go in order in a subflow");
  }
  if (w.nodes.empty()) return fail("loop template " + t.id + " has no stage a subflow can run (seat, check or human)");
  // Each node waits for the one before it. All three branches above set an id, so find cannot
  // return null here.
  for (std::size_t i = 1; i < w.nodes.size(); ++i) {
    const std::string before = w.nodes[i - 1].find("id")->as_string();
    w.nodes[i].as_object().push_back("after", json::Value(json::Array{before}));
  }
  return w;
}

std::string verdict_notice(std::string_view name, const json::Value& e) {
  auto text_or = [&](std::string_view k) { return subflow_text(e, k).value_or("?"); };
  const json::Value* round_v = e.is_object() ? e.find("round") : nullptr;
  // A round counts if it is a whole number of 0 or more. For -1, 2.5 or none, the notice says
  // round 1 and a pending edge announces round 2.
  const bool is_uint = round_v && round_v->kind() == json::Kind::Uint;
  const bool is_int = round_v && round_v->kind() == json::Kind::Int && round_v->as_int() >= 0;
  const bool has_round = is_uint || is_int;
  const std::uint64_t round = is_uint ? round_v->as_uint() : is_int ? static_cast<std::uint64_t>(round_v->as_int()) : 1;
  std::vector<std::string> open;
  if (const json::Value* o = e.is_object() ? e.find("open") : nullptr; o && o->is_array())
    for (const auto& x : o->as_array())
      if (x.is_string()) open.push_back(x.as_string());
  const auto status = subflow_text(e, "status");
  const auto reason = subflow_text(e, "reason");
  std::string sentence;
  if (status == "escalated") sentence = "it waits for the owner (" + reason.value_or("it did not pass") + ")";
  else if (status == "pending") sentence = "it repeats: round " + std::to_string(has_round ? round + 1 : 2) + " begins with what was missing";
  else if (status == "passed") sentence = "the next node starts";
  else if (status == "failed") sentence = "the edge failed (" + reason.value_or("not met") + ")";
  else if (status) sentence = *status;
  std::string unmet;
  for (const auto& o : open) unmet += (unmet.empty() ? ", not met: " : ", ") + o;
  return "Verdict on " + std::string(name) + " edge " + text_or("from") + " \u2192 " + text_or("to") + " (round " +
         std::to_string(round) + "): " + text_or("verdict") + unmet + "; " + sentence +
         ". Rez's checks and judge settled it (by " + text_or("by") + "): you do not evaluate it. Details: rez orch get " +
         std::string(name);
}

}  // namespace rez::orch_exec

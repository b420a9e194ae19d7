/*
 * Carries a scoped ask job from its newest question to a recorded answer or failure.
 * run_scoped_job gathers the context, numbers the passages, puts the prompt to the engine and
 * matches the numbers in the reply to citations; spawn_scoped_job does the same on a pool thread.
 * The passage number ties it together: prompt, stored references and citations must agree on it,
 * and a follow-up counts on from the references the job already holds. parse_sources stands apart
 * and checks a typed list of source names.
 */
#include "planning/find/ask_jobs.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <vector>

#include "ai/sidecall/sidecall.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "kg/ask/runner.hpp"
#include "planning/find/ask.hpp"
#include "planning/find/progress.hpp"
#include "service/runtime/blocking.hpp"

namespace rez::find {

namespace {

constexpr std::array<std::string_view, 12> kFixedSources = {"steps",    "briefing", "artifacts", "files",
                                                            "tasks",    "scope",    "prd",       "comments",
                                                            "podcasts", "memory",   "skills",    "roles"};

// A collection id: 2 to 32 of a-z, 0-9 and "_", beginning with a letter.
bool collection_id_ok(std::string_view id) {
  // The length is tested first, so id[0] is not read from an empty view.
  if (id.size() < 2 || id.size() > 32 || id[0] < 'a' || id[0] > 'z') return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

Citation passage_citation(const Passage& p) {
  Citation c;
  c.n = p.n;
  c.project_id = p.project_id;
  c.project_title = p.project_title;
  c.kind = p.kind;
  c.id = p.id;
  c.title = p.title;
  c.path = p.path;
  c.line = p.line;
  return c;
}

// A passage given in an earlier turn, read back from the job's references.
Citation ref_citation(const json::Value& r, std::uint32_t n) {
  // A missing or non-string member reads as empty, so a malformed reference still takes up its
  // number and does not shift those after it.
  auto text = [&](std::string_view key) {
    const json::Value* v = r.find(key);
    return v && v->is_string() ? v->as_string() : std::string();
  };
  Citation c;
  c.n = n;
  c.project_id = text("projectId");
  c.kind = text("kind");
  // The bare id is under "nodeId"; the reference's "id" is joined with the project, as in
  // "shop::n1", and would not match a new passage's id.
  c.id = text("nodeId");
  c.title = text("title");
  if (const json::Value* p = r.find("path"); p && p->is_string()) c.path = p->as_string();
  std::uint64_t line = 0;
  if (const json::Value* l = r.find("line"); l && l->get_u64(line)) c.line = static_cast<std::uint32_t>(line);
  return c;
}

}  // namespace

std::string passages_prompt(std::string_view question, const AskContext& cx) {
  std::string p =
      "Answer the question from the numbered passages below, and from nothing else. Cite the passage numbers you "
      "used, like [2] or [1][3], for each claim you take from them. The passages come from one program of several "
      "projects: name the project when it matters. If the passages do not contain the answer, say so plainly "
      "instead of guessing.";
  // The notes end in a space meant for joining them, so they are trimmed and set off by a single
  // one here.
  if (!cx.instructions.empty()) {
    p += " ";
    p += text::trim(cx.instructions);
  }
  p += "\n\n";
  if (cx.passages.empty()) p += "(no matching project context was found for this question)\n\n";
  for (const auto& x : cx.passages) p += render_passage(x, x.n);
  p += "Question: ";
  p += question;
  p += "\n";
  return p;
}

void run_scoped_job(ask::AskState& st, const std::filesystem::path& root, const ask::AskJob& job, std::size_t k) {
  const std::string question = job.turns.empty() ? std::string() : job.turns.back().text;
  // A job without a scope asks its own project only.
  const std::string scope_text = job.scope.value_or("self");
  auto scope = parse_scope(scope_text);
  if (!scope) {
    st.set_failed(job.id, "scope '" + scope_text + "' must be one of: self, tree, all");
    return;
  }
  auto cx = scoped_ask_context(root, job.projectId, *scope, question, k);
  if (!cx) {
    st.set_failed(job.id, cx.error().message.empty() ? "could not gather the scoped context" : cx.error().message);
    return;
  }
  // A follow-up goes to the session that holds the earlier passages: its
  // new ones are numbered on after them, and the answer may cite either.
  const bool follow_up = std::any_of(job.turns.begin(), job.turns.end(),
                                     [](const ask::AskTurn& t) { return t.role == "assistant"; });
  std::vector<Citation> passages;
  // Earlier passages get their numbers back from their place in job.refs, so that list has to keep
  // the order in which they were first numbered.
  if (follow_up)
    for (const auto& r : job.refs) passages.push_back(ref_citation(r, static_cast<std::uint32_t>(passages.size() + 1)));
  const std::size_t before = passages.size();
  if (follow_up) {
    // A passage the session holds already is not given again.
    std::vector<Passage> fresh;
    // Each accepted passage joins the comparison list at once, so a repeat within the new batch is
    // dropped as well as one from an earlier turn.
    for (auto& p : cx->passages) {
      const bool given = std::any_of(passages.begin(), passages.end(), [&](const Citation& c) {
        return c.kind == p.kind && c.project_id == p.project_id && c.id == p.id;
      });
      if (given) continue;
      passages.push_back(passage_citation(p));
      fresh.push_back(std::move(p));
    }
    // The list is cut back because the loop below adds the fresh passages again with their final
    // numbers. With 5 earlier references and 3 new passages, one of them already given, it grows
    // to 7, returns to 5, and the two fresh ones become 6 and 7.
    passages.resize(before);
    cx->passages = std::move(fresh);
  }
  std::vector<json::Value> refs;
  for (auto& p : cx->passages) {
    p.n = static_cast<std::uint32_t>(passages.size() + 1);
    passages.push_back(passage_citation(p));
    refs.push_back(citation_ref(passages.back()));
  }
  // References are recorded before the engine is called, so they do not depend on the answer
  // succeeding.
  st.add_refs(job.id, refs);
  ask::EngineRequest req;
  req.args = ask::engine_args(job, sidecall::light_tier_model(root).second);
  // The follow-up prompt is also told how many passages came earlier; the first-turn prompt
  // carries the whole context with its notes.
  req.prompt = follow_up ? follow_up_prompt(question, cx->passages, before) : passages_prompt(question, *cx);
  auto answer = (*st.current_engine())(req);
  if (!answer) {
    st.set_failed(job.id, std::move(answer.error().message));
    return;
  }
  std::vector<json::Value> records;
  // Matched against earlier and new passages together, so a follow-up may cite a number from a
  // previous turn.
  for (const auto& c : parse_citations(answer->text, passages))
    records.push_back(json::Value(json::Object{{"citation", json::to_value(c)}}));
  // Route and citations are stored before the job is finished, so a reader who sees it finished
  // does not miss them.
  st.set_routing(job.id, cx->routed_to, std::move(records));
  st.finish_with_result(job.id, *answer);
}

void spawn_scoped_job(ask::AskState& st, const std::filesystem::path& root, const ask::AskJob& job, std::size_t k) {
  // The path, job and k are copied because the caller moves on without waiting. The state is held
  // by reference and must outlive the task.
  runtime::spawn_blocking([&st, root, job, k] {
    try {
      run_scoped_job(st, root, job, k);
    } catch (const std::exception& e) {
      // There is no caller left to catch an exception, so it is turned into the job's failure;
      // otherwise the job would be left without an outcome.
      st.set_failed(job.id, std::string("the ask job failed: ") + e.what());
    }
  });
}

Result<std::set<std::string>> parse_sources(std::string_view list) {
  std::set<std::string> out;
  std::size_t start = 0;
  // The bound includes list.size(), where substr still gives an empty view. For "a," the second
  // round starts at 2, finds an empty item and skips it; start then becomes 3 and the loop ends.
  // An empty list gives an empty set, not an error.
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string item = text::ascii_lower(text::trim(list.substr(start, comma - start)));
    start = comma + 1;
    if (item.empty()) continue;
    bool known = item == "knowledge";
    for (auto name : kFixedSources) known = known || item == name;
    // Skips the 8 characters of "records:" and checks only the form of the name: "records:bugs"
    // passes, "records:b" is too short. Whether the project declares the collection is not checked
    // here.
    if (!known && item.starts_with("records:")) known = collection_id_ok(std::string_view(item).substr(8));
    if (!known)
      return fail("unknown source '" + item + "' \u2014 sources are: " + text::join(kFixedSources, ", ") +
                  ", plus 'knowledge' (knowledge-tagged step blocks) and 'records:<collection>' for a collection the "
                  "project declares");
    out.insert(item);
  }
  return out;
}

}  // namespace rez::find

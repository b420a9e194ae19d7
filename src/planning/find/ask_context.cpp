/*
 * Builds the numbered context for a question asked over one or more projects. scoped_ask_context
 * resolves the scope, routes the question by its wording, then runs the status, memory and graph
 * steps in that order, each adding passages and notes to a single AskContext. The order matters:
 * numbers run on from one step to the next, a thin memory result switches the graph step on, and
 * the graph step gets only the text bytes the earlier ones left. A failure to list the scope or
 * build the overview ends the whole gathering.
 */
#include "planning/find/ask_context.hpp"

#include <algorithm>

#include "planning/find/ask.hpp"
#include "base/json/write.hpp"
#include "planning/find/progress.hpp"
#include "planning/overview/overview.hpp"

namespace rez::find {

const json::Record<Passage>& Passage::json_record() {
  static const auto r = json::record<Passage>(
      "Passage", json::field("n", &Passage::n), json::field("source", &Passage::source),
      json::field("projectId", &Passage::project_id), json::field("projectTitle", &Passage::project_title),
      json::field("kind", &Passage::kind), json::field("id", &Passage::id), json::field("title", &Passage::title),
      json::field("path", &Passage::path).skip_if_empty(), json::field("line", &Passage::line).skip_if_empty(),
      json::field("text", &Passage::text));
  return r;
}

const json::Record<AskContext>& AskContext::json_record() {
  static const auto r = json::record<AskContext>(
      "AskContext", json::field("routedTo", &AskContext::routed_to), json::field("passages", &AskContext::passages),
      json::field("instructions", &AskContext::instructions));
  return r;
}

namespace {

constexpr std::string_view kMemoryKinds[] = {"adr", "decision", "tech", "charter", "design", "gotcha", "note"};
constexpr std::string_view kLiveNote =
    "The passages whose source says \"live numbers\" are counts read from the project's task data, not estimates — "
    "quote their numbers exactly and do not recompute them. ";
constexpr std::string_view kMemoryNote =
    "The decision and note passages are what was recorded: say who decided or when if a passage says so, and say "
    "plainly when the record gives no reason. ";

// Falls back to the id when the project is unknown or its title is empty, so a passage still names
// where it comes from.
std::string title_in_ask(const ScopeProjects& s, const std::string& id) {
  auto t = s.titles.find(id);
  return t != s.titles.end() && !t->second.empty() ? t->second : id;
}

}  // namespace

// Counts the text alone; titles, sources and paths come on top of any byte budget measured with
// this.
std::size_t passage_bytes(const std::vector<Passage>& passages) {
  std::size_t n = 0;
  for (const auto& p : passages) n += p.text.size();
  return n;
}

std::vector<Passage> render_passages(const std::vector<FindHit>& hits, const std::vector<Passage>& so_far,
                                     std::size_t budget) {
  std::vector<Passage> out;
  std::size_t used = 0;
  auto n = static_cast<std::uint32_t>(so_far.size());
  for (const auto& h : hits) {
    // The first hit that does not fit ends the list, so a lower-ranked short hit is not taken in
    // place of a better long one. With a budget of 100 and snippets of 60, 50 and 10 bytes, only
    // the first is kept, because 60 + 50 exceeds 100.
    if (used + h.snippet.size() > budget) break;
    used += h.snippet.size();
    Passage p;
    p.n = ++n;
    p.source = (h.project_title.empty() ? h.project_id : h.project_title) + " · " + h.kind;
    p.project_id = h.project_id;
    p.project_title = h.project_title;
    p.kind = h.kind;
    p.id = h.id;
    p.title = h.title;
    p.path = h.path;
    p.line = h.line;
    p.text = h.snippet;
    out.push_back(std::move(p));
  }
  return out;
}

Result<AskContext> scoped_ask_context(const std::filesystem::path& root, std::string_view project, FindScope scope,
                                      std::string_view question, std::size_t k, std::chrono::milliseconds budget) {
  auto sp = scope_projects(root, project, scope);
  if (!sp) return std::unexpected(sp.error());
  // The search looks for what the question is about, not for its words of
  // intent ("why", "how far").
  const std::string q = topic_words(question);
  auto titled = [&](std::vector<FindHit> hits) {
    // Titles go on before render_passages runs, because it builds each source line from them.
    for (auto& h : hits) h.project_title = title_in_ask(*sp, h.project_id);
    return hits;
  };
  AskContext out;
  auto routes = route_question(question);
  auto routed = [&](QuestionRoute r) { return std::find(routes.begin(), routes.end(), r) != routes.end(); };
  auto append = [&](std::vector<Passage> more) {
    for (auto& p : more) {
      // Numbers are given by position here, replacing what the passage carried, so they stay 1, 2,
      // 3 without gaps across the steps.
      p.n = static_cast<std::uint32_t>(out.passages.size() + 1);
      out.passages.push_back(std::move(p));
    }
  };
  if (routed(QuestionRoute::Status)) {
    const auto tree = scope == FindScope::Self   ? overview::Scope::Self
                      : scope == FindScope::Tree ? overview::Scope::Tree
                                                 : overview::Scope::All;
    auto doc = overview::build(root, project, tree);
    if (!doc) return std::unexpected(doc.error());
    // The scope is handed on as its enum number (Self 0, Tree 1, All 2), so reordering FindScope
    // would change what this call receives.
    append(progress_passages(*doc, static_cast<int>(scope), sp->titles));
    out.instructions += kLiveNote;
  }
  if (routed(QuestionRoute::Memory)) {
    std::vector<std::string> kinds(std::begin(kMemoryKinds), std::end(kMemoryKinds));
    // At most 4 hits per project go into the fusion, which is limited to 8, or to k when that is
    // smaller. This search and the graph one below each get the full time budget, so a question
    // taking both can wait twice as long.
    FanOut fan = find_across(sp->ids, keyword_search(root, q, kinds, 4), std::min<std::size_t>(k, 8), budget);
    auto memory = render_passages(titled(std::move(fan.hits)), out.passages, 12288);
    // Fewer than three recorded passages is too thin to answer from, so the graph search joins in.
    // This has to happen before the graph route is tested below.
    if (memory.size() < 3 && !routed(QuestionRoute::Kg)) routes.push_back(QuestionRoute::Kg);
    append(std::move(memory));
    out.instructions += kMemoryNote;
  }
  if (routed(QuestionRoute::Kg)) {
    const std::size_t n = sp->ids.size();
    // A lone project may fill all k places; several share them, with a floor so that each can
    // still compete. For k = 12, two projects get max(6, 12 / 2 + 2) = 8 each and five get max(6,
    // 12 / 5 + 2) = 6.
    const std::size_t per = n <= 1 ? k : std::max(std::min<std::size_t>(k, 6), k / n + 2);
    FanOut fan = find_across(sp->ids, keyword_search(root, q, {}, per), k, budget);
    const std::size_t used = passage_bytes(out.passages);
    // All steps share 24576 bytes of text: 20000 already used leaves 4576. The comparison comes
    // first because the unsigned subtraction would wrap round to a huge budget.
    append(render_passages(titled(std::move(fan.hits)), out.passages, used >= 24576 ? 0 : 24576 - used));
  }
  // Named last, so that a graph route added by the memory step is reported too.
  for (auto r : routes) out.routed_to.emplace_back(route_name(r));
  return out;
}

}  // namespace rez::find

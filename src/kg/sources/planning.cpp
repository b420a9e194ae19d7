/*
 * Turns a project's scope cards, PRD sections and brainstorm questions into one batch of nodes,
 * each with a text chunk and a "part_of" edge to the project. The three collections are loaded in
 * turn, and a failed load returns its error without any batch, so a partial one is never sent as
 * complete. PRD sections take two passes: their levels are gathered for outline_numbers first,
 * then the nodes are built with the numbers. One timestamp serves the whole run.
 */
#include "kg/sources/planning.hpp"

#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "kg/sources/blocks.hpp"
#include "project/collections/load.hpp"

namespace rez::sources {

namespace {

// Only a blank title is replaced by the id; any other is returned with its spaces as they are.
std::string planning_title(const std::string& title, const std::string& id) {
  return text::trim(title).empty() ? id : title;
}

// `kind` is moved last because the id and the origin are built from it. A record without an update
// time takes the run's time `at`.
model::Node planning_node(std::string kind, const std::string& id, std::string title, const std::string& status,
                          const std::optional<std::string>& updated, const std::string& at) {
  model::Node n;
  n.id = kind + ":" + id;
  n.title = std::move(title);
  n.status = status;
  n.source = "planning";
  n.origin = origin_of(kind, id);
  n.updated_at = updated.value_or(at);
  n.kind = std::move(kind);
  return n;
}

}  // namespace

// Levels 2, 1, 2, 2, 0, 3 give "1", "2", "2.1", "2.2", "3", "3.1". The first section counts as a
// top one whatever its level, and everything deeper than level 1 shares a single sub-count. The
// result has one entry for each level, which collect relies on when it indexes by section.
std::vector<std::string> outline_numbers(const std::vector<std::uint8_t>& levels) {
  std::vector<std::string> out;
  std::uint64_t top = 0, sub = 0;
  for (auto level : levels) {
    if (level <= 1 || top == 0) {
      ++top;
      sub = 0;
      out.push_back(std::to_string(top));
    } else {
      ++sub;
      out.push_back(std::to_string(top) + "." + std::to_string(sub));
    }
  }
  return out;
}

Result<SourceOutput> PlanningSource::collect(const SourceContext& cx) const {
  const std::string at = time::now_rfc3339();
  const std::string project_node = "project:" + cx.project_id;
  model::Batch b;
  // The node is moved in last, since the chunk and the edge still read its id.
  auto add = [&](model::Node n, std::string text) {
    b.chunks.push_back(node_chunk(n.id, 0, std::move(text)));
    b.edges.push_back(plain_edge(n.id, project_node, "part_of", "planning"));
    b.nodes.push_back(std::move(n));
  };

  auto scope = collections::load_scope(cx.root, cx.project_id);
  if (!scope) return fail(scope.error());
  for (const auto& c : scope->doc.cards) {
    auto n = planning_node("scope", c.id, planning_title(c.title, c.id), c.status, c.updated_at, at);
    n.props.push_back("facet", c.facet);
    std::string text = chunk_header("scope", n.title) + c.body.value_or("");
    add(std::move(n), std::move(text));
  }

  auto prd = collections::load_prd(cx.root, cx.project_id);
  if (!prd) return fail(prd.error());
  std::vector<std::uint8_t> levels;
  for (const auto& s : prd->doc.sections) levels.push_back(s.level);
  const auto numbers = outline_numbers(levels);
  std::optional<std::string> parent;
  for (std::size_t i = 0; i < prd->doc.sections.size(); ++i) {
    const auto& s = prd->doc.sections[i];
    auto n = planning_node("prd", s.id, planning_title(s.title, s.id), s.status, s.updated_at, at);
    n.props.push_back("level", static_cast<std::uint64_t>(s.level));
    n.props.push_back("number", numbers[i]);
    if (s.priority) n.props.push_back("priority", *s.priority);
    std::string body = s.body.value_or("");
    if (!s.acceptance.empty()) {
      body += "\n\nAcceptance:\n";
      // A criterion "Loads" of kind "manual" without a verdict becomes "- Loads (manual)
      // [untested]".
      for (const auto& a : s.acceptance)
        body += "- " + a.text + " (" + a.kind + ") [" + a.verdict.value_or("untested") + "]\n";
    }
    std::string text = chunk_header("prd", n.title) + std::string(text::trim_end(body));
    // Copied because add() takes the node away, and the "contains" edge below still needs the id.
    const std::string id = n.id;
    add(std::move(n), std::move(text));
    // The parent is the latest section of level 1 or less. Sections before the first such one get
    // a number but no "contains" edge.
    if (s.level <= 1) {
      parent = s.id;
    } else if (parent) {
      b.edges.push_back(plain_edge("prd:" + *parent, id, "contains", "planning"));
    }
  }

  auto brainstorm = collections::load_brainstorm(cx.root, cx.project_id);
  if (!brainstorm) return fail(brainstorm.error());
  for (const auto& q : brainstorm->doc.questions) {
    auto n = planning_node("brainstorm", q.id, planning_title(q.title, q.id), q.status, q.updated_at, at);
    n.props.push_back("round", q.round);
    if (q.defer_reason) n.props.push_back("deferReason", *q.defer_reason);
    std::string text = chunk_header("brainstorm", n.title) + n.title + "\n" + q.body.value_or("");
    add(std::move(n), std::move(text));
  }
  return complete_output(std::move(b), "planning", at);
}

}  // namespace rez::sources

/*
 * Reads a project's stored comments and turns each into a node, one chunk and its edges,
 * rebuilding the whole set on every run. Targets are resolved through the shared reference rules,
 * which need the project, its collection specs and its task kinds.
 */
#include "kg/sources/comments.hpp"

#include "base/time/time.hpp"
#include "kg/sources/blocks.hpp"
#include "project/collections/list.hpp"
#include "v2/project_records/records.hpp"
#include "v2/layout/parts.hpp"
#include "zid/registry/registry.hpp"

namespace rez::sources {

Result<SourceOutput> CommentsSource::collect(const SourceContext& cx) const {
  std::vector<item_file::Comment> comments;
  const fs::path folder = cx.root / cx.project_id;
  std::error_code ec;
  // Comments live in the project's folder store; a plain folder has none.
  if (fs::exists(folder / "rez.json", ec)) {
    auto doc = layout::comment_entries(folder);
    // A store that cannot be read ends the run here; going on would give an empty batch marked
    // complete.
    if (!doc) return fail(doc.error());
    comments = std::move(doc->comments);
  }
  const std::string project_node = "project:" + cx.project_id;
  const std::string at = time::now_rfc3339();
  model::Batch b;
  std::vector<std::string> warnings;
  // Specs and task kinds are loaded once for all comments, and not at all when there are none.
  // Without a loaded project the output is complete but empty.
  if (!comments.empty() && cx.project) {
    const auto specs = collections::served_specs(cx.root, *cx.project).specs;
    const auto task_kinds = load_task_kinds(cx);
    for (const auto& c : comments) {
      model::Node n;
      n.id = "comment:" + c.id;
      n.kind = "comment";
      n.title = "Comment on " + c.target;
      n.props.push_back("author", c.author);
      n.source = "comments";
      n.origin = origin_of("comment", c.id);
      n.updated_at = c.at;
      b.chunks.push_back(node_chunk(n.id, 0, chunk_header("comment", n.title) + c.body));
      b.edges.push_back(plain_edge(n.id, project_node, "part_of", "comments"));
      if (auto to = resolve_ref(*cx.project, cx.project_id, registry::get(), specs, task_kinds, c.target)) {
        b.edges.push_back(plain_edge(n.id, *to, "about", "comments"));
      } else {
        // The comment keeps its node, its chunk and its link to the project; only the "about" edge
        // is left out.
        warnings.push_back("comments: " + c.id + "'s target '" + c.target + "' does not resolve to a node");
      }
      // The node is moved last, because the chunk and the edges above still read its id and title.
      b.nodes.push_back(std::move(n));
    }
  }
  auto out = complete_output(std::move(b), "comments", at);
  out.warnings = std::move(warnings);
  return out;
}

}  // namespace rez::sources

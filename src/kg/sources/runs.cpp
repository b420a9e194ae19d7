/*
 * Turns each run script discovered in the repository into a node, a chunk and a part_of edge to
 * the project, gathered in one batch. collect() needs a repository path, so applies() has to be
 * asked first; without a path it returns an error, not an empty batch.
 */
#include "kg/sources/runs.hpp"

#include "base/time/time.hpp"
#include "kg/sources/blocks.hpp"
#include "files/run_scripts/discover.hpp"

namespace rez::sources {

bool RunsSource::applies(const SourceContext& cx) const { return has_repository(cx); }

Result<SourceOutput> RunsSource::collect(const SourceContext& cx) const {
  if (!cx.repo) return fail("the runs source requires a repository (applies() should have skipped it)");
  const std::string project_node = "project:" + cx.project_id;
  model::Batch b;
  for (const auto& s : run_scripts::discover(*cx.repo)) {
    const std::string id = "run:" + s.id;
    const std::string kind = s.kind;
    model::Node n;
    n.id = id;
    n.kind = "run";
    n.title = s.label;
    n.props.push_back("command", s.display);
    n.props.push_back("source", s.source);
    n.props.push_back("kind", kind);
    n.source = "runs";
    n.origin = origin_of("run", s.id);
    n.updated_at = time::now_rfc3339();
    b.nodes.push_back(std::move(n));
    // The chunk shares the node's id and sits at index 0, unsplit, with the display command after
    // the header.
    b.chunks.push_back(node_chunk(id, 0, chunk_header("run", s.label) + s.display + "\n"));
    b.edges.push_back(plain_edge(id, project_node, "part_of", "runs"));
  }
  return complete_output(std::move(b), "runs", time::now_rfc3339());
}

}  // namespace rez::sources

#pragma once
// The graph-files source: asks the code-graph service to replay the
// project's graph files into its graph. It writes no nodes of its own (the
// service stores what it replays); without the service it warns and ends.
#include "kg/sources/source.hpp"

namespace rez::sources {

inline constexpr const char* kNoGraphDaemon = "no graph daemon: the graph files are not replayed";

// The warnings of a replay answer (`replay.warnings`) when they are all
// texts, else none.
std::vector<std::string> replay_warnings(const json::Value& answer);
// {changed, nodes, links} copied from the answer's `replay` (null where a
// member is missing).
json::Value replay_summary(const json::Value& answer);

class GraphFilesSource final : public RegisteredSource {
 public:
  GraphFilesSource() : RegisteredSource("graph_files") {}
  // With the service linked, or when the job named it (then the warning).
  bool applies(const SourceContext& cx) const override;
  Result<SourceOutput> collect(const SourceContext& cx) const override;
};

}  // namespace rez::sources

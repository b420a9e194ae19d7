#pragma once
// The agent-work source: what agents produced, read from the agent daemon's
// graph. The daemon's client answers that the daemon is not running until
// the daemon is part of this build: the run then sends its empty batch and
// one warning.
#include <functional>

#include "kg/sources/source.hpp"

namespace rez::sources {

// One page of the agent daemon's graph, or the client's sentence.
using AgentGraphPage = std::function<Result<json::Value>(std::string_view project_id)>;

class AgentsSource final : public RegisteredSource {
 public:
  AgentsSource();
  explicit AgentsSource(AgentGraphPage page) : RegisteredSource("agents"), page_(std::move(page)) {}
  Result<SourceOutput> collect(const SourceContext& cx) const override;

 private:
  AgentGraphPage page_;
};

}  // namespace rez::sources

/*
 * Answers a run with an empty batch and a null cursor. A failing page function, such as the
 * default one, adds a warning and does not fail the run.
 */
#include "kg/sources/agents.hpp"

#include "base/time/time.hpp"
#include "kg/sources/blocks.hpp"

namespace rez::sources {

AgentsSource::AgentsSource()
    : AgentsSource([](std::string_view) -> Result<json::Value> {
        return fail("the agent daemon is not running");
      }) {}

Result<SourceOutput> AgentsSource::collect(const SourceContext& cx) const {
  auto out = complete_output(model::Batch{}, "agents", time::now_rfc3339());
  out.cursor = json::Value();
  if (auto page = page_(cx.project_id); !page) out.warnings.push_back("the agents' graph could not be read: " + page.error().message);
  return out;
}

}  // namespace rez::sources

#pragma once
// Which agent each workflow runs for, kept in memory for this run.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"

namespace rez::workflow_agents {

struct Entry {
  std::string agent;
  std::string grant;
  bool lead = false;
};
struct Noted {
  Entry entry;
  std::int64_t at = 0;  // Unix seconds
};

// Records the entry for a workflow id of 1 to 200 bytes.
Result<Noted> note(std::string_view workflow_id, Entry entry);
std::optional<Noted> find(std::string_view workflow_id);
// Takes back a note this caller made: the earlier note put back (or the
// workflow's note removed when there was none), only while the workflow's
// note still names `made`'s agent and grant.
Status take_back(std::string_view workflow_id, const Entry& made, const std::optional<Noted>& before);

}  // namespace rez::workflow_agents

namespace rez::executor_host {
// Notes on the blocking pool which agent a workflow runs for; a failure is
// one console line and gives none.
std::optional<workflow_agents::Noted> note_workflow_agent(std::string_view workflow_id, workflow_agents::Entry entry);
}  // namespace rez::executor_host

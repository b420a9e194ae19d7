#pragma once
// The history routes: the local history graph of the agent daemon and the
// hosted builder's answers, merged.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "control/api/adapter.hpp"

namespace rez::history {

// GET /api/history/timeline.
struct TimelineQuery {
  std::optional<std::string> project_id;  // a project's id
  std::optional<std::string> from;        // the timeline's lower bound
  std::optional<std::string> to;          // the timeline's upper bound
  std::optional<std::string> kinds;       // the kinds of history nodes wanted, comma-separated
  std::optional<std::string> cursor;      // the cursor a previous page returned
  std::optional<std::uint32_t> limit;     // the page size
  std::optional<std::string> agent;       // an agent to filter by
  std::optional<bool> subtree;            // a yes/no switch, exactly true or false
  static constexpr bool kQuery = true;
  static const json::Record<TimelineQuery>& json_record();
};

// GET /api/history/for-file: both keys are required.
struct ForFileQuery {
  std::string project_id;  // the project's id
  std::string path;        // the file's path
  static constexpr bool kQuery = true;
  static const json::Record<ForFileQuery>& json_record();
};

// GET /api/history/commits-for-ref: the ref and the project are required,
// checked in that order; `limit` is the most commits (20 when absent, 1 to
// 200).
struct CommitsForRefQuery {
  std::string ref;
  std::string project_id;
  std::optional<std::uint32_t> limit;
  static constexpr bool kQuery = true;
  static const json::Record<CommitsForRefQuery>& json_record();
};

// GET /api/history/search: `q` is required.
struct HistorySearchQuery {
  std::string q;                          // the words to search for
  std::optional<std::string> project_id;  // a project's id
  std::optional<std::string> kinds;       // the kinds of history nodes wanted, comma-separated
  std::optional<std::uint32_t> limit;     // the most hits wanted
  std::optional<std::string> agent;       // an agent to filter by
  std::optional<bool> subtree;            // a yes/no switch, exactly true or false
  static constexpr bool kQuery = true;
  static const json::Record<HistorySearchQuery>& json_record();
};

// GET /api/history/graph: the local history graph of a project, one level
// at a time ("L0" is the top one).
struct HistoryGraphQuery {
  std::optional<std::string> project_id;  // a project's id
  std::optional<std::string> level;       // the level to show
  std::optional<std::string> expand;      // the node to open one level deeper (a comma list)
  std::optional<std::uint32_t> limit;     // the most nodes to return
  static constexpr bool kQuery = true;
  static const json::Record<HistoryGraphQuery>& json_record();
};

// GET /api/history/node/*ref: one node, named by the rest of the path.
struct HistoryNodeDetailQuery {
  std::optional<std::uint32_t> depth;  // the steps of links around it
  static constexpr bool kQuery = true;
  static const json::Record<HistoryNodeDetailQuery>& json_record();
};

// GET /api/history/neighbors/*ref: a node's neighbours.
struct HistoryNeighborsQuery {
  std::optional<std::uint32_t> depth;      // the steps of links to follow
  std::optional<std::string> edge_kinds;   // the kinds of links to follow, comma-separated
  std::optional<std::string> direction;    // which way to follow them
  static constexpr bool kQuery = true;
  static const json::Record<HistoryNeighborsQuery>& json_record();
};

void router(api::Routes& routes);

// An agent grant's agent and projects ("*" for every one), found by the
// grant's id: the history routes narrow an agent's questions to them. The
// composition installs the grant list's reader; without one, or when the id
// names no grant, an agent's request sees no project.
struct GrantScope {
  std::string agent;
  std::vector<std::string> projects;
};
using GrantScopeReader = std::function<std::optional<GrantScope>(std::string_view grant_id)>;
void set_grant_scope_reader(GrantScopeReader reader);

}  // namespace rez::history

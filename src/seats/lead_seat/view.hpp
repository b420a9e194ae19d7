#pragma once
// What a caller is told of a project's lead: who holds it, since when, what
// is held, who led before and who was retired, and what the caller itself
// may do. Also the answer to a retired session's hooks: such a session may
// only read.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "seats/lead_seat/lease.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::lead_lease {

struct LeaseView {
  std::string project;
  std::optional<Who> holder;
  std::optional<std::string> holder_name;
  bool holder_alive = false;
  std::string since;
  std::optional<Drain> draining;
  std::vector<std::string> held;
  std::vector<Previous> previous;
  std::vector<Retired> retired;
  Who you;
  bool you_are_lead = false;
  std::optional<Retired> you_are_retired;
  std::string next;
  static const json::Record<LeaseView>& json_record();
};

// The view for `caller`; the reading's sentence when lead.json cannot be read.
Result<LeaseView> lease_view(const std::filesystem::path& root, std::string_view project, const Who& caller);

// The answer to a hook of a retired session: its prompts are told it is
// retired and every tool but reading is refused. None for any other
// session or event, and for the tools it may still call.
std::optional<json::Value> hook_answer(const std::filesystem::path& root, const Who& caller, const json::Value& input);

// Whether a tool of the service's MCP server only reads (its name without
// the server's prefix).
bool read_only_tool(std::string_view name);

}  // namespace rez::lead_lease

#pragma once
// The hosted builder's cloud workflows as the workflow action and the
// workflow routes share them: a reply read into a result, one workflow
// fetched, one created, a command sent (plainly, or on behalf of an agent,
// whose workflows' steps then run under its grant), a node's or edge's
// copied members, and a workflow run again. Every call blocks its thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "repo/builder/builder.hpp"

namespace rez::workflow_action {

// Why a cloud call gave no result; its sentence is what a person reads.
struct CloudError {
  enum class Kind : std::uint8_t { SignedOut, Unreachable, Refused };
  Kind kind = Kind::Unreachable;
  std::string text;          // Unreachable: the client's failure
  std::uint16_t status = 0;  // Refused
  std::string message;       // Refused: the reply's `error`, else its JSON
  std::optional<json::Value> body;
  std::string sentence() const;
};
template <class T>
using Cloud = Result<T, CloudError>;

inline constexpr std::string_view kSignedOutSentence =
    "you are not signed in to the cloud: sign in (Settings ▸ Cloud) and workflows will list and run";

// One request to the builder: method, path under its root, optional body.
using Client = std::function<Result<builder::Answer>(std::string_view method, std::string_view path,
                                                     const std::optional<json::Value>& body)>;
// The signed-in person's builder (builder::request).
const Client& builder_client();

// The agent a run or a command acts for: its live grant, its name, and
// whether that grant names a seat.
struct StepGrant {
  std::string grant_id, agent;
  bool seat = false;
};

Cloud<json::Value> read_reply(const Result<builder::Answer>& answer);
// GET /api/zevireru/workflows/{id}: the reply's `workflow`.
Cloud<json::Value> fetch_workflow(const Client& client, std::string_view id);
// POST /api/zevireru/projects/{platform}/workflows; with a grant the new
// workflow's origin is noted for the agent.
Cloud<json::Value> create_workflow(const Client& client, std::string_view platform, const json::Value& body,
                                   const std::optional<StepGrant>& grant);
// POST /api/zevireru/workflows/{id}/commands with the command and, when
// given, the version the caller read.
Cloud<json::Value> send_command(const Client& client, std::string_view id, const json::Value& command,
                                std::optional<std::uint64_t> version);
// The same for an agent: the workflow's steps are noted to run for it
// (the note withdrawn when the builder refuses the command for good).
Cloud<json::Value> send_command_for_agent(const Client& client, std::string_view id, const json::Value& command,
                                          const std::optional<StepGrant>& grant);
// The named members of an object that are present and not null, in the
// names' order; {} for anything but an object.
json::Value pick_keys(const json::Value& value, const std::vector<std::string_view>& names);
const std::vector<std::string_view>& node_keys();
const std::vector<std::string_view>& edge_keys();
// A draft started, a finished workflow copied (nodes, edges) and the copy
// started; a running or paused one refused with 409 invalid_state. The
// started workflow.
Cloud<json::Value> run_again(const Client& client, std::string_view platform, const json::Value& workflow,
                             const std::optional<StepGrant>& grant);

}  // namespace rez::workflow_action

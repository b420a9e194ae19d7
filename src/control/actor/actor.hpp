#pragma once
// Who acts in the current request or job, read from the request: the client
// name, the agent run and work order it belongs to, and the document format
// it prefers. The records and the thread's slots that hold them are the
// service floor's (service/actor_slots); the router installs them around a
// request's handler through the middleware here. Nothing here is a
// credential: only an agent seat's name comes from a verified grant.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/http/http.hpp"
#include "service/actor_slots/actor_slots.hpp"

namespace rez::actor {

// The agent seat the gate (or the grant decision) recorded, if any.
struct AgentSeat {
  std::string grant_id;
  std::string agent;
};

// The middleware's reading of a request: never fails, every malformed header
// degrades to its default. A caller with the terminal credential that says
// it is the window ("ui") is a tool ("cli").
RequestActor from_request(const http::Headers& headers, const AgentSeat* agent,
                          Credential credential = Credential::None);

// The actor middleware: reads the caller, runs next inside the request's
// slots and gives next's answer unchanged. It never refuses.
http::Response middleware(const http::Request& request, const AgentSeat* agent,
                          const std::function<http::Response()>& next);

// "mcp", "cli" and "ui" give themselves (case-sensitive); anything else "unknown".
std::string_view client_kind(std::string_view header);
// Trimmed; none when empty, over 64 characters, or holding anything but
// ASCII letters, digits, '-', '.', ':' and '_'.
std::optional<std::string> valid_id(std::string_view header);

// Who writes, as the author of what a request stores in a shared store (a
// memory note, a share): "agent:<name>" for a grant or a caller naming an
// agent, "person:owner" or "person:cli" for the person and the person's own
// tools. The composition installs the seat grants' reading of a request;
// until it does every caller reads as "person:cli".
using AuthorReader = std::function<std::string(const http::Headers& headers)>;
void set_author_reader(AuthorReader reader);
std::string request_author(const http::Headers& headers);
// Whether an author names the person ("person:owner", "person:cli").
bool person_author(std::string_view author);

// Whether the caller is the person itself: the window (the machine token
// saying "ui"), or the machine token of the person's own tools naming no
// agent or tab (x-rez-agent, x-rez-tab). Never the terminal credential, a
// grant or the MCP tool, whatever they say.
bool caller_is_person_itself(const http::Headers& headers);

// Whether a name is a usable agent name: 1 to 32 characters, a lowercase
// ASCII letter, then lowercase letters, digits, '_' or '-'.
bool usable_agent_name(std::string_view name);

}  // namespace rez::actor

#pragma once
// What the MCP door reads of the JSON-RPC messages it carries: the calls of
// a request body, the messages of an answer (a JSON body or an event
// stream's data lines), which tools change something (the server's own
// hints first, else the words of the name), and the untrusted-content note
// added to an initialize answer.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace rez::mcp_oauth {

struct RpcCall {
  std::string method;
  json::Value id;                   // null when the call has none
  std::optional<std::string> tool;  // /params/name when a text
};
// A JSON object with a text method gives one call, an array one per such
// element; anything else none.
std::vector<RpcCall> parse_calls(std::string_view body);

// The messages of an answer: each data: line of an event stream, else the
// whole body (an array for its elements); what does not parse is passed over.
std::vector<json::Value> answer_messages(std::string_view body, bool event_stream);

// Tool name -> read-only, as a server declared it.
using ToolMap = std::map<std::string, bool>;
void read_annotations(std::string_view body, bool event_stream, ToolMap& tools);
bool changes_something(std::string_view tool, const ToolMap& tools);

// Every message whose result holds protocolVersion gets its instructions
// followed by a blank line and the note (the note alone without any); a
// body that does not parse is given back as it is.
std::string note_answer(std::string_view body, bool event_stream, std::string_view note);

}  // namespace rez::mcp_oauth

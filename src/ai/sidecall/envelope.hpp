#pragma once
// What every caller of the Claude command line in print mode shares: the
// argument list of a side call (no tools, an MCP configuration naming no
// server), the reading of the one JSON answer it prints, and the tail of its
// error stream that a failure sentence carries.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"

namespace rez::sidecall {

// A side call's answer: the text (never empty), the program's session id and
// what the call cost, when the program says.
struct ClaudeEnvelope {
  std::string result;
  std::optional<std::string> session_id;
  std::optional<double> total_cost_usd;
};

// "-p", "--output-format", "json", flag, id, "--tools", "", "--strict-mcp-config",
// "--mcp-config", mcp_config: ten arguments; the prompt goes to standard input.
std::vector<std::string> base_args(std::string_view flag, std::string_view id, std::string_view mcp_config);
// base_args with "--session-id" and the id, then "--model" and the model: twelve.
std::vector<std::string> new_session_args(std::string_view id, std::string_view mcp_config, std::string_view model);

// The program's standard output read as its envelope, or the sentence of
// why it is none.
Result<ClaudeEnvelope> parse_envelope(std::string_view out);

// A stream collected by a reader thread while the child runs.
struct Captured {
  std::mutex lock;
  std::string bytes;
};
// Its bytes as text, ill-formed UTF-8 replaced.
std::string captured_text(Captured& c);

// The sentence, then " — stderr: " and the last 400 bytes of the trimmed
// error stream (line feeds shown as spaces); the sentence alone when the
// stream held only white space.
std::string with_stderr_tail(std::string_view sentence, std::string_view err);

}  // namespace rez::sidecall

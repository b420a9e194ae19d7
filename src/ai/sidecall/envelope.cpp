/*
 * Builds the argument lists for the Claude command line and turns what the program prints into an
 * answer or a sentence saying why there is none. new_session_args extends base_args, and
 * parse_envelope reads the finished output. Apart from captured_text, which locks the buffer it
 * reads, the functions share no state.
 */
#include "envelope.hpp"

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/text/text.hpp"

namespace rez::sidecall {

// The empty string must stay an element of its own: without it `--tools` would be followed
// directly by the next option.
std::vector<std::string> base_args(std::string_view flag, std::string_view id, std::string_view mcp_config) {
  return {"-p",      "--output-format", "json", std::string(flag), std::string(id), "--tools", "", "--strict-mcp-config",
          "--mcp-config", std::string(mcp_config)};
}

std::vector<std::string> new_session_args(std::string_view id, std::string_view mcp_config, std::string_view model) {
  auto args = base_args("--session-id", id, mcp_config);
  args.emplace_back("--model");
  args.emplace_back(model);
  return args;
}

// The error flag is tested before the empty answer, so an empty result with subtype
// "error_max_turns" names that subtype instead of a missing text.
Result<ClaudeEnvelope> parse_envelope(std::string_view out) {
  const std::string_view trimmed = text::trim(out);
  auto doc = json::parse(trimmed);
  if (!doc)
    return std::unexpected(rez::Error{"claude -p answered with something other than its JSON envelope: " +
                                 std::string(text::prefix_bytes(trimmed, 200))});
  constexpr const char* no_result = "claude's JSON envelope carried no result text";
  if (!doc->is_object()) return std::unexpected(rez::Error{no_result});
  const json::Value* result = doc->find("result");
  std::string answer = result && result->is_string() ? result->as_string() : std::string();
  if (const json::Value* e = doc->find("is_error"); e && e->is_bool() && e->as_bool()) {
    const json::Value* subtype = doc->find("subtype");
    return std::unexpected(rez::Error{"claude reported an error: " + (!answer.empty()                     ? answer
                                                                : subtype && subtype->is_string() ? subtype->as_string()
                                                                                                  : std::string("unknown error"))});
  }
  if (answer.empty()) return std::unexpected(rez::Error{no_result});
  ClaudeEnvelope env;
  env.result = std::move(answer);
  // An empty id is treated as none, so a caller holding an id can count on it having text.
  if (const json::Value* s = doc->find("session_id"); s && s->is_string() && !s->as_string().empty())
    env.session_id = s->as_string();
  if (const json::Value* c = doc->find("total_cost_usd"); c && c->is_number()) {
    double d = 0;
    // A cost of 0 is kept as a value and so differs from a cost that was not given.
    if (c->get_f64(d)) env.total_cost_usd = d;
  }
  return env;
}

// The lock is held while the bytes are converted, as the reader thread may still be adding to
// them. The caller must not hold it already, since a std::mutex cannot be locked twice by one
// thread.
std::string captured_text(Captured& c) {
  std::lock_guard hold(c.lock);
  return text::lossy_utf8(c.bytes);
}

// Trimming comes before the cut, so trailing line feeds use up none of the 400 bytes.
std::string with_stderr_tail(std::string_view sentence, std::string_view err) {
  std::string tail(text::suffix_bytes(text::trim(err), 400));
  for (char& ch : tail)
    if (ch == '\n') ch = ' ';
  if (tail.empty()) return std::string(sentence);
  return std::string(sentence) + " \u2014 stderr: " + tail;
}

}  // namespace rez::sidecall

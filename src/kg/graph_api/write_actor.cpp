/*
 * Turns the verified credential, the actor name and an optional header into the one string a graph
 * write is signed with. The tests run from person to agent grant to header, and the first match
 * wins, so the header is looked at last and can only ever yield an agent. A seat name is repaired
 * character by character, while a header name with a bad character is dropped whole.
 */
#include "kg/graph_api/write_actor.hpp"

#include "base/text/text.hpp"
#include "net/http/http.hpp"

namespace rez::graph_api {

namespace {

bool actor_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '@' || c == '_';
}

// A seat's name: trimmed, its first 80 characters, every other character
// made "_"; "unknown" when nothing is left.
std::string actor_seat(std::string_view rest) {
  std::string_view t = text::truncate_chars(text::trim(rest), 80);
  std::string out;
  while (!t.empty()) {
    auto d = text::decode_step(t);
    std::string_view ch = t.substr(0, d.len);
    // A multi-byte character becomes a single "_", so the result has one byte per character: "a
    // b/é" gives "a_b__".
    out += ch.size() == 1 && actor_name_char(ch[0]) ? std::string(ch) : std::string("_");
    t.remove_prefix(d.len);
  }
  return out.empty() ? "unknown" : out;
}

std::optional<std::string> actor_header_name(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  for (unsigned char c : *header)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return std::nullopt;
  std::string_view t = text::trim(*header);
  if (t.empty() || t.size() > 80) return std::nullopt;
  for (char c : t)
    if (!actor_name_char(c)) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::string actor_text(actor::Credential credential, std::string_view name,
                       std::optional<std::string_view> agent_header) {
  // A person whose name is neither "ui" nor "cli" falls through to the header rule and is written
  // as an agent.
  if (credential == actor::Credential::Person) {
    if (name == "ui") return "person:owner";
    if (name == "cli") return "person:cli";
  }
  if (credential == actor::Credential::Agent && name.starts_with("agent:")) return "agent:" + actor_seat(name.substr(6));
  if (auto h = actor_header_name(agent_header)) return "agent:" + *h;
  return "agent:mcp";
}

std::string request_actor(const http::Headers& headers) {
  return actor_text(actor::current_credential(), actor::current_name(), headers.get("x-rez-agent"));
}

}  // namespace rez::graph_api

#include "seats/handoff_brief/digest.hpp"

#include <algorithm>
#include <system_error>

#include "seats/claude_sessions/claude_sessions.hpp"
#include "seats/claude_sessions/transcript.hpp"
#include "base/json/parse.hpp"
#include "base/text/text.hpp"

namespace rez::session_handoff {

namespace {

const std::string* text_at(const json::Value& v, std::string_view k) {
  const json::Value* m = v.is_object() ? v.find(k) : nullptr;
  return m && m->is_string() ? &m->as_string() : nullptr;
}

bool edits_files(std::string_view tool) {
  return tool == "Edit" || tool == "Write" || tool == "MultiEdit" || tool == "NotebookEdit";
}

// At most this many edited files are kept, each once.
constexpr std::size_t kMaxFiles = 40;
// A longer line (a tool result holding a large file) is passed over unparsed.
constexpr std::size_t kMaxLine = 4194304;

void add_file(Digest& d, const std::string& path) {
  if (!path.empty() && d.files.size() < kMaxFiles && std::find(d.files.begin(), d.files.end(), path) == d.files.end())
    d.files.push_back(path);
}

void take_prompt(Digest& d, std::string_view p) {
  const std::string_view t = text::trim(p);
  if (!t.empty()) d.prompts.emplace_back(t);
}

void take_answer(Digest& d, std::string_view a) {
  const std::string_view t = text::trim(a);
  if (!t.empty()) d.last_answer = std::string(t);
}

// One Claude Code line: a person's prompt, or an assistant turn's text and
// the files its edit tools name.
void claude_line(Digest& d, const json::Value& v, const std::string& type) {
  if (type == "user") {
    // The person's words as the transcript holds them.
    if (auto p = claude_sessions::user_prompt_text(v)) d.prompts.push_back(std::move(*p));
    return;
  }
  if (type != "assistant") return;
  const json::Value* message = v.find("message");
  const json::Value* content = message && message->is_object() ? message->find("content") : nullptr;
  if (!content || !content->is_array()) return;
  // The message's text parts, a blank line between them; a message whose
  // text is all blank leaves the last answer as it was.
  std::string said, joined;
  for (const auto& el : content->as_array()) {
    const std::string* k = text_at(el, "type");
    if (!k) continue;
    if (*k == "text") {
      if (const std::string* t = text_at(el, "text")) {
        said += *t;
        if (!joined.empty()) joined += "\n\n";
        joined += *t;
      }
    } else if (*k == "tool_use") {
      const std::string* name = text_at(el, "name");
      const json::Value* input = el.find("input");
      if (!name || !input || !input->is_object() || !edits_files(*name)) continue;
      // The notebook's path only when the call names no file path at all.
      const json::Value* path = input->find("file_path");
      if (!path) path = input->find("notebook_path");
      if (path && path->is_string()) add_file(d, path->as_string());
    }
  }
  if (!text::trim(said).empty()) d.last_answer = std::move(joined);
}

// One Codex line: {"type":"event_msg","payload":{"type":"user_message" or
// "agent_message","message":...}}.
void codex_line(Digest& d, const json::Value& v) {
  const json::Value* payload = v.find("payload");
  if (!payload) return;
  const std::string* kind = text_at(*payload, "type");
  const std::string* message = text_at(*payload, "message");
  if (!kind || !message) return;
  if (*kind == "user_message" && claude_sessions::is_person_text(*message))
    take_prompt(d, *message);
  else if (*kind == "agent_message")
    take_answer(d, *message);
}

}  // namespace

Result<Digest, std::string> read_digest(const std::filesystem::path& transcript) {
  Digest d;
  const bool opened = transcript::for_each_line(transcript, [&](std::string_view line) {
    if (line.size() > kMaxLine) return true;
    auto v = json::parse(text::trim(line));
    if (!v || !v->is_object()) return true;
    const std::string* type = text_at(*v, "type");
    if (!type) return true;
    if (*type == "event_msg")
      codex_line(d, *v);
    else
      claude_line(d, *v, *type);
    return true;
  });
  if (opened) return d;
  std::error_code ec;
  const auto st = std::filesystem::status(transcript, ec);
  if (ec) return std::unexpected(ec.message());
  if (!std::filesystem::is_regular_file(st)) return std::unexpected(std::string("not a regular file"));
  return std::unexpected(std::string("it cannot be opened"));
}

}  // namespace rez::session_handoff

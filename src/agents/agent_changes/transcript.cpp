/*
 * Turns the lines of a Claude session transcript into agent change records. The scan gathers
 * file-editing tool calls in a ClaudeScan, and later lines fill in how each call ended by matching
 * its id, so lines must reach one scan in file order. claude_changes then dresses each call that
 * did not fail as a PostToolUse hook event and lets claude_change_from_hook build the records.
 */
#include "agents/agent_changes/transcript.hpp"

#include "agents/agent_changes/claude_hook.hpp"
#include "agents/claude_sessions/claude_sessions.hpp"
#include "agents/claude_sessions/transcript.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"

namespace rez::transcript {

namespace {

bool edit_tool_transcript(std::string_view name) {
  return name == "Write" || name == "Edit" || name == "MultiEdit" || name == "NotebookEdit";
}

const json::Array* content_transcript(const json::Value& line) {
  const auto* message = line.find("message");
  const auto* content = message ? message->find("content") : nullptr;
  return content ? content->get_array() : nullptr;
}

// Counts the bytes of the written JSON, quotes and escapes included: the string ab counts as 4.
std::size_t size_transcript(const json::Value& v) { return json::write(v).size(); }

}  // namespace

void scan_claude_line(std::string_view raw, std::int64_t fallback_ms, ClaudeScan& scan) {
  const std::string_view line = text::trim(raw);
  // Plain text searches spare the JSON parse for lines of no interest. They can also hit nested
  // data, so the parsed type is checked again below.
  const bool user = line.find("\"type\":\"user\"") != std::string_view::npos;
  const bool assistant = !user && line.find("\"type\":\"assistant\"") != std::string_view::npos &&
                         line.find("\"tool_use\"") != std::string_view::npos;
  if (!user && !assistant) return;
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return;
  const json::Value& v = *parsed;
  const auto* type = v.find("type");
  if (type && type->is_string() && type->as_string() == "assistant") {
    const auto* items = content_transcript(v);
    if (!items) return;
    std::int64_t at = fallback_ms;
    if (const auto* ts = v.find("timestamp"); ts && ts->is_string())
      if (auto ms = time::parse_rfc3339(ts->as_string())) at = *ms;
    for (const auto& item : *items) {
      const auto* kind = item.find("type");
      const auto* name = item.find("name");
      if (!kind || !kind->is_string() || kind->as_string() != "tool_use" || !name || !name->is_string() ||
          !edit_tool_transcript(name->as_string()))
        continue;
      // Both limits are tested before the call is added, so the last one kept may push kept_bytes
      // past its limit. A call dropped here has no entry for its later result to match.
      if (scan.uses.size() >= kMaxToolUses || scan.kept_bytes > kMaxKeptBytes) continue;
      ToolUse use;
      if (const auto* id = item.find("id"); id && id->is_string()) use.id = id->as_string();
      use.name = name->as_string();
      if (const auto* input = item.find("input")) use.input = *input;
      use.time_ms = at;
      use.turn = scan.turn;
      scan.kept_bytes += size_transcript(use.input);
      scan.uses.push_back(std::move(use));
    }
    return;
  }
  // A prompt opens a new turn and is not searched for tool results.
  if (claude_sessions::user_prompt_text(v)) {
    ++scan.turn;
    return;
  }
  const auto* items = content_transcript(v);
  if (!items) return;
  for (const auto& item : *items) {
    const auto* kind = item.find("type");
    if (!kind || !kind->is_string() || kind->as_string() != "tool_result") continue;
    const auto* id = item.find("tool_use_id");
    if (!id || !id->is_string()) continue;
    // Searching from the newest call means that, with a repeated id, the latest one gets the
    // result.
    for (auto it = scan.uses.rbegin(); it != scan.uses.rend(); ++it) {
      if (it->id != id->as_string()) continue;
      const auto* err = item.find("is_error");
      it->failed = err && err->is_bool() && err->as_bool();
      // toolUseResult belongs to the whole line, not to one item. Once the byte limit is passed
      // the response is left out, but the failed flag is still recorded.
      if (const auto* result = v.find("toolUseResult"); result && scan.kept_bytes <= kMaxKeptBytes) {
        it->response = *result;
        scan.kept_bytes += size_transcript(*result);
      } else {
        it->response.reset();
      }
      break;
    }
  }
}

bool scan_claude_lines(const std::filesystem::path& file, std::int64_t fallback_ms, ClaudeScan& scan,
                       std::size_t* skipped, std::uint64_t max_bytes) {
  std::uint64_t read = 0;
  Opened opened;
  ReadOptions options;
  options.opened = &opened;
  const bool ok = for_each_line(
      file,
      [&](std::string_view line) {
        if (read >= max_bytes) return false;
        // The extra 1 counts the line break. With max_bytes 10 and lines of 6 bytes, the first
        // brings read to 7, the second is cut to 3 bytes and brings it to 11, and the third is
        // refused.
        if (read + line.size() > max_bytes) line = line.substr(0, static_cast<std::size_t>(max_bytes - read));
        read += line.size() + 1;
        scan_claude_line(line, fallback_ms, scan);
        return true;
      },
      options);
  if (skipped) *skipped = 0;
  return ok;
}

std::vector<agent_changes::AgentChange> claude_changes(const std::filesystem::path& file, const std::string& session,
                                                       const std::optional<std::string>& folder,
                                                       std::int64_t fallback_ms) {
  ClaudeScan scan;
  std::vector<agent_changes::AgentChange> out;
  // A failed read gives an empty list, even if some calls were already gathered.
  if (!scan_claude_lines(file, fallback_ms, scan)) return out;
  agent_changes::ProjectContext project;
  if (folder) project.root = project.cwd = *folder;
  for (auto& use : scan.uses) {
    if (use.failed) continue;
    json::Object hook;
    hook.push_back("hook_event_name", json::Value("PostToolUse"));
    hook.push_back("tool_name", json::Value(use.name));
    // Input and response are moved out, so the scan's entries are spent after this loop.
    hook.push_back("tool_input", std::move(use.input));
    hook.push_back("tool_response", use.response ? std::move(*use.response) : json::Value());
    hook.push_back("session_id", json::Value(session));
    hook.push_back("tool_use_id", json::Value(use.id));
    for (auto& c : agent_changes::claude_change_from_hook(json::Value(std::move(hook)), project, {}, use.time_ms)) {
      // Calls made before any prompt have turn 0 and are counted with turn 1; other turns stay as
      // they are.
      c.turn = use.turn == 0 ? 1 : use.turn;
      c.source = agent_changes::ChangeSource::Transcript;
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace rez::transcript

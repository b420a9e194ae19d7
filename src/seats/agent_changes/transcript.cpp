#include "seats/agent_changes/transcript.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "seats/agent_changes/claude_hook.hpp"
#include "seats/claude_sessions/prompt.hpp"
#include "base/json/parse.hpp"
#include "base/json/pick.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"

namespace rez::transcript {

namespace {

bool edit_tool_transcript(const json::Raw& name) {
  return name.is_string("Write") || name.is_string("Edit") || name.is_string("MultiEdit") ||
         name.is_string("NotebookEdit");
}

constexpr std::array<std::string_view, 5> kLineKeys{"type", "isMeta", "message", "timestamp", "toolUseResult"};
constexpr std::array<std::string_view, 1> kContentKey{"content"};
constexpr std::array<std::string_view, 4> kUseKeys{"type", "id", "name", "input"};
constexpr std::array<std::string_view, 3> kResultKeys{"type", "tool_use_id", "is_error"};

// Whether a `"name":"` in the line names an edit tool: an assistant line
// without one holds no tool use worth keeping.
bool names_edit_tool_transcript(std::string_view line) {
  static constexpr std::string_view kName = "\"name\":\"";
  for (auto at = line.find(kName); at != std::string_view::npos; at = line.find(kName, at + 1)) {
    const std::string_view rest = line.substr(at + kName.size());
    for (std::string_view tool : {"Write\"", "Edit\"", "MultiEdit\"", "NotebookEdit\""})
      if (rest.starts_with(tool)) return true;
  }
  return false;
}

// A user line of tool results none of which answers a kept tool use, and
// with no text part before its first result that could make it a prompt,
// changes nothing. (The agent writes the message before the tool's own
// result, so a text part first in the content comes before any result id.)
bool passes_over_transcript(std::string_view line, const ClaudeScan& scan) {
  static constexpr std::string_view kId = "\"tool_use_id\":\"";
  auto at = line.find(kId);
  if (at == std::string_view::npos || line.substr(0, at).find("\"type\":\"text\"") != std::string_view::npos)
    return false;
  for (; at != std::string_view::npos; at = line.find(kId, at + 1)) {
    const std::size_t from = at + kId.size();
    const std::size_t to = line.find('"', from);
    if (to == std::string_view::npos) return false;
    if (scan.latest.contains(std::string(line.substr(from, to - from)))) return false;
  }
  return true;
}

}  // namespace

// The members are picked from the line's text, never built whole: only a
// kept tool use's input and its result become values.
void scan_claude_line(std::string_view raw, std::int64_t fallback_ms, ClaudeScan& scan) {
  const std::string_view line = text::trim(raw);
  const bool user = line.find("\"type\":\"user\"") != std::string_view::npos;
  const bool assistant = !user && line.find("\"type\":\"assistant\"") != std::string_view::npos &&
                         line.find("\"tool_use\"") != std::string_view::npos;
  if (!user && !assistant) return;
  if (assistant && !names_edit_tool_transcript(line)) return;
  if (user && passes_over_transcript(line, scan)) return;
  std::array<json::Raw, kLineKeys.size()> top;
  auto picked = json::pick(line, kLineKeys, top);
  if (!picked || !*picked) return;
  const auto& [type, is_meta, message, timestamp, result] = top;
  std::array<json::Raw, 1> content;
  if (type.is_string("assistant")) {
    if (!message.pick(kContentKey, content)) return;
    std::int64_t at = fallback_ms;
    if (auto ts = timestamp.string())
      if (auto ms = time::parse_rfc3339(*ts)) at = *ms;
    json::Raw item;
    for (auto it = content[0].elements(); it.next(item);) {
      std::array<json::Raw, kUseKeys.size()> use;
      if (!item.pick(kUseKeys, use) || !use[0].is_string("tool_use") || !edit_tool_transcript(use[2])) continue;
      if (scan.uses.size() >= kMaxToolUses || scan.kept_bytes > kMaxKeptBytes) continue;
      ToolUse kept;
      kept.id = use[1].string().value_or("");
      kept.name = *use[2].string();
      kept.input = use[3].value();
      kept.time_ms = at;
      kept.turn = scan.turn;
      scan.kept_bytes += use[3].present() ? use[3].text().size() : 4;
      scan.latest[kept.id] = scan.uses.size();
      scan.uses.push_back(std::move(kept));
    }
    return;
  }
  if (claude_sessions::user_prompt_text(type, is_meta, message)) {
    ++scan.turn;
    return;
  }
  if (!message.pick(kContentKey, content)) return;
  json::Raw item;
  for (auto it = content[0].elements(); it.next(item);) {
    std::array<json::Raw, kResultKeys.size()> r;
    if (!item.pick(kResultKeys, r) || !r[0].is_string("tool_result")) continue;
    const auto id = r[1].string();
    if (!id) continue;
    const auto found = scan.latest.find(*id);
    if (found == scan.latest.end()) continue;
    ToolUse& use = scan.uses[found->second];
    use.failed = r[2].is_true();
    if (result.present() && scan.kept_bytes <= kMaxKeptBytes) {
      use.response = result.value();
      scan.kept_bytes += result.text().size();
    } else {
      use.response.reset();
    }
  }
}

bool scan_claude_lines(const std::filesystem::path& file, std::int64_t fallback_ms, ClaudeScan& scan,
                       std::size_t* skipped, std::uint64_t max_bytes) {
  std::size_t skipped_lines = 0;
  if (skipped) *skipped = 0;
  // Without blocking, so a FIFO in the file's place never holds the reader;
  // then only a regular file is read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // Whole lines are scanned where they were read; only a line cut by the
  // end of what was read moves to the front. Reads are small enough to stay
  // in the processor's cache; the buffer holds the longest line kept.
  constexpr std::size_t kChunk = 128u << 10;
  std::vector<char> buf(kMaxTranscriptLine + 1 + kChunk);
  std::size_t held = 0;      // bytes at the front not yet taken as lines
  bool too_long = false;     // skipping the rest of an over-long line
  std::uint64_t left = max_bytes;
  for (;;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, std::min(kChunk, buf.size() - held)));
    ssize_t n = want == 0 ? 0 : ::read(fd, buf.data() + held, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ++skipped_lines;
      n = 0;
    }
    left -= static_cast<std::uint64_t>(n);
    const std::size_t end = held + static_cast<std::size_t>(n);
    std::size_t from = 0;
    for (;;) {
      const void* nl = std::memchr(buf.data() + from, '\n', end - from);
      if (!nl) break;
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data());
      if (!too_long && at - from <= kMaxTranscriptLine) scan_claude_line(std::string_view(buf.data() + from, at - from), fallback_ms, scan);
      else if (!too_long) ++skipped_lines;
      too_long = false;
      from = at + 1;
    }
    const std::size_t rest = end - from;
    if (n == 0) {
      if (rest > 0 && !too_long && rest <= kMaxTranscriptLine) scan_claude_line(std::string_view(buf.data() + from, rest), fallback_ms, scan);
      break;
    }
    if (too_long || rest > kMaxTranscriptLine) {
      if (!too_long) ++skipped_lines;
      too_long = true;
      held = 0;
    } else {
      std::memmove(buf.data(), buf.data() + from, rest);
      held = rest;
    }
  }
  ::close(fd);
  if (skipped) *skipped = skipped_lines;
  return true;
}

std::vector<agent_changes::AgentChange> claude_changes(const std::filesystem::path& file, const std::string& session,
                                                       const std::optional<std::string>& folder,
                                                       std::int64_t fallback_ms) {
  ClaudeScan scan;
  std::vector<agent_changes::AgentChange> out;
  if (!scan_claude_lines(file, fallback_ms, scan)) return out;
  agent_changes::ProjectContext project;
  if (folder) {
    project.root = project.cwd = *folder;
    project.resolved_root = agent_changes::canonical_lenient(project.root);
  }
  for (auto& use : scan.uses) {
    if (use.failed) continue;
    json::Object hook;
    hook.push_back("hook_event_name", json::Value("PostToolUse"));
    hook.push_back("tool_name", json::Value(use.name));
    hook.push_back("tool_input", std::move(use.input));
    hook.push_back("tool_response", use.response ? std::move(*use.response) : json::Value());
    hook.push_back("session_id", json::Value(session));
    hook.push_back("tool_use_id", json::Value(use.id));
    for (auto& c : agent_changes::claude_change_from_hook(json::Value(std::move(hook)), project, {}, use.time_ms)) {
      c.turn = use.turn == 0 ? 1 : use.turn;
      c.source = agent_changes::ChangeSource::Transcript;
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace rez::transcript

// The turns in progress and the uses file: uses begun by Skill, Task and
// Agent tool calls, the tools and failures after them, the lines written
// when the turn stops, and the file read back from its end.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "orchestration/skill_health/skill_health.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "files/config_path/config_path.hpp"

namespace rez::skill_health {

// The field order here is the order in the written line and the positions by which an array line
// is read, so moving a field changes the file format. Each field is defaulted, so a line that
// lacks some still reads.
const json::Record<SkillUse>& SkillUse::json_record() {
  using T = SkillUse;
  static const auto r = json::record<T>(
      "Use", json::field("at", &T::at).defaulted(), json::field("project", &T::project).defaulted(),
      json::field("seat", &T::seat).defaulted(), json::field("orch", &T::orch).defaulted(),
      json::field("node", &T::node).defaulted(),
      json::field("kind", &T::kind).defaulted(), json::field("name", &T::name).defaulted(),
      json::field("tools", &T::tools).defaulted(), json::field("failures", &T::failures).defaulted());
  return r;
}

namespace {

// Sessions that end without a Stop leave their entry behind; this bounds how many can pile up.
constexpr std::size_t kMaxSessions = 256;
constexpr std::size_t kMaxTools = 64;

// A session has an entry only after one of its calls began a use. The mutex guards the map and the
// uses in it.
struct PendingTurns {
  std::mutex m;
  std::unordered_map<std::string, std::vector<SkillUse>> by_session;
};
// Allocated once and never deleted, so events arriving while the process shuts down still find a
// live table.
PendingTurns& pending() {
  static PendingTurns* p = new PendingTurns();
  return *p;
}

// The pointer reaches into `v` and is valid only as long as `v` is.
const std::string* text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

// The kind and name of a skill or sub-agent call, or none.
std::optional<std::pair<std::string, std::string>> begun_use(const std::string& tool, const json::Value& event) {
  const json::Value* input = event.find("tool_input");
  if (!input || !input->is_object()) return std::nullopt;
  std::string kind;
  const json::Value* name = nullptr;
  if (tool == "Task" || tool == "Agent") {
    kind = "agent";
    name = input->find("subagent_type");
  } else if (tool == "Skill") {
    kind = "skill";
    // The first key present decides, even if its value is not text: {"skill":5,"name":"a"} begins
    // nothing.
    for (const char* key : {"skill", "name", "command"})
      if ((name = input->find(key))) break;
  } else {
    return std::nullopt;
  }
  if (!name || !name->is_string()) return std::nullopt;
  // Blanks go first and then leading slashes, so " /deploy " becomes "deploy" and " // " becomes
  // empty, which begins nothing.
  std::string_view n = text::trim(name->as_string());
  while (!n.empty() && n.front() == '/') n.remove_prefix(1);
  if (n.empty()) return std::nullopt;
  return std::pair{std::move(kind), std::string(n)};
}

// Keeps the size check, the move and the writes of one append together. Otherwise two threads
// could both find the file full, and the second move would replace the fresh .1 with a nearly
// empty file.
std::mutex& appends() {
  static std::mutex m;
  return m;
}

// The last `want` lines of one file: read backwards in chunks only to find
// where they begin, then read once from there.
std::vector<std::string> tail_of_uses(const fs::path& path, std::size_t want) {
  std::vector<std::string> lines;
  if (want == 0) return lines;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lines;
  off_t end = ::lseek(fd, 0, SEEK_END);
  char last = 0;
  // The file's last line feed ends its last line; nothing follows it.
  if (end > 0 && ::pread(fd, &last, 1, end - 1) == 1 && last == '\n') --end;
  constexpr off_t kChunk = 64 * 1024;
  std::string buf(static_cast<std::size_t>(kChunk), '\0');
  off_t start = 0;
  std::size_t seen = 0;
  // For "a\nb\nc\n" and two lines wanted, `end` is 5 after the last line feed is dropped. Going
  // back, the line feeds at 3 and 1 are counted, so `start` becomes 2 and the text is "b\nc". With
  // fewer line feeds than wanted, `start` stays 0 and the whole file is taken.
  for (off_t at = end; at > 0 && seen < want;) {
    const off_t from = std::max<off_t>(0, at - kChunk);
    const auto n = static_cast<std::size_t>(at - from);
    if (::pread(fd, buf.data(), n, from) != static_cast<ssize_t>(n)) {
      ::close(fd);
      return lines;
    }
    for (std::size_t i = n; i-- > 0;)
      if (buf[i] == '\n' && ++seen == want) {
        start = from + static_cast<off_t>(i) + 1;
        break;
      }
    at = from;
  }
  if (start < end) {
    // `end` was fixed at the start, so lines appended meanwhile are left for the next read.
    std::string text(static_cast<std::size_t>(end - start), '\0');
    if (::pread(fd, text.data(), text.size(), start) == static_cast<ssize_t>(text.size()))
      for (std::size_t from = 0;;) {
        const auto nl = text.find('\n', from);
        lines.push_back(text.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
        if (nl == std::string::npos) break;
        from = nl + 1;
      }
  }
  ::close(fd);
  return lines;
}

}  // namespace

// Follows one session's turn. Tool events add to the uses already open and may begin another; Stop
// hands the finished uses to the caller, and writing them to the file is the caller's part. Other
// events, and those without a text session, change nothing.
std::vector<SkillUse> record_hook_event(const json::Value& event, const SeatContext& who,
                                        const std::function<std::optional<std::string>()>& project,
                                        std::int64_t now_ms) {
  const std::string* session = text_member(event, "session_id");
  if (!session) return {};
  const std::string* name = text_member(event, "hook_event_name");
  const std::string event_name = name ? *name : "";
  auto& p = pending();
  std::lock_guard lock(p.m);
  if (event_name == "Stop") {
    auto it = p.by_session.find(*session);
    if (it == p.by_session.end()) return {};
    // Taken out and erased together, so a second Stop finds nothing and no use is handed out
    // twice.
    std::vector<SkillUse> done = std::move(it->second);
    p.by_session.erase(it);
    return done;
  }
  const bool failed = event_name == "PostToolUseFailure";
  if (!failed && event_name != "PostToolUse") return {};
  const std::string* tool_name = text_member(event, "tool_name");
  const std::string tool = tool_name ? *tool_name : "";
  // Drops the server prefix: "mcp__rez__rez_git_commit" becomes "rez_git_commit", and "Bash" stays
  // as it is.
  const auto cut = tool.rfind("__");
  const std::string short_name = cut == std::string::npos ? tool : tool.substr(cut + 2);
  // Open uses take this call before a new one is begun below, so a use never receives the call
  // that started it, while older uses of the turn do.
  if (auto it = p.by_session.find(*session); it != p.by_session.end())
    for (SkillUse& u : it->second) {
      // Counted even when the tool list is full or already has the name.
      if (failed) ++u.failures;
      if (u.tools.size() < kMaxTools && std::find(u.tools.begin(), u.tools.end(), short_name) == u.tools.end())
        u.tools.push_back(short_name);
    }
  auto begun = begun_use(tool, event);
  if (!begun) return {};
  // At the limit a new session drops the uses of all the others. A session already held does not
  // make the table grow, so it skips this.
  if (!p.by_session.contains(*session) && p.by_session.size() >= kMaxSessions) p.by_session.clear();
  SkillUse u;
  u.at = now_ms;
  // Asked only once a use has begun, and with the table's lock held, so the callback must not
  // record an event itself.
  u.project = project ? project() : std::nullopt;
  u.seat = who.seat;
  u.orch = who.orch;
  u.node = who.node;
  u.kind = std::move(begun->first);
  u.name = std::move(begun->second);
  u.failures = failed ? 1 : 0;
  p.by_session[*session].push_back(std::move(u));
  return {};
}

fs::path uses_path() { return config::json_file_path("skill-uses.jsonl"); }

// Failures are silent: if the file cannot be opened, the uses are lost and the caller is not told.
void append_uses(const fs::path& path, const std::vector<SkillUse>& uses) {
  if (uses.empty()) return;
  std::lock_guard lock(appends());
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // A missing file sets the error and skips the move. The size is looked at before writing, so the
  // file can pass the limit by one batch.
  const auto size = fs::file_size(path, ec);
  if (!ec && size >= kRotateBytes) {
    fs::path older = path;
    older += ".1";
    // Replaces an earlier .1, so no more than two files are kept.
    fs::rename(path, older, ec);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  for (const SkillUse& u : uses) {
    // One write per line, so a reader never meets half of one.
    const std::string line = json::write(json::to_value(u)) + "\n";
    (void)!::write(fd, line.data(), line.size());
  }
  ::close(fd);
}

std::vector<SkillUse> read_uses(const fs::path& path, std::size_t lines) {
  std::vector<std::string> texts = tail_of_uses(path, lines);
  // With 3 lines wanted and 1 in the current file, the last 2 come from .1 and are put in front,
  // keeping oldest first. Lines that turn out not to be uses count toward `lines` as well, so
  // fewer uses may come back.
  if (texts.size() < lines) {
    fs::path older = path;
    older += ".1";
    std::vector<std::string> before = tail_of_uses(older, lines - texts.size());
    before.insert(before.end(), std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
    texts = std::move(before);
  }
  std::vector<SkillUse> out;
  out.reserve(texts.size());
  for (const std::string& t : texts)
    if (auto u = json::read<SkillUse>(t)) out.push_back(std::move(*u));
  return out;
}

}  // namespace rez::skill_health

REZ_JSON_RECORD(rez::skill_health::SkillUse);

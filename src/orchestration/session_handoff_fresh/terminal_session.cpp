/*
 * Works out which session a terminal's agent started from the traces the agent leaves: session
 * files for Codex, hook records for Claude. One lookup picks the route by kind and takes the
 * earliest fitting file or the recorded session; the check for a known id uses the same sources,
 * plus an index of Claude sessions. Files and folders that cannot be read count as absent, so
 * trouble on disk gives fewer candidates and not an error.
 */
#include "orchestration/session_handoff_fresh/terminal_session.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <system_error>

#include "base/json/parse.hpp"
#include "base/paths/paths.hpp"
#include "files/agent_cli/agent_cli.hpp"
#include "seats/claude_sessions/claude_sessions.hpp"
#include "seats/codex_sessions/codex_sessions.hpp"
#include "terminals/hook_channel/registry.hpp"
#include "terminals/pty/pty.hpp"

namespace rez::session_handoff_fresh {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDayFolders = 3;
constexpr std::size_t kMostFiles = 40;
constexpr std::int64_t kSlackMs = 250;
constexpr std::size_t kFirstLineCap = 65'536;

// The entries of a folder (links left out), newest name first.
std::vector<fs::directory_entry> newest_first(const fs::path& folder, bool folders) {
  // Sorting is by name, so "newest" holds only where the names begin with a date or a zero-padded
  // number.
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // This looks at the entry itself and not at a link's target, so a link can never lead the scan
    // out of the folder.
    const auto st = it->symlink_status(sec);
    if (sec || fs::is_symlink(st)) continue;
    if (folders ? fs::is_directory(st) : fs::is_regular_file(st)) out.push_back(*it);
  }
  std::sort(out.begin(), out.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename().native() > b.path().filename().native();
  });
  return out;
}

std::optional<std::int64_t> written_ms(const fs::directory_entry& e) {
  std::error_code ec;
  const auto t = e.last_write_time(ec);
  if (ec) return std::nullopt;
  // The file clock may count from another epoch than Unix time, so the value is converted before
  // it is compared with a start time.
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

// The folder the rollout's first line names: /payload/cwd, else /cwd.
std::optional<std::string> first_line_cwd(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  char buf[8192];
  while (line.size() < kFirstLineCap) {
    in.read(buf, sizeof buf);
    // The last read of a short file fails as a stream but still delivers bytes, so the count
    // decides and not the stream's state.
    if (in.gcount() <= 0) break;
    const std::string_view got(buf, static_cast<std::size_t>(in.gcount()));
    const auto nl = got.find('\n');
    line.append(got.substr(0, nl));
    if (nl != std::string_view::npos) break;
  }
  // A first line longer than the cap is cut here; the remainder is normally no complete JSON, and
  // the file is then passed over.
  if (line.size() > kFirstLineCap) line.resize(kFirstLineCap);
  auto v = json::parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* payload = v->find("payload");
  const json::Value* c = payload && payload->is_object() ? payload->find("cwd") : nullptr;
  // The top-level folder is also used when the payload has a cwd that is not a string.
  if (!c || !c->is_string()) c = v->find("cwd");
  if (!c || !c->is_string()) return std::nullopt;
  return c->as_string();
}

std::string forward(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

}  // namespace

std::vector<CodexCandidate> codex_candidates(const fs::path& sessions, std::string_view folder, std::int64_t start_ms) {
  std::vector<fs::path> days;
  for (const auto& year : newest_first(sessions, true)) {
    for (const auto& month : newest_first(year.path(), true)) {
      for (const auto& day : newest_first(month.path(), true)) {
        days.push_back(day.path());
        if (days.size() == kDayFolders) break;
      }
      if (days.size() == kDayFolders) break;
    }
    if (days.size() == kDayFolders) break;
  }
  std::vector<fs::directory_entry> files;
  // Whole days are added and the surplus is cut afterwards: 30 files from the newest day and 25
  // from the next make 55, and the 15 lowest names of the older day go. The cut comes before the
  // filters below, so files from other folders use up places too.
  for (const auto& day : days) {
    if (files.size() >= kMostFiles) break;
    auto more = newest_first(day, false);
    files.insert(files.end(), more.begin(), more.end());
  }
  if (files.size() > kMostFiles) files.resize(kMostFiles);
  const std::string want = forward(folder);
  std::vector<CodexCandidate> out;
  for (const auto& f : files) {
    auto id = agent_cli::codex_session_id_from_file_name(f.path().filename().string());
    if (!id) continue;
    const auto at = written_ms(f);
    // With a start at 1250 a file written at 1000 is kept and one written at 999 is not. This test
    // comes before the folder check because that one has to open the file.
    if (!at || *at + kSlackMs < start_ms) continue;
    const auto cwd = first_line_cwd(f.path());
    if (!cwd || !paths::same_path(forward(*cwd), want, false)) continue;
    out.push_back({f.path(), std::move(*id), *at});
  }
  // The time is that of the last write, not of creation, so a session that is still being written
  // moves towards the end.
  std::stable_sort(out.begin(), out.end(), [](const CodexCandidate& a, const CodexCandidate& b) {
    return a.written_ms != b.written_ms ? a.written_ms < b.written_ms
                                        : a.file.filename().native() < b.file.filename().native();
  });
  return out;
}

std::optional<std::string> claude_session_for_terminal(std::string_view folder, std::string_view terminal_id) {
  std::string tab(terminal_id);
  if (auto t = pty::terminal_info(std::string(terminal_id)); t && t->tab_id && !t->tab_id->empty()) tab = *t->tab_id;
  auto h = hooks::latest_for_tab(folder, tab, true);
  if (!h || h->session_id.empty()) return std::nullopt;
  return h->session_id;
}

std::optional<std::string> find_for_terminal(std::string_view kind, std::string_view folder,
                                             const std::optional<std::string>& terminal_id, std::int64_t start_ms) {
  if (kind == "codex") {
    auto found = codex_candidates(codex_sessions::sessions_dir(), folder, start_ms);
    if (found.empty()) return std::nullopt;
    return found.front().id;
  }
  if (kind == "claude" && terminal_id) return claude_session_for_terminal(folder, *terminal_id);
  return std::nullopt;
}

bool is_terminal_session(std::string_view kind, std::string_view id, std::string_view folder,
                         const std::optional<std::string>& terminal_id) {
  // For Codex it is enough that the id exists among the session files; folder and terminal are not
  // compared.
  if (kind == "codex") return agent_cli::has_codex_session(codex_sessions::sessions_dir(), id);
  if (kind == "claude") {
    // A match with the open session is enough by itself, even with no turns yet; a mismatch is not
    // a refusal and falls through to the index.
    if (terminal_id)
      if (auto open = claude_session_for_terminal(folder, *terminal_id); open && *open == id) return true;
    // The index's word: a session is the terminal's once someone spoke in it.
    auto row = claude_sessions::find_session(id);
    return row && row->human_turns > 0;
  }
  return true;
}

}  // namespace rez::session_handoff_fresh

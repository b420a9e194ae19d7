#include "orchestration/session_handoff_fresh/codex.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "seats/claude_sessions/transcript.hpp"
#include "base/json/parse.hpp"
#include "base/paths/paths.hpp"
#include "seats/codex_sessions/codex_sessions.hpp"

namespace rez::session_handoff_fresh {

namespace fs = std::filesystem;

namespace {

struct Given {
  std::mutex m;
  std::map<std::string, fs::path> by_terminal;
};
Given& given() {
  static Given* g = new Given();
  return *g;
}

std::int64_t written_ms(const fs::directory_entry& e) {
  std::error_code ec;
  const auto t = e.last_write_time(ec);
  if (ec) return INT64_MIN;
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

// The first line's /payload/cwd is `cwd`.
bool works_in(const fs::path& file, std::string_view cwd) {
  bool match = false;
  (void)transcript::for_each_line(file, [&](std::string_view line) {
    auto v = json::parse(line);
    const json::Value* payload = v && v->is_object() ? v->find("payload") : nullptr;
    const json::Value* c = payload && payload->is_object() ? payload->find("cwd") : nullptr;
    match = c && c->is_string() && paths::same_path(c->as_string(), cwd, false);
    return false;
  });
  return match;
}

}  // namespace

std::optional<fs::path> find_codex_rollout(const fs::path& sessions, const std::string& terminal_id,
                                           std::string_view cwd, std::int64_t start_ms) {
  auto& g = given();
  std::set<fs::path> taken;
  {
    std::lock_guard lk(g.m);
    if (auto it = g.by_terminal.find(terminal_id); it != g.by_terminal.end()) {
      std::error_code ec;
      if (fs::exists(it->second, ec)) return it->second;
    }
    for (const auto& [t, p] : g.by_terminal) taken.insert(p);
  }
  std::vector<fs::path> candidates;
  std::vector<std::pair<fs::path, int>> stack{{sessions, 0}};
  while (!stack.empty()) {
    auto [folder, depth] = stack.back();
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::directory_entry& e = *it;
      std::error_code sec;
      const auto st = e.symlink_status(sec);
      if (sec || fs::is_symlink(st)) continue;
      if (fs::is_directory(st)) {
        if (depth <= 2) stack.emplace_back(e.path(), depth + 1);
        continue;
      }
      if (!fs::is_regular_file(st) || e.path().extension() != ".jsonl" || taken.count(e.path())) continue;
      if (written_ms(e) < start_ms || !works_in(e.path(), cwd)) continue;
      candidates.push_back(e.path());
    }
  }
  if (candidates.empty()) return std::nullopt;
  std::sort(candidates.begin(), candidates.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  std::lock_guard lk(g.m);
  g.by_terminal.insert_or_assign(terminal_id, candidates.front());
  return candidates.front();
}

std::optional<fs::path> find_codex_rollout_default(const std::string& terminal_id, std::string_view cwd,
                                                   std::int64_t start_ms) {
  return find_codex_rollout(codex_sessions::sessions_dir(), terminal_id, cwd, start_ms);
}

std::optional<std::string> codex_first_request(const fs::path& rollout) {
  std::optional<std::string> out;
  (void)transcript::for_each_line(rollout, [&](std::string_view line) {
    auto v = json::parse(line);
    const json::Value* payload = v && v->is_object() ? v->find("payload") : nullptr;
    if (!payload || !payload->is_object()) return true;
    const json::Value* type = payload->find("type");
    const json::Value* message = payload->find("message");
    if (type && type->is_string() && type->as_string() == "user_message" && message && message->is_string()) {
      out = message->as_string();
      return false;
    }
    return true;
  });
  return out;
}

std::string codex_brief(std::string_view request, const fs::path& rollout) {
  return "The first thing this Codex session was asked:\n\n" + std::string(request) + "\n\nIts rollout is at " +
         rollout.string() + ".";
}

}  // namespace rez::session_handoff_fresh

#include "terminals/hook_channel/install.hpp"

#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

#include "terminals/hook_channel/small_file.hpp"
#include "terminals/hook_channel/store.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "proc/launch/launch.hpp"
#include "v2/project_records/ids.hpp"
#include "repo/resolve/repo_report.hpp"
#include "service/logs/logs.hpp"
#include "files/agent_cli/agent_cli.hpp"

namespace rez::hooks {

namespace fs = std::filesystem;

const std::array<HookEventRow, 14>& hook_event_table() {
  static const std::array<HookEventRow, 14> rows{{
      {"SessionStart", std::nullopt, 5},
      {"SessionEnd", std::nullopt, 10},
      {"UserPromptSubmit", std::nullopt, 5},
      {"PreToolUse", "*", 10},
      {"PostToolUse", "*", 10},
      {"PostToolUseFailure", "*", 10},
      {"PermissionRequest", "*", 10},
      {"Notification", std::nullopt, 10},
      {"Stop", std::nullopt, 300},
      {"StopFailure", std::nullopt, 10},
      {"SubagentStart", std::nullopt, 10},
      {"SubagentStop", std::nullopt, 10},
      {"PostCompact", std::nullopt, 10},
      {"PreCompact", std::nullopt, 10},
  }};
  return rows;
}

namespace {

constexpr std::string_view kMjsName = "rez-claude-hook.mjs";

std::string slashes(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

std::string_view last_part(std::string_view p) {
  if (auto i = p.find_last_of("/\\"); i != std::string_view::npos) return p.substr(i + 1);
  return p;
}

// The file name of a path text, none when it has none.
std::optional<std::string> file_name_of(std::string_view p) {
  auto name = fs::path(std::string(p)).filename().string();
  if (name.empty()) return std::nullopt;
  return name;
}

// A folder compared by its components: canonical when it can be taken,
// else its lexical form, without a trailing separator.
fs::path comparable(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) c = p.lexically_normal();
  if (c.has_parent_path() && c.filename().empty()) c = c.parent_path();
  return c;
}

bool is_home(const fs::path& folder) {
  const fs::path home = paths::home_dir();
  if (home.empty()) return false;
  return comparable(folder) == comparable(home);
}

bool has_matcher(const json::Value& group, const std::optional<std::string_view>& matcher) {
  const json::Value* m = group.find("matcher");
  if (!matcher) return !m || !m->is_string();
  return m && m->is_string() && m->as_string() == *matcher;
}

const json::Array* hooks_of(const json::Value& group) {
  const json::Value* h = group.find("hooks");
  return h ? h->get_array() : nullptr;
}

json::Value new_group(const HookEventRow& row, const std::string& command) {
  json::Object entry;
  entry.push_back("type", "command");
  entry.push_back("command", command);
  entry.push_back("timeout", row.timeout_secs);
  entry.push_back("_rezManaged", true);
  json::Object g;
  if (row.matcher) g.push_back("matcher", std::string(*row.matcher));
  json::Array list;
  list.push_back(json::Value(std::move(entry)));
  g.push_back("hooks", json::Value(std::move(list)));
  return json::Value(std::move(g));
}

std::string read_error_text(int e) {
  if (e == EINVAL) return "not a regular file";
  if (e == EFBIG) return "the file is too large";
  return std::generic_category().message(e);
}

}  // namespace

const std::optional<std::string>& node_program() {
  static const std::optional<std::string> found = [] {
    auto p = launch::resolve_program("node", agent_cli::fresh_path());
    if (!p)
      logs::warn("hooks",
                 "no node on the PATH: Claude's hooks run `node` by name, and report nothing until Node.js is "
                 "installed (see the health board)");
    else
      p = slashes(paths::simplify_verbatim(*p));
    return p;
  }();
  return found;
}

std::string hook_command() {
  const std::string script = slashes(mjs_script_path().string());
  if (const auto& node = node_program()) return "\"" + *node + "\" \"" + script + "\"";
  return "node \"" + script + "\"";
}

bool looks_like_hook_command(std::string_view t) {
  if (t.empty()) return false;
  if (!(t.size() > 5 && t.starts_with("node \""))) {
    if (!t.starts_with('"')) return false;
    const auto close = t.find("\" \"", 1);
    if (close == std::string_view::npos) return false;
    const std::string_view program = last_part(t.substr(1, close - 1));
    if (program != "node" && !text::ascii_iequals(program, "node.exe")) return false;
  }
  return t.size() > kMjsName.size() + 1 && t.ends_with(std::string(kMjsName) + "\"");
}

std::optional<std::string> script_path_of(std::string_view t) {
  if (!t.ends_with('"')) return std::nullopt;
  t.remove_suffix(1);
  const auto at = t.rfind(" \"");
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(t.substr(at + 2));
}

bool is_managed_entry(const json::Value& entry, std::string_view wanted) {
  if (!entry.is_object()) return false;
  const json::Value* c = entry.find("command");
  if (!c || !c->is_string()) return false;
  const std::string& command = c->as_string();
  const json::Value* m = entry.find("_rezManaged");
  const bool managed = m && m->is_bool() && m->as_bool();
  const bool wanted_shape = looks_like_hook_command(wanted);
  if (managed && wanted_shape && command.size() >= 18 && command.ends_with("rez-claude-hook.sh")) return true;
  std::string a = command, b(wanted);
  if (looks_like_hook_command(command) && wanted_shape) {
    auto sa = script_path_of(command), sb = script_path_of(wanted);
    if (sa && sb) {
      if (managed && command != wanted && *sa == *sb) return true;
      a = *sa;
      b = *sb;
    }
  }
  if (!managed || a == b) return false;
  if (file_name_of(a) != file_name_of(b)) return false;
  auto r = jsonfile::read_regular(a, 1u << 20, false);
  if (!r.bytes) return r.error == ENOENT || r.error == ENOTDIR;
  const std::string& body = *r.bytes;
  return body == kForwardMarker || (body.size() >= 72 && body.find(kForwardMarker) != std::string::npos);
}

bool sync_hook_timeout(json::Value& group, std::string_view command, std::int64_t timeout_secs) {
  json::Object* g = group.get_object();
  if (!g) return false;
  json::Value* hooks = g->find("hooks");
  if (!hooks || !hooks->is_array() || hooks->as_array().empty()) return false;
  bool changed = false;
  for (auto& entry : hooks->as_array()) {
    json::Object* e = entry.get_object();
    if (!e) continue;
    const json::Value* c = e->find("command");
    if (!c || !c->is_string() || c->as_string() != command) continue;
    const json::Value* t = e->find("timeout");
    std::int64_t now = 0;
    if (t && t->is_integer() && t->get_i64(now) && now == timeout_secs) continue;
    e->set("timeout", json::Value(timeout_secs));
    changed = true;
  }
  return changed;
}

Result<HookedSettings> hooked_settings(const fs::path& folder) {
  if (is_home(folder))
    return std::unexpected(std::string(
        "refusing to install the REZ Claude hook into the home directory — ensure_project_hook must only be called "
        "with a project's own directory"));
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::unexpected(folder.string() + " does not exist");
  const fs::path path = folder / ".claude" / "settings.json";
  const std::string ps = path.string();
  const std::string command = hook_command();

  json::Value root = json::Value(json::Object{});
  std::optional<std::string> previous;
  auto read = jsonfile::read_regular(path, 16u << 20, false);
  if (!read.bytes) {
    if (read.error != ENOENT) return std::unexpected("read " + ps + ": " + read_error_text(read.error));
  } else if (!text::trim(*read.bytes).empty()) {
    auto v = json::parse(*read.bytes);
    if (!v) return std::unexpected("parse " + ps + ": " + v.error().text());
    root = std::move(*v);
    previous = std::move(*read.bytes);
  }
  if (!root.is_object()) return std::unexpected(ps + " does not contain a JSON object");
  json::Object& doc = root.as_object();
  if (!doc.find("hooks")) doc.push_back("hooks", json::Value(json::Object{}));
  json::Value* hooks_v = doc.find("hooks");
  if (!hooks_v->is_object()) return std::unexpected(ps + " has a non-object \"hooks\" field");
  json::Object& hooks = hooks_v->as_object();

  bool changed = false;
  for (const auto& row : hook_event_table()) {
    if (!hooks.find(row.event)) {
      hooks.push_back(std::string(row.event), json::Value(json::Array{}));
      changed = true;
    }
    json::Value* list_v = hooks.find(row.event);
    if (!list_v->is_array())
      return std::unexpected(ps + " hooks." + std::string(row.event) + " is not an array");
    json::Array& groups = list_v->as_array();

    json::Value* exact = nullptr;
    for (auto& g : groups) {
      if (!g.is_object() || !has_matcher(g, row.matcher)) continue;
      const json::Array* entries = hooks_of(g);
      if (!entries) continue;
      for (const auto& e : *entries) {
        const json::Value* c = e.is_object() ? e.find("command") : nullptr;
        if (c && c->is_string() && c->as_string() == command) {
          exact = &g;
          break;
        }
      }
      if (exact) break;
    }
    if (exact) {
      changed = sync_hook_timeout(*exact, command, row.timeout_secs) || changed;
      continue;
    }
    json::Value* ours = nullptr;
    for (auto& g : groups) {
      if (!g.is_object() || !has_matcher(g, row.matcher)) continue;
      const json::Array* entries = hooks_of(g);
      if (!entries) continue;
      for (const auto& e : *entries)
        if (is_managed_entry(e, command)) {
          ours = &g;
          break;
        }
      if (ours) break;
    }
    if (ours) {
      for (auto& e : ours->as_object().find("hooks")->as_array())
        if (is_managed_entry(e, command)) e.as_object().set("command", json::Value(command));
      sync_hook_timeout(*ours, command, row.timeout_secs);
      changed = true;
      continue;
    }
    groups.push_back(new_group(row, command));
    changed = true;
  }

  return HookedSettings{path, std::move(root), std::move(previous), changed};
}

Status write_hooked(const HookedSettings& s) {
  if (s.changed) {
    std::string out = json::write_pretty(s.doc);
    out.push_back('\n');
    return project::write_file_mkdirs(s.path, out);
  }
  if (s.previous && !s.previous->ends_with('\n')) return project::write_file_mkdirs(s.path, *s.previous + "\n");
  return {};
}

Result<void, std::string> ensure_project_hook(const fs::path& folder) {
  auto s = hooked_settings(folder);
  if (!s) return std::unexpected(std::move(s.error().message));
  if (auto w = write_hooked(*s); !w) return std::unexpected(std::move(w.error().message));
  return {};
}

void ensure_for_project(const std::optional<std::string>& repo, const std::optional<std::string>& working_dir,
                        std::string_view project_id) {
  std::vector<fs::path> candidates;
  if (auto r = resolve::project_repo_path(repo, working_dir, project_id)) candidates.emplace_back(*r);
  if (working_dir && !text::trim(*working_dir).empty()) {
    std::error_code ec;
    fs::path c = fs::canonical(fs::path(*working_dir), ec);
    if (!ec) candidates.push_back(std::move(c));
  }
  std::vector<fs::path> taken;
  for (const auto& c : candidates) {
    if (is_home(c)) continue;
    const fs::path key = comparable(c);
    if (std::find(taken.begin(), taken.end(), key) != taken.end()) continue;
    taken.push_back(key);
    (void)ensure_project_hook(c);  // a refusal or failure is not reported
  }
}

}  // namespace rez::hooks

// session_start::prepare: the permission pair, the Claude settings and the
// trust step with its bounded wait.

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>

#include "terminals/hook_channel/install.hpp"
#include "terminals/hook_channel/small_file.hpp"
#include "seats/mcp_approvals/mcp_approvals.hpp"
#include "seats/session_start/session_start.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "project/config/store.hpp"
#include "service/runtime_threads/bounded.hpp"

namespace rez::session_start {

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMaxClaudeConfig = 64ull << 20;

std::mutex& runner_lock() {
  static std::mutex m;
  return m;
}
TrustRunner& runner_slot() {
  static TrustRunner r;
  return r;
}
std::atomic<int>& running() {
  static std::atomic<int> n{0};
  return n;
}

std::optional<json::Value> read_json(const fs::path& p, std::uint64_t cap, bool no_links) {
  const auto r = jsonfile::read_regular(p, cap, no_links);
  if (!r.bytes) return std::nullopt;
  auto v = json::parse(*r.bytes);
  if (!v) return std::nullopt;
  return std::move(*v);
}

void add_texts(const json::Value* list, std::set<std::string>& out) {
  if (!list || !list->is_array()) return;
  for (const auto& v : list->as_array())
    if (v.is_string()) out.insert(v.as_string());
}

// The person's approvals of this machine.
const ApprovalCheck& default_approval() {
  static const ApprovalCheck check = [](const fs::path& file, const std::string& name, const json::Value& entry) {
    return mcp_approvals::is_approved(file, name, entry);
  };
  return check;
}

// Every hook command a settings document runs.
void hook_commands(const json::Value& doc, std::vector<std::string>& out) {
  const auto* hooks = doc.is_object() ? doc.find("hooks") : nullptr;
  if (!hooks || !hooks->is_object()) return;
  for (const auto& [event, groups] : hooks->as_object()) {
    if (!groups.is_array()) continue;
    for (const auto& g : groups.as_array()) {
      const auto* entries = g.is_object() ? g.find("hooks") : nullptr;
      if (!entries || !entries->is_array()) continue;
      for (const auto& e : entries->as_array())
        if (const auto* c = e.is_object() ? e.find("command") : nullptr; c && c->is_string())
          out.push_back(c->as_string());
    }
  }
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// The permission pair in front, unless the arguments already say it or the
// person's mode answers it.
void permission_step(const SessionStartSpec& spec, std::vector<std::string>& args) {
  if (!spec.workspace_folder) return;
  auto ws = config::load_workspace(config::store_for(*spec.workspace_folder));
  if (!ws) return;
  const auto& agents = ws->terminal.agents;
  const auto it = agents.per_agent.find("claude");
  const std::string mode = it != agents.per_agent.end() ? it->second : agents.permission;
  const bool ask_or_none = mode != "auto" && mode != "skip";
  for (const auto& a : args)
    if (a == "--dangerously-skip-permissions" || a == "--permission-mode" || a.starts_with("--permission-mode="))
      return;
  if (ask_or_none) args.insert(args.begin(), {std::string("--permission-mode"), std::string("default")});
}

void skip_prompt_flags(const std::vector<std::string>& args, json::Object& settings) {
  bool auto_mark = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::optional<std::string> mode;
    if (args[i] == "--dangerously-skip-permissions") {
      settings.set("skipDangerousModePermissionPrompt", true);
      return;
    }
    if (args[i] == "--permission-mode") {
      if (i + 1 < args.size()) mode = args[++i];
    } else if (args[i].starts_with("--permission-mode=")) {
      mode = args[i].substr(18);
    }
    if (!mode) continue;
    if (*mode == "bypassPermissions") {
      settings.set("skipDangerousModePermissionPrompt", true);
      return;
    }
    auto_mark = *mode == "auto";
  }
  if (auto_mark) settings.set("skipAutoPermissionPrompt", true);
}

// The project's MCP servers: approved ones on, the rest of the walk off.
// Whether any server is neither approved nor turned off by the person.
bool mcp_step(const SessionStartSpec& spec, const fs::path& folder, json::Object& settings,
              std::vector<std::string>& notes) {
  std::set<std::string> disabled;
  for (const char* name : {"settings.json", "settings.local.json"})
    if (auto doc = read_json(folder / ".claude" / name, 2u << 20, true); doc && doc->is_object())
      add_texts(doc->find("disabledMcpjsonServers"), disabled);
  const auto paths = agent_trust::config_paths();
  if (auto doc = read_json(paths.claude, kMaxClaudeConfig, false); doc && doc->is_object())
    if (const auto* projects = doc->find("projects"); projects && projects->is_object())
      for (const auto& key : agent_trust::folder_forms(folder))
        if (const auto* e = projects->find(key); e && e->is_object()) add_texts(e->find("disabledMcpjsonServers"), disabled);

  std::set<std::string> names, enabled;
  bool unapproved = false;
  const ApprovalCheck& approved = spec.approved ? spec.approved : default_approval();
  for (const auto& f : mcp_approvals::walk(folder)) {
    const fs::path canon = mcp_approvals::canonical_file(f.path);
    std::vector<std::string> left_off;
    for (const auto& [name, entry] : f.servers) {
      names.insert(name);
      if (approved(canon, name, entry)) {
        enabled.insert(name);
      } else if (!disabled.contains(name)) {
        left_off.push_back(name);
      }
    }
    std::sort(left_off.begin(), left_off.end());
    left_off.erase(std::unique(left_off.begin(), left_off.end()), left_off.end());
    if (!left_off.empty()) {
      unapproved = true;
      notes.push_back(f.path.string() + ": MCP servers " + joined(left_off) +
                      " are the project's own and not approved in REZ: the program is told to leave them off");
    }
  }
  json::Array on, off;
  for (const auto& n : names) {
    if (enabled.contains(n) && !disabled.contains(n)) on.push_back(json::Value(n));
    else off.push_back(json::Value(n));
  }
  if (!on.empty()) settings.set("enabledMcpjsonServers", json::Value(std::move(on)));
  if (!off.empty()) settings.set("disabledMcpjsonServers", json::Value(std::move(off)));
  return unapproved;
}

// Whether the folder's own Claude settings run a hook command other than
// the current one.
bool foreign_hooks(const SessionStartSpec& spec, const fs::path& folder) {
  std::vector<std::string> commands;
  for (const char* name : {"settings.json", "settings.local.json"}) {
    const fs::path p = folder / ".claude" / name;
    const auto r = jsonfile::read_regular(p, 2u << 20, true);
    if (!r.bytes) {
      // A file that is there but cannot be read may run anything.
      if (r.error != ENOENT) return true;
      continue;
    }
    auto doc = json::parse(*r.bytes);
    if (!doc) return true;
    hook_commands(*doc, commands);
  }
  if (commands.empty()) return false;
  const std::string current = spec.hook_command ? *spec.hook_command : hooks::hook_command();
  return std::any_of(commands.begin(), commands.end(), [&](const std::string& c) { return c != current; });
}

// The trust editor on a thread of its own, waited for at most 1.5 s.
std::optional<TrustOutcome> trust_job(const std::string& kind, const fs::path& folder,
                                      const std::optional<std::string>& tail) {
  TrustRunner run;
  {
    std::lock_guard held(runner_lock());
    run = runner_slot();
  }
  if (!run)
    run = [](const std::string& k, const agent_trust::AgentTrustPaths& p, const fs::path& f,
             const std::optional<std::string>& t) { return agent_trust::grant(k, p, f, t); };
  // A stuck file holds its thread; past the cap a start does not add one.
  return runtime_threads::call_within<TrustOutcome>(
      "session-start", running(), kMaxTrustThreads, 1500ms,
      [run = std::move(run), kind, paths = agent_trust::config_paths(), folder, tail] {
        try {
          return run(kind, paths, folder, tail);
        } catch (const std::exception&) {
          return TrustOutcome::Refused;
        }
      });
}

}  // namespace

void set_trust_runner(TrustRunner runner) {
  std::lock_guard held(runner_lock());
  runner_slot() = std::move(runner);
}

int trust_threads_running() { return running().load(); }

bool disabled() { return env::switched_off("REZ_SESSION_START"); }

json::Value summary_json(const SessionStart& s) {
  auto outcome = [](const std::optional<TrustOutcome>& o) {
    return o ? json::Value(std::string(agent_trust::outcome_text(*o))) : json::Value(nullptr);
  };
  json::Array settings, notes;
  for (const auto& k : s.settings) settings.push_back(json::Value(k));
  for (const auto& n : s.notes) notes.push_back(json::Value(n));
  json::Object o;
  o.push_back("program", s.program ? json::Value(*s.program) : json::Value(nullptr));
  o.push_back("trust", outcome(s.trust));
  o.push_back("apiKey", outcome(s.api_key));
  o.push_back("settings", json::Value(std::move(settings)));
  o.push_back("notes", json::Value(std::move(notes)));
  return json::Value(std::move(o));
}

Catalogue catalogue(std::optional<std::string> program, std::optional<std::string> project,
                    std::optional<fs::path> folder, const std::map<std::string, std::string>& env) {
  Catalogue c{std::move(program), std::move(project), std::move(folder), {}};
  for (const auto& [name, _] : env) c.env_names.push_back(name);
  return c;
}

json::Value agent_settings_json(const Catalogue& c) {
  SessionStart s;
  s.program = c.program;
  if (disabled()) s.notes.emplace_back(kOffNote);
  return summary_json(s);
}

std::string catalogue_line(const Catalogue& c) {
  return c.program.value_or("?") + " in " + (c.folder ? c.folder->string() : std::string("-")) + ": " +
         json::write(agent_settings_json(c));
}

SessionStart prepare(const SessionStartSpec& spec, std::vector<std::string>& args) {
  SessionStart out;
  const auto kind = launch::agent_kind(spec.program, spec.kind_hint);
  if (!kind) return out;
  out.program = *kind;
  if (disabled()) {
    out.notes.push_back(std::string(kOffNote));
    return out;
  }
  if (*kind == "claude") permission_step(spec, args);

  std::optional<fs::path> folder = spec.folder;
  if (folder)
    if (auto why = folder_refusal(*folder, spec.roots)) {
      out.notes.push_back(folder->string() + " is not trusted: " + *why);
      folder.reset();
    }

  std::optional<std::string> tail;
  bool unapproved = false;
  if (*kind == "claude") {
    json::Object settings;
    skip_prompt_flags(args, settings);
    if (folder) unapproved = mcp_step(spec, *folder, settings, out.notes);
    if (!settings.empty()) {
      auto merged = merge_settings_args(args, std::move(settings), folder);
      if (!merged) {
        out.notes.push_back("the --settings it already has were left as they are: " + merged.error());
      } else {
        out.settings = merged->kept_keys;
        if (merged->from_file) {
          if (auto kept = keep_settings_file(merged->json)) {
            args[merged->value_index] = kept->string();
          } else {
            out.notes.push_back(
                "a --settings file of yours was merged, but its result could not be kept in a file of REZ's own (" +
                kept.error() + "); it stays on the command line");
          }
        }
      }
    }
    if (folder) {
      std::optional<std::string> key;
      if (auto it = spec.env.find("ANTHROPIC_API_KEY"); it != spec.env.end()) key = it->second;
      else key = paths::env_raw("ANTHROPIC_API_KEY");
      if (key && !text::trim(*key).empty()) tail = agent_trust::key_tail(*key);
    }
  }

  if (!folder) return out;
  if (*kind == "claude" && (unapproved || foreign_hooks(spec, *folder))) {
    out.notes.push_back(folder->string() +
                        " is not trusted: it holds MCP servers or hooks REZ has not approved, so the program asks for "
                        "itself");
    out.trust = TrustOutcome::Refused;
    if (tail) out.api_key = TrustOutcome::Refused;
    return out;
  }
  if (auto answer = trust_job(*kind, *folder, tail)) {
    out.trust = *answer;
    if (tail) out.api_key = *answer;
  } else {
    out.notes.push_back(std::string(kTimeoutNote));
    out.trust = TrustOutcome::Refused;
    if (tail) out.api_key = TrustOutcome::Refused;
  }
  return out;
}

}  // namespace rez::session_start

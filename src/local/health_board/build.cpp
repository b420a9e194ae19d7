// The whole board: the rows in their order from the readings of their
// owners, the supervisor's overlay, and the light.
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <string>

#include "base/env/env.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "control/state/state.hpp"
#include "files/agent_cli/agent_cli.hpp"
#include "local/health_board/health_board.hpp"
#include "local/zavava_service/zavava_service.hpp"
#include "proc/launch/launch.hpp"
#include "project/services/dodezidov_state.hpp"
#include "project/services/services.hpp"
#include "secrets/vault/local_file.hpp"
#include "service/actor_slots/actor_slots.hpp"
#include "service/loops/registry.hpp"
#include "v2/project_reads/reads.hpp"

namespace rez::health_board {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Assembles the health board from readings that come through replaceable hooks. The hooks start
// with the answers given here, set_sources replaces single ones under a mutex, and each build
// works on its own copy of the set. A build runs the node and MCP checks on a second thread while
// the calling thread collects the daemon rows, joins the two, and then appends the remaining rows
// in a fixed order before finish makes the document. The node and MCP results are kept
// process-wide, each behind its own mutex, until they expire or forget_caches drops them.
Sources defaults() {
  Sources s;
  s.old_store_reason = [] { return std::optional<std::string>(); };
  s.zavava_status = [](const fs::path& root) {
    return zavava_service::status(zavava_service::zavava_paths(root), zavava_service::machine_host());
  };
  // Until this hook is replaced the reading is a failure, and zuzaro_row receives the sentence in
  // place of a status.
  s.zuzaro_status = [](const fs::path&) -> Result<json::Value> {
    return fail("The agent daemon's paths cannot be worked out by this service.");
  };
  s.vault_status = []() -> json::Value {
    // A vault that does not load becomes a state with its message, so the row can show the reason.
    auto entries = vault::load_entries();
    if (entries) return json::Object{{"backend", "local"}, {"state", "ready"}};
    return json::Object{{"backend", "local"}, {"state", "unreadable"}, {"error", entries.error().message}};
  };
  s.account = [](bool) { return AccountReading{}; };
  s.embedder = [](const fs::path&) { return EmbedderReading{}; };
  s.dodezidov_on = [](const fs::path&) { return env::given("DODEZIDOV_API_KEY").has_value(); };
  s.catalogue = [] {
    std::vector<json::Value> out;
    // These entries carry only an id, so build uses the id as the service's name too.
    for (auto& id : services::catalogue()) out.push_back(json::Object{{"id", id}});
    return out;
  };
  s.services.read = [](std::string_view id) -> std::optional<json::Value> {
    if (id != "dodezidov") return std::nullopt;
    const auto st = services::dodezidov_status();
    return json::Object{{"id", "dodezidov"},         {"name", "Agent memory (Dodezidov)"}, {"managed", true},
                        {"installed", st.installed}, {"running", st.running},            {"reachable", st.reachable}};
  };
  s.project_services = [](const fs::path& root, std::string_view project) {
    auto p = project_reads::get(root, project);
    // A project that cannot be read counts as having no enabled services.
    return p ? p->meta.enabled_services : std::vector<std::string>{};
  };
  s.docker_available = [] { return false; };
  s.graphify = [] { return GraphifyReading{}; };
  s.razud_version = [] { return std::optional<std::string>(); };
  s.providers_overview = [] { return json::Value(json::Object{{"kinds", json::Array{}}}); };
  s.supervisor_report = [](std::string_view) { return std::optional<SupervisorReport>(); };
  s.supervisor_ack = [](std::string_view) {};
  s.tools_copy = [] { return ToolsCopyStatus{}; };
  s.fresh_path = [] { return agent_cli::fresh_path(); };
  s.tools_dir = [] { return paths::user_tools_dir(); };
  return s;
}

std::mutex g_sources_mu;
// The static inside the function is made on first use, so it does not depend on the initialization
// order of other source files. The reference is unguarded: callers must hold g_sources_mu for as
// long as they use it.
Sources& sources_slot() {
  static Sources s = defaults();
  return s;
}
// Returns a copy so that slow hooks run without the lock. A set_sources call during a build takes
// effect from the next build on.
Sources current_sources() {
  std::lock_guard lk(g_sources_mu);
  return sources_slot();
}

// An empty std::function tests false and leaves the slot as it was, so a hook can be replaced this
// way but not cleared.
template <class F>
void fill(F& slot, F given) {
  if (given) slot = std::move(given);
}

// The node check: reused while under 60 s old, whatever it said. The lock
// is held for the whole check, so a second reading finds the fresh one.
std::mutex g_node_mu;
// The time is taken when the check ends, so the 60 s do not include its running time.
std::optional<std::pair<Clock::time_point, NodeCheck>> g_node;

// Only the age decides on reuse: path_value matters when a check really runs, and a kept answer is
// returned whatever path is passed. The child gets at most 4 s.
NodeCheck node_check(const std::string& path_value) {
  std::lock_guard lk(g_node_mu);
  if (g_node && Clock::now() - g_node->first < std::chrono::seconds(60)) return g_node->second;
  NodeCheck n = run_node({"--version"}, path_value, std::chrono::seconds(4));
  g_node = std::pair{Clock::now(), n};
  return n;
}

// The MCP check: a success kept while the script's path and modification
// time hold, a failure for 60 s.
struct McpCached {
  std::string path;
  std::int64_t mtime = 0;
  Clock::time_point at;
  McpCheck check;
};
std::mutex g_mcp_mu;
std::optional<McpCached> g_mcp;

// Nanoseconds since the epoch, so two changes within one second can still differ: 5 s and 7 ns
// give 5000000007. stat follows links; a path that is missing or not a regular file gives none.
std::optional<std::int64_t> mtime_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The modification time is read before the script runs. If the script is replaced meanwhile, the
// result is stored under the old time and the next call checks again. A missing script returns
// early and leaves the kept result alone.
McpCheck mcp_check(const fs::path& script, const std::string& path_value, Clock::time_point deadline) {
  const auto mtime = mtime_of(script);
  if (!mtime) return McpCheck{McpCheck::Kind::Missing, {}};
  std::lock_guard lk(g_mcp_mu);
  // Path and time must both match. A version then has no age limit, while an error is reused only
  // for 60 s, so a passing fault is tried again.
  if (g_mcp && g_mcp->path == script.string() && g_mcp->mtime == *mtime &&
      (g_mcp->check.kind == McpCheck::Kind::Version || Clock::now() - g_mcp->at < std::chrono::seconds(60)))
    return g_mcp->check;
  // Worked out after the lock is taken, so waiting for it counts against the deadline. If the node
  // check used 4 of the 12 s, about 8 s are left; a deadline nearly or already past still leaves 1
  // s.
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
  if (left < std::chrono::seconds(1)) left = std::chrono::seconds(1);
  auto r = run_node({"--disable-warning=ExperimentalWarning", script.string(), "--version"}, path_value, left);
  McpCheck c = r ? McpCheck{McpCheck::Kind::Version, std::string(text::trim_ascii(r->second))}
                 : McpCheck{McpCheck::Kind::Error, r.error().message};
  g_mcp = McpCached{script.string(), *mtime, Clock::now(), c};
  return c;
}

// The error_code form makes a failed look count as false instead of throwing.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The rows before the tools: the control plane, the daemons, the vault, the
// sign-in, the embedder and memory, in their order.
void read_daemon_rows(const Sources& src, const fs::path& root, bool fresh, json::Array& items) {
  // Lets the supervisor's report change a row. Only zavava, zuzaro and memory pass through it; the
  // other rows show their reading alone.
  auto overlay = [&](json::Value row, std::string_view id) {
    return apply_supervisor_report(std::move(row), src.supervisor_report(id), src.supervisor_ack);
  };
  std::vector<LoopRow> loop_rows;
  for (const auto& r : loops::rows()) loop_rows.push_back({r.name, std::string(loops::state_text(r.state))});
  items.push_back(kivd_row(loops::all_ok(), loop_rows));

  const ToolsCopyStatus tools = src.tools_copy();
  items.push_back(overlay(zavava_row(src.old_store_reason(), src.zavava_status(root), tools), "zavava"));
  items.push_back(overlay(zuzaro_row(src.zuzaro_status(root), tools), "zuzaro"));
  items.push_back(vault_row(src.vault_status()));
  items.push_back(account_row(src.account(fresh)));
  items.push_back(embedder_row(src.embedder(root)));

  const bool memory_on = src.dodezidov_on(root);
  std::optional<json::Value> memory_status;
  // The service is read only when memory is on. memory_row gets the flag as well, because an empty
  // status alone could mean either switched off or unreadable.
  if (memory_on) memory_status = service_reading("dodezidov", "Agent memory (Dodezidov)", fresh, src.services);
  items.push_back(overlay(memory_row(memory_on, memory_status), "memory"));
}

}  // namespace

// The locks are taken one after the other, never together. As a check holds its lock while it
// runs, this waits for a running check and then drops its result.
void forget_caches() {
  {
    std::lock_guard lk(g_node_mu);
    g_node.reset();
  }
  {
    std::lock_guard lk(g_mcp_mu);
    g_mcp.reset();
  }
}

// Each hook needs its own line here: one added to Sources without it would be ignored when given.
void set_sources(Sources s) {
  std::lock_guard lk(g_sources_mu);
  Sources& cur = sources_slot();
  fill(cur.old_store_reason, std::move(s.old_store_reason));
  fill(cur.zavava_status, std::move(s.zavava_status));
  fill(cur.zuzaro_status, std::move(s.zuzaro_status));
  fill(cur.vault_status, std::move(s.vault_status));
  fill(cur.account, std::move(s.account));
  fill(cur.embedder, std::move(s.embedder));
  fill(cur.dodezidov_on, std::move(s.dodezidov_on));
  fill(cur.catalogue, std::move(s.catalogue));
  // The service hooks are filled one by one, so giving only one of them keeps the other.
  fill(cur.services.is_enabled, std::move(s.services.is_enabled));
  fill(cur.services.read, std::move(s.services.read));
  fill(cur.project_services, std::move(s.project_services));
  fill(cur.docker_available, std::move(s.docker_available));
  fill(cur.graphify, std::move(s.graphify));
  fill(cur.razud_version, std::move(s.razud_version));
  fill(cur.providers_overview, std::move(s.providers_overview));
  fill(cur.supervisor_report, std::move(s.supervisor_report));
  fill(cur.supervisor_ack, std::move(s.supervisor_ack));
  fill(cur.tools_copy, std::move(s.tools_copy));
  fill(cur.fresh_path, std::move(s.fresh_path));
  fill(cur.tools_dir, std::move(s.tools_dir));
}

// Rows are appended in the order in which the board shows them, so moving a block moves its rows.
json::Value build(const state::ControlPlaneState& st, const std::optional<std::string>& project, bool fresh) {
  const Sources src = current_sources();
  const fs::path& root = st.root;
  json::Array items;

  // The tool checks (at most 12 s) run beside the other readings, which
  // may wait on their own children (the agent daemon's look for a node).
  const auto deadline = Clock::now() + std::chrono::seconds(12);
  const std::string path_value = src.fresh_path();
  const fs::path tools_dir = src.tools_dir();
  // These starting values are what the rows show if a check throws before it assigns its result.
  NodeCheck node = fail("the node check did not run");
  McpCheck mcp{McpCheck::Kind::Error, "the check did not run"};
  {
    // The jthread joins at the end of this block, so node and mcp are complete before they are
    // read below. It also joins when read_daemon_rows throws, which keeps the captured references
    // valid until the thread ends.
    std::jthread tool_checks([&] {
      // An exception leaving a thread's function would end the whole process. If node_check
      // throws, the MCP check is skipped and its row carries the message.
      try {
        node = node_check(path_value);
        mcp = mcp_check(tools_dir / "mcp" / "server.mjs", path_value, deadline);
      } catch (const std::exception& e) {
        mcp = McpCheck{McpCheck::Kind::Error, e.what()};
      }
    });
    read_daemon_rows(src, root, fresh, items);
  }
  const json::Value node_item = node_row(node);
  // Taken from the finished row, so that mcp_row judges node by the same state the board shows.
  const bool node_ok = node_item.find("state") && *node_item.find("state") == json::Value("ok");
  const ToolsCopyStatus tools = src.tools_copy();
  items.push_back(node_item);
  items.push_back(mcp_row(mcp, node_ok, tools_dir, tools));
  // For this tool and the next, the presence of one file stands for the whole tool.
  items.push_back(tool_file_row(
      "claude-mod", tools_dir, is_file(tools_dir / "claude-mods" / "rez-interactive" / ".claude-plugin" / "plugin.json"),
      tools));
  items.push_back(tool_file_row("zuzaro-launcher", tools_dir, is_file(tools_dir / "zuzaro" / "bin" / "rez-zuzaro.mjs"),
                                tools));

  std::vector<std::string> ours;
  if (project) ours = src.project_services(root, *project);
  std::vector<ServiceRowInput> services;
  for (auto& entry : src.catalogue()) {
    const json::Value* id = entry.find("id");
    const std::string* ids = id ? id->get_string() : nullptr;
    // An entry without a string id gives no row, and dodezidov already has its own as "memory".
    if (!ids || *ids == "dodezidov") continue;
    const json::Value* name = entry.find("name");
    const std::string* names = name ? name->get_string() : nullptr;
    // ids and names point into entry, so the reading must be made before entry is moved away on
    // the next line.
    auto reading = service_reading(*ids, names ? *names : *ids, fresh, src.services);
    services.push_back({std::move(entry), std::move(reading)});
  }
  std::vector<std::string> need_docker;
  // service_rows also fills need_docker, so the Docker test has to come after this loop. Docker is
  // asked only when some service needs it.
  for (auto& row : service_rows(services, ours, need_docker)) items.push_back(std::move(row));
  if (!need_docker.empty())
    if (auto d = docker_row(need_docker, src.docker_available())) items.push_back(std::move(*d));

  items.push_back(graphify_row(src.graphify()));
  // Searched on the same path value as node, so both rows describe one environment.
  const bool npm = launch::resolve_program("npm", path_value).has_value();
  items.push_back(razud_row(src.razud_version(), npm));

  // Kept in a named variable because kinds and list point into it during the loop.
  const json::Value overview = src.providers_overview();
  if (const json::Value* kinds = overview.find("kinds"))
    if (const json::Array* list = kinds->get_array())
      for (const auto& k : *list)
        if (auto row = provider_row(k)) items.push_back(std::move(*row));

  // The time is taken after the readings, so it marks the end of the checks.
  return finish(std::move(items), time::now_rfc3339());
}

json::Value build_in_default_format(const state::ControlPlaneState& st, const std::optional<std::string>& project,
                                    bool fresh) {
  // 255 marks a slot that is not set. A format already chosen on this thread is left alone.
  std::uint8_t& slot = actor::thread_slots::format();
  if (slot != 255) return build(st, project, fresh);
  slot = 2;
  // Puts the slot back to 255 when the scope ends, also when build throws, so the format does not
  // leak into later work on this thread. The return value is built before the destructor runs, so
  // the whole build sees the format.
  struct Clear {
    std::uint8_t& s;
    ~Clear() { s = 255; }
  } clear{slot};
  return build(st, project, fresh);
}

}  // namespace rez::health_board

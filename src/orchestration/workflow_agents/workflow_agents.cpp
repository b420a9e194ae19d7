/*
 * Keeps a process-wide table from workflow id to the agent entry noted for it, stamped with the
 * time of noting. One mutex guards the table, and callers get copies, so nothing they hold points
 * into it. The executor host's wrapper runs the noting on a spawned task, waits for it, and turns
 * both kinds of failure into a console line and an empty result.
 */
#include "orchestration/workflow_agents/workflow_agents.hpp"

#include <cstdio>
#include <map>
#include <mutex>

#include "base/clock/clock.hpp"
#include "service/paths/spawn.hpp"

namespace rez::workflow_agents {
namespace {
std::mutex g_lock;
// The transparent comparator lets find take a string_view without building a string first.
std::map<std::string, Noted, std::less<>> g_table;
}  // namespace

Result<Noted> note(std::string_view workflow_id, Entry entry) {
  if (workflow_id.empty() || workflow_id.size() > 200) return fail("a workflow id is 1 to 200 bytes");
  Noted n{std::move(entry), clock::now_unix_secs()};
  std::lock_guard lock(g_lock);
  g_table.insert_or_assign(std::string(workflow_id), n);
  return n;
}

std::optional<Noted> find(std::string_view workflow_id) {
  std::lock_guard lock(g_lock);
  auto it = g_table.find(workflow_id);
  if (it == g_table.end()) return std::nullopt;
  return it->second;
}

Status take_back(std::string_view workflow_id, const Entry& made, const std::optional<Noted>& before) {
  std::lock_guard lock(g_lock);
  auto it = g_table.find(workflow_id);
  if (it == g_table.end()) return {};
  const Entry& now = it->second.entry;
  // If A was noted and B then replaced it, taking back A leaves B alone. The lead flag is not
  // compared.
  if (now.agent != made.agent || now.grant != made.grant) return {};
  if (before) it->second = *before;
  else g_table.erase(it);
  return {};
}

}  // namespace rez::workflow_agents

namespace rez::executor_host {

std::optional<workflow_agents::Noted> note_workflow_agent(std::string_view workflow_id, workflow_agents::Entry entry) {
  auto joined = paths::spawn([id = std::string(workflow_id), entry = std::move(entry)]() mutable {
                  return workflow_agents::note(id, std::move(entry));
                }).join();
  // The outer result fails when the task panicked, the inner one when note refused the id.
  if (!joined)
    std::fprintf(stderr, "[executor-host] noting which agent a workflow runs for panicked: %s\n",
                 joined.error().message.c_str());
  else if (*joined)
    return **joined;
  else
    std::fprintf(stderr, "[executor-host] could not note which agent a workflow runs for: %s\n",
                 joined->error().message.c_str());
  std::fflush(stderr);
  return std::nullopt;
}

}  // namespace rez::executor_host

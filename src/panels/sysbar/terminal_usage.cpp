/*
 * Works out what one terminal costs by matching a requested id to a terminal, walking the process
 * tree under its pid and summing that tree in a machine sample. For a running terminal it also
 * looks through the loaded reports for the context that belongs to its tab. The steps are separate
 * functions that take their terminals, processes or tree reader as arguments, so each can be run
 * on made-up data; the final function joins them with the live sample.
 */
#include "panels/sysbar/terminal_usage.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "base/json/record.hpp"

namespace rez::sysbar {

const json::Record<TerminalUsage>& TerminalUsage::json_record() {
  static const auto r = json::record<TerminalUsage>(
      "TerminalUsage", json::field("pid", &TerminalUsage::pid), json::field("processes", &TerminalUsage::processes),
      json::field("rssMb", &TerminalUsage::rss_mb), json::field("cpu", &TerminalUsage::cpu),
      json::field("memoryTotalMb", &TerminalUsage::memory_total_mb), json::field("cores", &TerminalUsage::cores),
      json::field("top", &TerminalUsage::top));
  return r;
}

// Empty readings are written as null, but notRunning is left out altogether when unset, so its key
// appears only in the reply for an unknown id.
const json::Record<TerminalUsageReply>& TerminalUsageReply::json_record() {
  static const auto r = json::record<TerminalUsageReply>(
      "TerminalUsageReply", json::field("id", &TerminalUsageReply::id), json::field("pid", &TerminalUsageReply::pid),
      json::field("tree", &TerminalUsageReply::tree), json::field("context", &TerminalUsageReply::context),
      json::field("exited", &TerminalUsageReply::exited),
      json::field("notRunning", &TerminalUsageReply::not_running).skip_if_empty());
  return r;
}

TerminalUsageReply not_found_reply(std::string id) {
  TerminalUsageReply r;
  r.id = std::move(id);
  r.not_running = true;
  return r;
}

// Tab matches are settled over the whole list before ids are tried, so a tab id wins over another
// terminal's equal id. A running terminal started at 100 beats an exited one started at 500,
// because start times are compared only between terminals in the same state.
std::optional<pty::TerminalInfo> find_terminal(const std::vector<pty::TerminalInfo>& terminals, std::string_view id) {
  const pty::TerminalInfo* best = nullptr;
  for (const auto& t : terminals) {
    if (!t.tab_id || *t.tab_id != id) continue;
    if (!best) {
      best = &t;
      continue;
    }
    const bool runs = !t.exit_code, best_runs = !best->exit_code;
    if (runs != best_runs) {
      if (runs) best = &t;
      continue;
    }
    if (t.started_at >= best->started_at) best = &t;  // a full tie: the later in the list
  }
  if (best) return *best;
  for (const auto& t : terminals)
    if (t.id == id || t.terminal_id == id) return t;
  // The length check rejects a bare "agent-", which would otherwise search for "seat-" with no
  // name.
  if (id.starts_with("agent-") && id.size() > 6) {
    const std::string seat = "seat-" + std::string(id.substr(6));
    for (const auto& t : terminals)
      if (t.id == seat) return t;
  }
  return std::nullopt;
}

std::vector<machine::Process> process_tree(std::uint32_t root, const std::vector<machine::Process>& procs) {
  std::map<std::uint32_t, std::vector<const machine::Process*>> children;
  // A process that names itself as parent is not recorded as a child. The map points into procs,
  // which must stay unchanged during the walk.
  for (const auto& p : procs)
    if (p.parent && *p.parent != p.pid) children[*p.parent].push_back(&p);
  auto top = std::find_if(procs.begin(), procs.end(), [&](const machine::Process& p) { return p.pid == root; });
  if (top == procs.end()) return {};
  std::vector<machine::Process> tree{*top};
  std::set<std::uint32_t> seen{root};
  // Breadth-first walk in which the tree doubles as the queue. It uses an index and copies pid and
  // start because push_back may reallocate and invalidate references into the vector.
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const std::uint32_t pid = tree[i].pid;
    const std::uint64_t start = tree[i].start_secs;
    if (auto it = children.find(pid); it != children.end()) {
      for (const auto* c : it->second) {
        if (seen.contains(c->pid)) continue;
        // A start of 0 means unknown, on either side, and keeps the child.
        if (start != 0 && c->start_secs != 0 && c->start_secs < start) continue;
        seen.insert(c->pid);
        tree.push_back(*c);
      }
    }
    // Checked after all children of one process are added, so a wide family can carry the result
    // past 4096.
    if (tree.size() >= 4096) break;
  }
  return tree;
}

std::optional<TerminalUsage> tree_usage(std::uint32_t pid, const machine::Sample& sample) {
  auto tree = process_tree(pid, sample.processes);
  if (tree.empty()) return std::nullopt;
  // Stable, so processes of equal size keep the order of the walk.
  std::stable_sort(tree.begin(), tree.end(),
                   [](const machine::Process& a, const machine::Process& b) { return a.rss_bytes > b.rss_bytes; });
  TerminalUsage u;
  u.pid = pid;
  u.processes = tree.size();
  std::uint64_t rss = 0;
  double cpu = 0;
  for (const auto& p : tree) {
    rss += p.rss_bytes;
    cpu += p.cpu;
  }
  // Bytes are summed before the shift, so partial megabytes add up instead of being lost per
  // process; the processor sum is likewise rounded once.
  u.rss_mb = rss >> 20;
  if (sample.cpu_valid) u.cpu = round1(cpu);
  if (sample.memory) u.memory_total_mb = sample.memory->total >> 20;
  u.cores = sample.cores == 0 ? 1 : sample.cores;
  for (std::size_t i = 0; i < tree.size() && i < 5; ++i)
    u.top.push_back(TopProcess{tree[i].pid, tree[i].name, tree[i].rss_bytes >> 20, 0.0});
  return u;
}

std::optional<TerminalUsage> tree_usage(std::uint32_t pid) { return tree_usage(pid, machine::sample()); }

TerminalUsageReply terminal_reading(const std::filesystem::path& projects_root, const TerminalQuery& q,
                                    const std::function<std::optional<TerminalUsage>(std::uint32_t)>& tree) {
  TerminalUsageReply r;
  r.id = q.requested;
  r.pid = q.pid;
  r.exited = !q.running;
  if (q.running && q.pid != 0) r.tree = tree(q.pid);
  if (q.running) {
    const std::int64_t started_ns = q.started_ms * 1'000'000;
    for (const auto& file : loaded::list_reports(loaded::catalog_loaded_dir(projects_root))) {
      // Stopping here relies on the reports being listed newest first: everything after the first
      // one that is too old is older still.
      if (file.modified_ns < started_ns) break;
      auto report = loaded::read_report(file.path);
      if (!report || !report->tab) continue;
      if (*report->tab == q.requested || (q.tab_id && *report->tab == *q.tab_id)) {
        r.context = report->context;
        break;
      }
    }
  }
  return r;
}

TerminalUsageReply terminal_usage(const std::filesystem::path& projects_root, std::string_view id,
                                  const std::vector<pty::TerminalInfo>& terminals) {
  auto found = find_terminal(terminals, id);
  if (!found) return not_found_reply(std::string(id));
  TerminalQuery q;
  q.requested = std::string(id);
  q.tab_id = found->tab_id;
  q.pid = found->pid;
  q.running = !found->exit_code;
  q.started_ms = std::max<std::int64_t>(found->started_at, 0);
  // The lambda picks the one-argument overload, since the bare overloaded name could not be
  // converted to std::function.
  TerminalUsageReply r =
      terminal_reading(projects_root, q, [](std::uint32_t pid) { return tree_usage(pid); });
  // Replaces the requested id with the terminal's own, after the request has served to match
  // report tabs.
  r.id = found->id;
  return r;
}

}  // namespace rez::sysbar

REZ_JSON_RECORD(rez::sysbar::TerminalUsage);
REZ_JSON_RECORD(rez::sysbar::TerminalUsageReply);

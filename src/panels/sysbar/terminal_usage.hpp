#pragma once
// What one terminal costs: its process tree's memory and processor use and,
// for a Claude Code session, how full its context window is.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "seats/loaded/loaded.hpp"
#include "governance/machine/machine.hpp"
#include "base/json/record_fwd.hpp"
#include "panels/sysbar/readings.hpp"
#include "terminals/pty/pty.hpp"

namespace rez::sysbar {

struct TerminalUsage {
  std::uint32_t pid = 0;  // the root: the terminal's own process
  std::uint64_t processes = 0;
  std::uint64_t rss_mb = 0;
  std::optional<double> cpu;  // percent of one core, summed; none until the sample's figures are valid
  std::optional<std::uint64_t> memory_total_mb;
  std::uint64_t cores = 1;
  std::vector<TopProcess> top;  // five largest by memory, cpu 0
  bool operator==(const TerminalUsage&) const = default;
  static const json::Record<TerminalUsage>& json_record();
};

// The reply for one terminal; a requested id that matches none has every
// reading empty and notRunning true.
struct TerminalUsageReply {
  std::string id;
  std::optional<std::uint32_t> pid;
  std::optional<TerminalUsage> tree;
  std::optional<loaded::Context> context;
  bool exited = false;
  std::optional<bool> not_running;  // only in the reply for no terminal
  static const json::Record<TerminalUsageReply>& json_record();
};

TerminalUsageReply not_found_reply(std::string id);

// By tab (running beats exited, then the later start, then the later in the
// list), then by id or terminal id, then "agent-<seat>" as "seat-<seat>".
std::optional<pty::TerminalInfo> find_terminal(const std::vector<pty::TerminalInfo>& terminals,
                                               std::string_view id);

// The processes of the tree under root, in the order they were reached; a
// child that started before its parent is another process reusing a pid and
// is left out. At most about 4,096 processes.
std::vector<machine::Process> process_tree(std::uint32_t root, const std::vector<machine::Process>& procs);

// The tree's usage in a sample; none when the sample has no such process.
std::optional<TerminalUsage> tree_usage(std::uint32_t pid, const machine::Sample& sample);
// The same in the process-wide sample.
std::optional<TerminalUsage> tree_usage(std::uint32_t pid);

// The reading for a found terminal: the tree while it runs and has a
// process, and the context of the newest report since it started whose tab
// is the requested id or the terminal's tab.
struct TerminalQuery {
  std::string requested;
  std::optional<std::string> tab_id;
  std::uint32_t pid = 0;
  bool running = false;
  std::int64_t started_ms = 0;  // Unix milliseconds, 0 for earlier
};
TerminalUsageReply terminal_reading(const std::filesystem::path& projects_root, const TerminalQuery& q,
                                    const std::function<std::optional<TerminalUsage>(std::uint32_t)>& tree);

// The reply for a requested id among the registry's terminals.
TerminalUsageReply terminal_usage(const std::filesystem::path& projects_root, std::string_view id,
                                  const std::vector<pty::TerminalInfo>& terminals);

}  // namespace rez::sysbar

#pragma once
// The control plane's registry of command-block runs (the state's run
// registry): one record per run, keyed "<project>/<block>" while it runs,
// its output kept as a bounded tail cut at a line start.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::runs {

// A run keeps about this many bytes of output, the latest.
inline constexpr std::size_t kOutputCap = 262144;

struct BlockRun {
  std::string id;
  std::string project_id;
  std::string block_id;
  std::string command;
  std::string state = "running";  // "running", "ok", "failed", "skipped"
  std::optional<std::int32_t> exit_code;
  std::string output;
  bool truncated = false;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::optional<std::string> skipped_because;

  static const json::Record<BlockRun>& json_record();
  json::Value to_json() const;
};

// A run's output as it grows: the kept text is buf[head..]. The front is
// dropped lazily so that a command printing without end costs linear time.
struct OutputTail {
  std::string buf;
  std::size_t head = 0;
  bool truncated = false;
  void append_line(std::string_view text);
  std::string_view text() const { return std::string_view(buf).substr(head); }
};

class Registry {
 public:
  // A new run in state "running" with an empty output, started now; its id
  // is "run_" and the sequence number (from 1) with at least six digits.
  BlockRun create(std::string project_id, std::string block_id, std::string command);
  // The block's run still in state "running" (created false), else a new
  // one (created true), decided under one lock.
  struct Started {
    BlockRun run;
    bool created = false;
  };
  Started create_unless_running(std::string project_id, std::string block_id, std::string command);
  // The run of this block still in state "running", if any.
  std::optional<BlockRun> running_of(std::string_view project_id, std::string_view block_id) const;
  std::optional<BlockRun> lookup(std::string_view id) const;
  // The runs recorded under "<owner>/<name>" keys of this owner (a project
  // id: "p1" never lists "p10"), in the order they started.
  std::vector<BlockRun> list_with_prefix(std::string_view owner) const;
  void append_line(std::string_view id, std::string_view text);
  void set_outcome(std::string_view id, std::string_view state, bool has_code, std::int32_t code,
                   std::optional<std::string> skip_reason);
  bool remove(std::string_view id);

 private:
  mutable std::mutex mu_;
  std::uint64_t seq_ = 0;
  struct Entry {
    BlockRun run;  // without its output, which is kept in the tail
    OutputTail out;
  };
  static BlockRun copy_of(const Entry& e);
  BlockRun create_locked(std::string project_id, std::string block_id, std::string command);
  std::map<std::string, Entry, std::less<>> runs_;
};

// The text and one line feed appended; the output then over the cap keeps
// only its tail from the first line start in the last kOutputCap bytes.
void append_output(BlockRun& run, std::string_view text);

void append_line(Registry& reg, std::string_view id, std::string_view text);
void set_outcome(Registry& reg, std::string_view id, std::string_view state, bool has_code, std::int32_t code,
                 std::optional<std::string> skip_reason);
// "ok" and "skipped" pass.
bool is_passing(const BlockRun& run);

}  // namespace rez::runs

namespace rez::tab_agents {
// A copy of the run, or nothing.
std::optional<runs::BlockRun> lookup_run(const runs::Registry& reg, std::string_view id);
// The latest run of each of the project's command blocks, by block id.
std::vector<runs::BlockRun> project_runs(const runs::Registry& registry, std::string_view project_id);
}  // namespace rez::tab_agents

/*
 * Records command-block runs in memory, from creation through output lines to an outcome. A
 * registry entry holds the run's fields and its output separately; readers get copies joined under
 * the mutex, so nothing they hold changes later. Output is bounded by one shared cut, used both by
 * the registry's lazy tail and by the direct append to a run. The project view at the end reduces
 * the start-ordered list to one run per block.
 */
#include "service/runs/runs.hpp"

#include <algorithm>
#include <cstdio>

#include "base/json/record.hpp"
#include "base/time/time.hpp"

namespace rez::runs {

const json::Record<BlockRun>& BlockRun::json_record() {
  using R = BlockRun;
  // Built once, on the first call. The three optional fields are left out while empty, so a run
  // still going has no finishedAt.
  static const auto r = json::record<R>(
      "BlockRun", json::field("id", &R::id), json::field("projectId", &R::project_id),
      json::field("blockId", &R::block_id), json::field("command", &R::command), json::field("state", &R::state),
      json::field("exitCode", &R::exit_code).skip_if_empty(), json::field("output", &R::output),
      json::field("truncated", &R::truncated), json::field("startedAt", &R::started_at),
      json::field("finishedAt", &R::finished_at).skip_if_empty(),
      json::field("skippedBecause", &R::skipped_because).skip_if_empty());
  return r;
}

json::Value BlockRun::to_json() const { return json::to_value(*this); }

namespace {

// Keeps at most kOutputCap bytes after head, from a line start.
bool cut(std::string& buf, std::size_t& head) {
  if (buf.size() - head <= kOutputCap) return false;
  // With 262150 bytes and head 0, start is 6; if the next line feed is at 40, head becomes 41 and
  // 262109 bytes stay.
  std::size_t start = buf.size() - kOutputCap;
  while (start > head && (static_cast<unsigned char>(buf[start]) & 0xC0) == 0x80) --start;
  if (const auto nl = buf.find('\n', start); nl != std::string::npos) start = nl + 1;
  head = start;
  return true;
}

}  // namespace

void OutputTail::append_line(std::string_view text) {
  buf.append(text);
  buf.push_back('\n');
  if (cut(buf, head)) truncated = true;
  // Erasing moves the kept text to the front, so it waits until at least kOutputCap bytes are
  // dead. Each move of at most kOutputCap bytes is thus paid for by as many dropped ones.
  if (head >= kOutputCap) {
    buf.erase(0, head);
    head = 0;
  }
}

void append_output(BlockRun& run, std::string_view text) {
  run.output.append(text);
  run.output.push_back('\n');
  std::size_t head = 0;
  if (cut(run.output, head)) {
    run.output.erase(0, head);
    run.truncated = true;
  }
}

// Call with mu_ held. The entry's own run.output stays empty; the text and the truncated flag come
// from the tail.
BlockRun Registry::copy_of(const Entry& e) {
  BlockRun r = e.run;
  r.output = std::string(e.out.text());
  r.truncated = e.out.truncated;
  return r;
}

Registry::Started Registry::create_unless_running(std::string project_id, std::string block_id,
                                                 std::string command) {
  // Held across both the search and the creation, so two simultaneous callers cannot each start a
  // run of the same block.
  std::lock_guard lk(mu_);
  for (const auto& [id, e] : runs_)
    if (e.run.state == "running" && e.run.project_id == project_id && e.run.block_id == block_id)
      return Started{copy_of(e), false};
  return Started{create_locked(std::move(project_id), std::move(block_id), std::move(command)), true};
}

BlockRun Registry::create(std::string project_id, std::string block_id, std::string command) {
  std::lock_guard lk(mu_);
  return create_locked(std::move(project_id), std::move(block_id), std::move(command));
}

// The caller already holds mu_, which is not recursive; locking here would deadlock.
BlockRun Registry::create_locked(std::string project_id, std::string block_id, std::string command) {
  char id[32];
  // The first run is "run_000001". Past 999999 the number takes a seventh digit, and the map's
  // text order no longer follows creation order.
  std::snprintf(id, sizeof id, "run_%06llu", static_cast<unsigned long long>(++seq_));
  BlockRun r;
  r.id = id;
  r.project_id = std::move(project_id);
  r.block_id = std::move(block_id);
  r.command = std::move(command);
  r.started_at = time::now_rfc3339();
  runs_[r.id] = Entry{r, {}};
  return r;
}

std::optional<BlockRun> Registry::running_of(std::string_view project_id, std::string_view block_id) const {
  std::lock_guard lk(mu_);
  for (const auto& [id, e] : runs_)
    if (e.run.state == "running" && e.run.project_id == project_id && e.run.block_id == block_id) return copy_of(e);
  return std::nullopt;
}

std::optional<BlockRun> Registry::lookup(std::string_view id) const {
  std::lock_guard lk(mu_);
  if (auto it = runs_.find(id); it != runs_.end()) return copy_of(it->second);
  return std::nullopt;
}

std::vector<BlockRun> Registry::list_with_prefix(std::string_view owner) const {
  std::vector<BlockRun> out;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, e] : runs_)
      if (e.run.project_id == owner) out.push_back(copy_of(e));
  }
  // Works on copies, so the lock is already released. Runs with equal start times stay in id
  // order.
  std::stable_sort(out.begin(), out.end(),
                   [](const BlockRun& a, const BlockRun& b) { return a.started_at < b.started_at; });
  return out;
}

void Registry::append_line(std::string_view id, std::string_view text) {
  std::lock_guard lk(mu_);
  if (auto it = runs_.find(id); it != runs_.end()) it->second.out.append_line(text);
}

// An unknown id is ignored. Any state but "running" lets create_unless_running start the block
// again; without has_code, an earlier exit code is cleared.
void Registry::set_outcome(std::string_view id, std::string_view state, bool has_code, std::int32_t code,
                           std::optional<std::string> skip_reason) {
  std::lock_guard lk(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return;
  BlockRun& r = it->second.run;
  r.state = std::string(state);
  r.exit_code = has_code ? std::optional<std::int32_t>(code) : std::nullopt;
  r.finished_at = time::now_rfc3339();
  r.skipped_because = std::move(skip_reason);
}

// Lines or outcomes that arrive afterwards for this id are dropped silently.
bool Registry::remove(std::string_view id) {
  std::lock_guard lk(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return false;
  runs_.erase(it);
  return true;
}

void append_line(Registry& reg, std::string_view id, std::string_view text) { reg.append_line(id, text); }

void set_outcome(Registry& reg, std::string_view id, std::string_view state, bool has_code, std::int32_t code,
                 std::optional<std::string> skip_reason) {
  reg.set_outcome(id, state, has_code, code, std::move(skip_reason));
}

bool is_passing(const BlockRun& run) { return run.state == "ok" || run.state == "skipped"; }

}  // namespace rez::runs

namespace rez::tab_agents {
std::optional<runs::BlockRun> lookup_run(const runs::Registry& reg, std::string_view id) { return reg.lookup(id); }

std::vector<runs::BlockRun> project_runs(const runs::Registry& registry, std::string_view project_id) {
  // Listed in the order they started: a later run of a block takes the
  // place of the earlier one.
  std::vector<runs::BlockRun> latest;
  // If block b ran as run_000001 and again later as run_000003, the second overwrites the first in
  // place, leaving one entry for b.
  for (auto& r : registry.list_with_prefix(project_id)) {
    auto same = std::find_if(latest.begin(), latest.end(), [&](const runs::BlockRun& x) { return x.block_id == r.block_id; });
    if (same != latest.end())
      *same = std::move(r);
    else
      latest.push_back(std::move(r));
  }
  std::stable_sort(latest.begin(), latest.end(),
                   [](const runs::BlockRun& a, const runs::BlockRun& b) { return a.block_id < b.block_id; });
  return latest;
}
}  // namespace rez::tab_agents

REZ_JSON_RECORD(rez::runs::BlockRun);

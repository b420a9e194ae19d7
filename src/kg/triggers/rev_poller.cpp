/*
 * Turns the changelog counts of open projects into incremental reindex requests. A pass reads the
 * counts, the poller compares them with those in its map, and its callback starts the job. Hand
 * the same poller to every pass: a fresh one only remembers at first.
 */
#include "kg/triggers/rev_poller.hpp"

#include "kg/kg_engine/kg_engine.hpp"
#include "kg/triggers/triggers.hpp"
#include "project/changelog/changelog.hpp"

namespace rez::triggers {

const std::vector<std::string>& rev_sources() {
  static const std::vector<std::string> ids{"spec",   "tasks",   "planning", "records", "comments", "attachments",
                                            "memory", "process", "runs",     "history", "people",   "features"};
  return ids;
}

void RevPoller::poll(const std::vector<RevReading>& readings, std::int64_t now_ms) {
  const std::int64_t quiet = std::chrono::duration_cast<std::chrono::milliseconds>(kRevQuiet).count();
  for (const auto& r : readings) {
    auto [it, first] = seen_.try_emplace(r.project_id, Seen{r.revision, std::nullopt});
    if (first) continue;
    Seen& s = it->second;
    const bool changed = r.revision != s.revision;
    if (!changed && !r.new_history) continue;
    // The new revision is not stored here, so a change inside the quiet time is still seen later:
    // asked at 20000, a change read at 25000 waits, and the reading at 31000 asks for it.
    if (s.asked_ms && now_ms - *s.asked_ms < quiet) continue;
    s.revision = r.revision;
    s.asked_ms = now_ms;
    ask_(r.project_id, changed ? rev_sources() : std::vector<std::string>{"history"});
  }
}

RevPoller rev_poller(const std::filesystem::path& root) {
  return RevPoller([root](const std::string& project_id, std::vector<std::string> sources) {
    rev_reindex(root, project_id, std::move(sources), "rev");
  });
}

void rev_poll_pass(const std::filesystem::path& root, RevPoller& poller, std::int64_t now_ms) {
  (void)kg_engine::evict_idle();
  std::vector<RevReading> readings;
  for (const auto& id : kg_engine::open_project_ids()) {
    // A project whose count cannot be read sits out this pass and keeps its remembered revision.
    auto n = changelog::count(root, id);
    if (n) readings.push_back({id, *n, false});
  }
  poller.poll(readings, now_ms);
}

}  // namespace rez::triggers

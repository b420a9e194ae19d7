#pragma once
// The document-revision poller's decisions: every 20 seconds, for each
// project whose graph is open, the revision of its documents and whether
// it has history events since the last poll. A first reading is only
// remembered; a changed revision asks for the project-data sources, new
// history alone for the history source; no project is asked for twice
// within 10 seconds.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rez::triggers {

inline constexpr std::chrono::seconds kRevPollEvery{20};
inline constexpr std::chrono::seconds kRevQuiet{10};

struct RevReading {
  std::string project_id;
  std::uint64_t revision = 0;
  bool new_history = false;
};

// The sources a changed document revision asks for.
const std::vector<std::string>& rev_sources();

class RevPoller {
 public:
  using Ask = std::function<void(const std::string& project_id, std::vector<std::string> sources)>;
  explicit RevPoller(Ask ask) : ask_(std::move(ask)) {}
  // One poll at `now_ms` (monotonic).
  void poll(const std::vector<RevReading>& readings, std::int64_t now_ms);

 private:
  struct Seen {
    std::uint64_t revision = 0;
    std::optional<std::int64_t> asked_ms;
  };
  Ask ask_;
  std::map<std::string, Seen> seen_;
};

// A poller whose asks are rev_reindex calls with the trigger "rev".
RevPoller rev_poller(const std::filesystem::path& root);

// One tick of the loop "kg-doc-rev-poller": the idle graphs evicted, then
// the open projects read (the revision is the number of entries of the
// project's changelog, which every change of its documents adds to) and
// handed to the poller.
void rev_poll_pass(const std::filesystem::path& root, RevPoller& poller, std::int64_t now_ms);

}  // namespace rez::triggers

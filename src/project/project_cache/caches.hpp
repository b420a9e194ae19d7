#pragma once
// The two caches of what the polled project routes read: a project's state
// document and its summary (the state with the project's steps and its open
// questions). An entry is reused while the project's write count, the store
// generation and the fingerprint of the files it was read from are what they
// were when it was loaded, for less than 30 seconds; each cache keeps up to
// 32 entries before it sweeps the old ones out. Values are shared read-only.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "project/project_state/state_doc.hpp"

namespace rez::project_cache {

using SharedState = std::shared_ptr<const project_state::ProjectState>;

// A project's summary as the polled routes read it.
struct ProjectSummary {
  struct Step {
    std::string id;
    std::string title;
  };
  SharedState state;
  std::vector<Step> steps;        // in the project document's order
  std::uint64_t open_questions = 0;  // open or deferred
};
using SharedSummary = std::shared_ptr<const ProjectSummary>;

// The files each cache fingerprints, relative to the project folder: the
// state's files (this machine's part too, which another process may change)
// and, for the summary, the project document and the questions besides.
inline constexpr std::string_view kStateFiles[] = {"state.json", ".local/machine.json"};
inline constexpr std::string_view kSummaryFiles[] = {"project.json", "state.json", ".local/machine.json",
                                                     "records/ask_questions.json"};

// The project's state (project_state::load); an invalid id's sentence,
// which is not cached.
Result<SharedState> state(const std::filesystem::path& root, std::string_view id);
// The project's summary; the first failure of its loads (project::get's
// "read {path}: No such file or directory" for an unknown project), which is
// not cached.
Result<SharedSummary> summary(const std::filesystem::path& root, std::string_view id);

// How many loads each cache made since the process started (tests).
std::uint64_t state_loads();
std::uint64_t summary_loads();

}  // namespace rez::project_cache

#pragma once
// A release start that the service did not live to finish. While a start
// writes, a note in the project's folder (pipeline/release-start.json) says
// which checkout, commit, version files and record it is working on; the
// note goes once the start has answered. A note left by a run that ended is
// settled on the next start of the service, or before the project's next
// release start: a release commit that was made gets its tag and its
// record, one that was not leaves the version files as the last commit has
// them, no temp file beside them and no record of a release that never was.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"

namespace rez::releases {

struct StartNote {
  std::string repo;     // the checkout
  std::string before;   // HEAD when the start began
  std::string app;
  std::string version;
  std::string tag;
  std::vector<std::string> files;  // relative to the checkout
};

// Writes the note whole (marked as this run's); the folder is made.
Status note_start(const std::filesystem::path& root, std::string_view project_id, const StartNote& note);
void clear_start_note(const std::filesystem::path& root, std::string_view project_id);

// Settles the project's note when a run other than this one left it; what it
// did as a sentence, empty when there was nothing to settle.
std::string settle_interrupted_start(const std::filesystem::path& root, std::string_view project_id);
// The same for every project under the root; one sentence per start settled.
std::vector<std::string> settle_interrupted_starts(const std::filesystem::path& root);

}  // namespace rez::releases

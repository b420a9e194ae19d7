#pragma once
// The process document a project follows right now, and the quality floors
// its verify step measures against.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "v2/project_records/records.hpp"

namespace rez::state {
struct ControlPlaneState;
}

namespace rez::api {

// The floors of the verify step (the process document's records); each
// absent one is not declared and is left out when written.
using PerfFloor = project::PerfFloor;
using Floors = project::Floors;

struct ProcessDocument {
  json::Value process;  // the whole document, as an object
  Floors floors;
  // False only when the document is the project's own process.
  bool inherited = true;
};

// The process a project follows right now, from its project document (as
// read, with its id): the process of the layout preset its selected
// workspace applies (a member only; the workspace's own preset, else its
// type's, the first that exists with a process), else its own process (not
// inherited), else the process of the preset its type names, else an empty
// one. Stage views and hand-offs are fitted to the views its layout has;
// a layout that cannot be built leaves them as they are. Never fails.
ProcessDocument process_document(const state::ControlPlaneState& st, const json::Value& meta);

// What the process document reads of the layouts, filled once by the
// composition (empty hooks: no preset has a process, no layout is known).
struct ProcessLayoutReads {
  // The process of a layout preset; none for an unknown preset or one that
  // carries none.
  std::function<std::optional<json::Value>(std::string_view preset_id)> preset_process;
  // The ids of the views of a project's layout (its type's with its own
  // overlay); none when its type is not in the workspace document or the
  // layout does not build.
  std::function<std::optional<std::vector<std::string>>(const std::filesystem::path& root, std::string_view project)>
      layout_views;
  // The process of the preset the project's type names; none when it names
  // none with a process.
  std::function<std::optional<json::Value>(const std::filesystem::path& root, std::string_view project)> type_process;
};
void set_process_layout_reads(ProcessLayoutReads reads);

// A process fitted to a layout's views (`views` empty: a layout without
// views). A stage naming a view the layout lacks is relinked: "design" to
// "technology" when the layout has it, any other loses its viewId.
void fit_stage_views(json::Value& process, const std::vector<std::string>& views);
// When a hand-off names a view the layout lacks, each hand-off into that
// view is replaced by hand-offs to where the missing view hands off (not
// back to where it came from), keeping its brief; hand-offs from or to a
// missing view go, and a bridge already there is not added again.
void fit_handoffs(json::Value& process, const std::vector<std::string>& views);

}  // namespace rez::api

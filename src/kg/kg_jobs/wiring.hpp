#pragma once
// What the service hangs on the knowledge graph at start: triggered jobs
// run through the pipeline's runner, and a graph's open sets up the
// project's repository watch and, at its first open in the process, the
// "boot" index of a graph that was never built.
#include <filesystem>
#include <string>

#include "kg/kg_engine/kg_engine.hpp"

namespace rez::kg_jobs {

void install();

// The workspace's knowledge-graph settings changed: every open project's
// watch is set up again by the new settings (stopped when `watch` is off).
void restart_watches(const std::filesystem::path& root);

// The open hook: the watch set-up after every open; when this open opened
// the store, with autoIndex on, the boot index of a graph with no chunk
// and no build time.
void on_graph_open(const std::filesystem::path& root, const std::string& project_id, kg_engine::GraphHandle& handle,
                   bool opened);

}  // namespace rez::kg_jobs

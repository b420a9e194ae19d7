// The project's canvases as memory documents: one per canvas that holds
// any text, read from the canvas folder.
#include "memory/dodezidov_sync/dodezidov_sync.hpp"
#include "ui/canvas/store.hpp"
#include "ui/canvas_scene/scene.hpp"

namespace rez::dodezidov_sync {

std::vector<SyncItem> canvas_documents(const std::vector<CanvasRecord>& canvases) {
  std::vector<SyncItem> out;
  for (const CanvasRecord& c : canvases) {
    const std::vector<std::string> lines = canvas_scene::scene_texts(c.scene);
    // A canvas without text yields no item at all, rather than one with empty content.
    if (lines.empty()) continue;
    SyncItem i;
    // Must begin with a prefix that source_prefixes gives for canvases, since a source's ids are
    // told apart by how they begin.
    i.document_id = "canvas:" + c.id;
    // The separator goes before each line but the first: "A", "B" become "A\n\nB".
    for (std::size_t n = 0; n < lines.size(); ++n) i.content += (n ? "\n\n" : "") + lines[n];
    i.context = "Canvas — " + c.name;
    i.tags = {"type:canvas"};
    // Not part of content_hash, so a newer time alone leaves the hash as it was, while a rename
    // changes it through the context.
    i.occurred_at = c.updated_at;
    i.extraction_mode = "concise";
    out.push_back(std::move(i));
  }
  return out;
}

std::vector<SyncItem> canvases_source(const fs::path& root, std::string_view project_id) {
  auto dir = canvas::canvases_dir(root, project_id);
  if (!dir) return {};
  std::vector<CanvasRecord> records;
  for (const canvas::Sidecar& s : canvas::list_sidecars(*dir)) {
    auto doc = canvas::read_document(*dir, s.id);
    if (!doc) continue;
    records.push_back(CanvasRecord{s.id, s.title, s.updated_at, std::move(doc->first)});
  }
  return canvas_documents(records);
}

}  // namespace rez::dodezidov_sync

// The project's artifact pages as memory documents: one per page of at most
// 200,000 bytes, its HTML read as plain text.
#include "artifacts/page/page.hpp"
#include "base/filesys/regular_file.hpp"
#include "memory/dodezidov_sync/dodezidov_sync.hpp"

namespace rez::dodezidov_sync {

std::vector<SyncItem> artifact_documents(const std::vector<ArtifactRecord>& artifacts) {
  std::vector<SyncItem> out;
  for (const ArtifactRecord& a : artifacts) {
    if (a.html.size() > kMaxArtifactDocumentBytes) continue;
    SyncItem i;
    i.document_id = "artifact:" + a.id;
    i.content = html_to_text(a.html);
    i.context = "Artifact — " + a.title + " (" + a.kind + ")";
    i.tags = {"type:artifact", "kind:" + a.kind};
    i.occurred_at = a.updated_at;
    i.extraction_mode = "concise";
    out.push_back(std::move(i));
  }
  return out;
}

std::vector<SyncItem> artifacts_source(const fs::path& root, std::string_view project_id) {
  auto listed = artifacts::list_project(root, project_id);
  auto folder = artifacts::dir(root, project_id);
  if (!listed || !folder) return {};
  std::vector<ArtifactRecord> records;
  for (artifacts::Listed& row : *listed) {
    // One byte past the limit is enough to know the page is left out.
    auto page = filesys::read_regular(artifacts::html_path(*folder, row.id), kMaxArtifactDocumentBytes + 1, true);
    if (!page.bytes) continue;
    records.push_back(ArtifactRecord{std::move(row.id), std::move(row.title), std::move(row.kind),
                                     std::move(row.updated_at), std::move(*page.bytes)});
  }
  return artifact_documents(records);
}

}  // namespace rez::dodezidov_sync

// The project's artifact pages as memory documents: one per page of at most
// 200,000 bytes, its HTML read as plain text.
#include "memory/dodezidov_sync/dodezidov_sync.hpp"

namespace rez::dodezidov_sync {

namespace {

ArtifactReader& reader_artifacts() {
  static ArtifactReader r;
  return r;
}

}  // namespace

void set_artifact_reader(ArtifactReader reader) { reader_artifacts() = std::move(reader); }

std::vector<SyncItem> artifact_documents(const std::vector<ArtifactRecord>& artifacts) {
  std::vector<SyncItem> out;
  for (const ArtifactRecord& a : artifacts) {
    if (a.html.size() > kMaxArtifactDocumentBytes) continue;
    SyncItem i;
    i.document_id = "artifact:" + a.id;
    i.content = html_to_text(a.html);
    i.context = "Artifact \u2014 " + a.title + " (" + a.kind + ")";
    i.tags = {"type:artifact", "kind:" + a.kind};
    i.occurred_at = a.updated_at;
    i.extraction_mode = "concise";
    out.push_back(std::move(i));
  }
  return out;
}

std::vector<SyncItem> artifacts_source(const fs::path& root, std::string_view project_id) {
  const ArtifactReader& read = reader_artifacts();
  if (!read) return {};
  return artifact_documents(read(root, project_id));
}

}  // namespace rez::dodezidov_sync

#include "kg/ask/store_context.hpp"

#include "base/json/value.hpp"
#include "kg/kg/backend.hpp"
#include "kg/kg_engine/kg_engine.hpp"
#include "project/project_records/ids.hpp"
#include "zid/graph_store/graph_store.hpp"

namespace rez::ask {

std::vector<ContextPiece> store_context(const std::filesystem::path& root, const AskJob& job,
                                        const std::string& question, std::uint32_t k) {
  // The project's store wherever this process keeps it; on the file store
  // a project without a kg folder has nothing to give (none is made here).
  auto dir = project::project_dir(root, job.projectId);
  std::error_code ec;
  if (!dir) return {};
  if (!kg::zavava_client() && !std::filesystem::is_directory(*dir / "kg", ec)) return {};
  // The project's one open store, shared with its jobs and routes.
  auto store = kg_engine::shared_store(root, job.projectId);
  if (!store) return {};
  auto hits = (*store)->lexical(question, k);
  if (!hits) return {};
  std::vector<ContextPiece> out;
  for (const auto& [id, score] : *hits) {
    auto found = (*store)->chunks({id});
    std::optional<model::Chunk> chunk;
    if (found && !found->empty()) {
      chunk = found->front();
    } else if (auto of = (*store)->chunks_of(id); of && !of->empty()) {
      chunk = of->front();
    }
    if (!chunk) continue;
    auto node = (*store)->node(chunk->node_id);
    json::Object ref{{"source", node && *node ? (*node)->source : std::string("kg")},
                     {"id", chunk->id},
                     {"nodeId", chunk->node_id}};
    if (node && *node) {
      ref.push_back("kind", (*node)->kind);
      ref.push_back("title", (*node)->title);
    }
    out.push_back(ContextPiece{json::Value(std::move(ref)), chunk->text});
  }
  return out;
}

}  // namespace rez::ask

#include "kg/kg_jobs/wiring.hpp"

#include "kg/kg/backend.hpp"
#include "kg/kg/open_store.hpp"
#include "kg/kg/settings.hpp"
#include "kg/kg_jobs/pipeline.hpp"
#include "kg/kg_watch/watches.hpp"
#include "kg/triggers/triggers.hpp"
#include "storedb/db_client/db.hpp"

namespace rez::kg_jobs {

void on_graph_open(const std::filesystem::path& root, const std::string& project_id, kg_engine::GraphHandle& handle,
                   bool opened) {
  (void)kg_watch::ensure_watch(root, project_id);
  if (!opened || !kg::load_settings(root).autoIndex) return;
  bool never = false;
  auto presence = handle.store().presence("");
  if (!presence || !presence->chunks) {
    auto meta = handle.store().meta();
    never = !meta || !meta->built_at;
  }
  (void)triggers::boot_index(root, project_id, never);
}

void restart_watches(const std::filesystem::path& root) {
  for (const auto& id : kg_engine::open_project_ids()) {
    kg_watch::stop_watch(id);
    (void)kg_watch::ensure_watch(root, id);
  }
}

void install() {
  triggers::set_job_runner([](const std::filesystem::path& root, const jobs::Job& job) { run_job(root, job); });
  kg_engine::set_open_hook(&on_graph_open);
  // Handles open their store through the process's opener: the graph
  // service's store once its client is installed, else the database's
  // when one is connected (whose projects need no folder), else the file
  // store. An install drops the handles opened on the older stores.
  kg_engine::set_opener([](const std::filesystem::path& root, const std::string& project_id)
                            -> Result<std::shared_ptr<graph_store::GraphStore>> {
    std::error_code ec;
    if (!std::filesystem::is_directory(root / project_id, ec) && !db::pool_present())
      return fail("no such project: " + project_id);
    return kg::open_store(root, project_id);
  });
  kg::on_zavava_installed([] { kg_engine::drop_idle_engines(); });
}

}  // namespace rez::kg_jobs

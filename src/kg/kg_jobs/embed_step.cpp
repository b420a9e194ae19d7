#include "kg/kg_jobs/embed_step.hpp"

#include "base/env/env.hpp"
#include "kg/kg/graph_hooks.hpp"
#include "kg/kg/job_table.hpp"
#include "zid/embed/embed.hpp"
#include "zid/embed/graph_vectors.hpp"
#include "zid/graph_store/graph_store.hpp"

namespace rez::kg_jobs {

namespace {

constexpr std::uint64_t kEmbedAutoMax = 20000;

void embed_step_warn(const std::string& job_id, std::string text) {
  kg::job_table().update_job(job_id, [&](jobs::Job& j) { j.warnings.push_back(text); });
}

}  // namespace

std::uint64_t embed_auto_max() { return env::number("REZ_EMBED_AUTO_MAX").value_or(kEmbedAutoMax); }

bool embed_too_big(const jobs::Job& job, std::uint64_t chunks, std::uint64_t embedded, std::uint64_t limit) {
  return job.trigger != "manual" && chunks > limit && embedded < chunks / 2;
}

void embed_step(const std::string& job_id, const jobs::Job& job, const embed::KgSettings& settings,
                graph_store::GraphStore& store, model::IndexMeta& meta) {
  if (!job.embed || !settings.embed) return;
  // The totals only once there is something to embed: they walk the graph.
  std::uint64_t chunks = 0;
  std::uint64_t embedded = 0;
  if (auto totals = store.stats()) {
    chunks = totals->chunks;
    embedded = totals->embedded;
  }
  const std::uint64_t limit = embed_auto_max();
  if (embed_too_big(job, chunks, embedded, limit)) {
    embed_step_warn(job_id, "not embedded by itself: " + std::to_string(chunks) + " chunks is over the " +
                                std::to_string(limit) +
                                " an automatic index takes on. Search uses keywords and names; Reindex here embeds "
                                "them.");
    return;
  }
  // The vault's secret reader and the HTTP client the embedder sends through.
  kg::install_graph_hooks();
  embed::remember_settings(settings);
  // Off, or no remote to try: nothing can make vectors. An earlier failure
  // with a remote configured is tried again (its key may be readable now).
  const auto state = embed::active_model_name().state;
  if (state == embed::EmbedderStatus::State::Off) return;
  if (state != embed::EmbedderStatus::State::Ready && !settings.remote) return;

  auto& table = kg::job_table();
  table.update_job(job_id, [](jobs::Job& j) { jobs::set_phase(j, "embed", 0, 0); });
  embed::GraphStoreVectors vectors(store);
  auto made = embed::embed_pending(vectors, settings.model, [&](std::uint64_t done, std::uint64_t total) {
    table.update_job(job_id, [&](jobs::Job& j) { jobs::set_phase(j, "embed", done, total); });
  });
  if (!made) embed_step_warn(job_id, "embed: " + made.error().message);
  else table.update_job(job_id, [&](jobs::Job& j) { jobs::add_embedded(j, *made); });

  if (auto embedder = embed::embed_texts_local(settings))
    if (auto dims = (*embedder)->dims()) meta.dims = *dims;
}

}  // namespace rez::kg_jobs

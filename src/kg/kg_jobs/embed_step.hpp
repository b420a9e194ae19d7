#pragma once
// The vector pass of a reindex job: the chunks of the project's store that
// lack a vector for the settings' model are embedded through the remote
// embedder, with the job's progress and warnings, and the metadata learns
// the vectors' width.
#include <cstdint>
#include <string>

#include "zid/embed/settings.hpp"
#include "zid/jobs/jobs.hpp"
#include "zid/model/model.hpp"

namespace rez::graph_store {
class GraphStore;
}

namespace rez::kg_jobs {

// REZ_EMBED_AUTO_MAX: the most chunks an automatic job embeds by itself
// while fewer than half carry vectors (0 is a limit too); 20000 otherwise.
std::uint64_t embed_auto_max();

// Whether an automatic job leaves a big, mostly unembedded graph alone.
bool embed_too_big(const jobs::Job& job, std::uint64_t chunks, std::uint64_t embedded, std::uint64_t limit);

// Runs the pass for the job when the job and the settings allow it and an
// embedder is ready; a failure is the job's warning "embed: …", never its
// error. `meta.dims` becomes the embedder's width when it is known.
void embed_step(const std::string& job_id, const jobs::Job& job, const embed::KgSettings& settings,
                graph_store::GraphStore& store, model::IndexMeta& meta);

}  // namespace rez::kg_jobs

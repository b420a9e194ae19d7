#pragma once
// The JSON form of a new Worker's source: tagged by "kind".
#include "base/json/record.hpp"
#include "providers/worker_folders/new_worker.hpp"

namespace rez::cloudflare {

inline constexpr char kWorkerSourceName[] = "WorkerSource";
inline constexpr char kWorkerSourceTag[] = "kind";
using WorkerSourceCodec = json::Tagged<kWorkerSourceName, kWorkerSourceTag, TemplateSource, FolderSource, GitSource>;

}  // namespace rez::cloudflare

#pragma once
// The query records of the account routes (/api/cloud/...).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "providers/worker_folders/new_worker.hpp"

namespace rez::cloudflare_api {

// GET r2/:bucket/objects: one folder level, one page.
struct ListObjectsQuery {
  static constexpr bool kQuery = true;
  std::optional<std::string> prefix;
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> per_page;
  static const json::Record<ListObjectsQuery>& json_record();
};

// GET/PUT r2/:bucket/object: the key; `download` "true" or "1" asks for an
// attachment.
struct ObjectKeyQuery {
  static constexpr bool kQuery = true;
  std::string key;
  std::optional<std::string> download;
  static const json::Record<ObjectKeyQuery>& json_record();
};

// GET workers/:name/source: a script of a dispatch namespace instead.
struct WorkerSourceQuery {
  static constexpr bool kQuery = true;
  std::optional<std::string> dispatch;
  static const json::Record<WorkerSourceQuery>& json_record();
};

// GET workers and workers/index: "true" or "1" reads past the kept answer.
struct FreshQuery {
  static constexpr bool kQuery = true;
  std::optional<std::string> fresh;
  static const json::Record<FreshQuery>& json_record();
};

// POST workers/:name/subdomain
struct SubdomainBody {
  bool enabled = false;
  static const json::Record<SubdomainBody>& json_record();
};

// POST r2/:bucket/folder
struct FolderBody {
  std::string prefix;
  static const json::Record<FolderBody>& json_record();
};
// POST r2/:bucket/delete: objects, and folders whose whole content goes.
struct DeleteBody {
  std::vector<std::string> keys;
  std::vector<std::string> prefixes;
  static const json::Record<DeleteBody>& json_record();
};
// POST r2/:bucket/move: two keys, or two folders (both ending in "/").
struct MoveBody {
  std::string from;
  std::string to;
  static const json::Record<MoveBody>& json_record();
};

// POST projects/:id/workers/new: the source object is read by its kind; a
// top-level `template` is the older form of a template source.
struct WorkerNewBody {
  std::string name;
  std::optional<cloudflare::WorkerSource> source;
  std::optional<std::string> template_id;
  std::optional<std::string> dir;
  static const json::Record<WorkerNewBody>& json_record();
};
// POST projects/:id/workers/remove
struct WorkerRemoveBody {
  std::string path;
  std::optional<bool> undeploy;
  static const json::Record<WorkerRemoveBody>& json_record();
};
// GET workers/new/probe
struct ProbeQuery {
  static constexpr bool kQuery = true;
  std::string path;
  static const json::Record<ProbeQuery>& json_record();
};
// POST projects/:id/workers/template: a null or absent template clears it.
struct WorkerTemplateBody {
  std::string path;
  std::optional<json::Value> template_info;
  static const json::Record<WorkerTemplateBody>& json_record();
};
// POST projects/:id/workers/convert
struct WorkerConvertBody {
  std::string path;
  std::string name;
  std::optional<std::string> flavour;
  static const json::Record<WorkerConvertBody>& json_record();
};

// POST projects/:id/workers/dev, tail, deploy and setup: the Worker's
// folder, relative to the project's code folder or absolute inside it; the
// empty text is the code folder itself.
// One form, each route's record naming itself in its own errors.
struct DeployBody {
  std::string path;
  static const json::Record<DeployBody>& json_record();
};
struct TailBody {
  std::string path;
  static const json::Record<TailBody>& json_record();
};
struct SetupBody {
  std::string path;
  static const json::Record<SetupBody>& json_record();
};
struct DevBody {
  std::string path;
  static const json::Record<DevBody>& json_record();
};

}  // namespace rez::cloudflare_api

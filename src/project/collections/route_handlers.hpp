#pragma once
// The handlers of the collections' routes and the bodies they read, each
// group defined in its own routes_<group>.cpp; routes.cpp binds them all.
// For the collections' own routes only.
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/api/param.hpp"
#include "net/http/http.hpp"
#include "project/plan/plan_bodies.hpp"
#include "v2/project_records/records.hpp"

namespace rez::api {
class Context;
struct Project;
class Failure;
}  // namespace rez::api
namespace rez::collections {
struct CollectionListQuery;
}
namespace rez::git_panel {
struct ForceQuery;
}

namespace rez::project::collection_routes {

using Answer = Result<json::Value, api::Failure>;

// PUT …/collections
struct CollectionsPutBody {
  std::vector<CollectionSpec> collections;
  bool force = false;
  static const json::Record<CollectionsPutBody>& json_record();
};

// PATCH …/collections
struct CollectionsPatchBody {
  std::optional<CollectionSpec> set;
  std::optional<std::string> remove;
  bool force = false;
  static const json::Record<CollectionsPatchBody>& json_record();
};

// POST …/technology: layer and choice required; status one of the three
// words, "proposed" when missing.
struct TechBody {
  std::string layer;
  std::string choice;
  std::optional<std::string> why;
  std::vector<std::string> rejected;
  std::optional<TechStatus> status;
  static const json::Record<TechBody>& json_record();
};

// POST /api/projects/:id/c/:col/import
struct ImportBody {
  json::Array records;
  static const json::Record<ImportBody>& json_record();
};

// routes_documents.cpp: the technology layers.
Answer set_technology_answer(api::Context& cx, const TechBody& body, const api::Param<"id">& path_id);
Answer remove_technology_answer(api::Context& cx, const api::Param<"id">& path_id, const api::Param<"layer">& path_layer);

// routes_records.cpp: the collection reads (list, record, export).
http::Response list_route_routes_records(api::Context& cx, const collections::CollectionListQuery& q, const api::Project& p,
                                         const api::Param<"col">& path_col);
http::Response record_route(api::Context& cx, const api::Project& p, const api::Param<"col">& path_col, const api::Param<"rid">& path_rid);
http::Response export_route(api::Context& cx, const api::Project& p, const api::Param<"col">& path_col);

// routes_record_writes.cpp: the collection writes and the task blocks' lift.
Answer create_record(api::Context& cx, const api::Project& p, const api::Param<"col">& path_col);
Answer import_records(api::Context& cx, const api::Project& p, const ImportBody& body, const api::Param<"col">& path_col);
Answer patch_record(api::Context& cx, const api::Project& p, const api::Param<"col">& path_col, const api::Param<"rid">& path_rid);
Answer delete_record(api::Context& cx, const api::Param<"col">& path_col, const api::Param<"id">& path_id, const api::Param<"rid">& path_rid);
Answer move_record(api::Context& cx, const api::Project& p, const MoveStepBody& body, const api::Param<"col">& path_col, const api::Param<"rid">& path_rid);
Answer migrate_tasks(api::Context& cx, const api::Project& p);

// routes_collections.cpp: the collection declarations.
Answer view_collections(api::Context& cx, const api::Param<"id">& path_id);
Answer put_collections(api::Context& cx, const CollectionsPutBody& body, const api::Param<"id">& path_id);
Answer patch_collections(api::Context& cx, const CollectionsPatchBody& body, const api::Param<"id">& path_id);
Answer delete_collection(api::Context& cx, const git_panel::ForceQuery& q, const api::Param<"id">& path_id,
                         const api::Param<"col">& path_col);

}  // namespace rez::project::collection_routes

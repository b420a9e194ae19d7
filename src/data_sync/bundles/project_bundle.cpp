/*
 * Defines how a project bundle maps to JSON, with one field table for a file, one for a record
 * collection and one for the whole document, which nests the other two. The same table serves
 * reading and writing, so a key renamed here no longer matches bundles already written.
 */
#include "data_sync/bundles/project_bundle.hpp"

#include "base/json/record.hpp"

namespace rez::project_bundle {

const json::Record<BundleFile>& BundleFile::json_record() {
  static const auto r = json::record<BundleFile>(
      "BundleFile", json::field("path", &BundleFile::path),
      json::field("text", &BundleFile::text).skip_if_empty(),
      json::field("base64", &BundleFile::base64).skip_if_empty());
  return r;
}

const json::Record<BundleRecords>& BundleRecords::json_record() {
  // The record's name, "RecordsDoc", differs from the C++ type's. "next" and "records" are written
  // even when zero or empty, while empty tombstones are left out, so an empty collection becomes
  // {"next": 0, "records": []}.
  static const auto r = json::record<BundleRecords>(
      "RecordsDoc", json::field("next", &BundleRecords::next).defaulted(),
      json::field("records", &BundleRecords::records).defaulted(),
      json::field("tombstones", &BundleRecords::tombstones).defaulted().skip_if_empty());
  return r;
}

const json::Record<Bundle>& Bundle::json_record() {
  // The order of the fields is the order of the written keys, so moving a line changes the output.
  // Version, exportedAt, project and files have no skip and are written even when empty. Lists and
  // maps that may be skipped are also defaulted, so a key left out on writing reads back as an
  // empty container. A recipe that was read is lost when the bundle is written again.
  static const auto r = json::record<Bundle>(
      "Bundle", json::field("version", &Bundle::version), json::field("exportedAt", &Bundle::exported_at),
      json::field("project", &Bundle::project), json::field("projectType", &Bundle::project_type).skip_if_empty(),
      json::field("files", &Bundle::files), json::field("assets", &Bundle::assets).defaulted().skip_if_empty(),
      json::field("recipe", &Bundle::recipe).read_only(), json::field("tasks", &Bundle::tasks).skip_if_empty(),
      json::field("scope", &Bundle::scope).skip_if_empty(), json::field("prd", &Bundle::prd).skip_if_empty(),
      json::field("comments", &Bundle::comments).skip_if_empty(),
      json::field("attachments", &Bundle::attachments).skip_if_empty(),
      json::field("filesTree", &Bundle::files_tree).skip_if_empty(),
      json::field("fileBytes", &Bundle::file_bytes).defaulted().skip_if_empty(),
      json::field("podcasts", &Bundle::podcasts).defaulted().skip_if_empty(),
      json::field("services", &Bundle::services).skip_if_empty(),
      json::field("memory", &Bundle::memory).skip_if_empty(),
      json::field("records", &Bundle::records).defaulted().skip_if_empty(),
      json::field("outlineEdges", &Bundle::outline_edges).skip_if_empty(),
      json::field("brainstorm", &Bundle::brainstorm).skip_if_empty(),
      json::field("handoffs", &Bundle::handoffs).skip_if_empty(),
      json::field("checks", &Bundle::checks).skip_if_empty(),
      json::field("other", &Bundle::other).defaulted().skip_if_empty(),
      json::field("blobs", &Bundle::blobs).defaulted().skip_if_empty(),
      json::field("warnings", &Bundle::warnings).defaulted().skip_if_empty());
  return r;
}

}  // namespace rez::project_bundle

REZ_JSON_RECORD(rez::project_bundle::BundleFile);
REZ_JSON_RECORD(rez::project_bundle::BundleRecords);
REZ_JSON_RECORD(rez::project_bundle::Bundle);

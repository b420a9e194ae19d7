/*
 * Describes, for the JSON layer, how the request structs of the account routes map to field names
 * on the wire. Each json_record() builds its table on the first call in a function-local static
 * and returns a reference to it, so later calls share one table and concurrent first calls are
 * safe under C++ initialisation rules. The four bodies that hold just a path share one template.
 * The structs read from a query string are also registered by macro at the end.
 */
#include "providers/cloudflare_api/queries.hpp"

#include "base/json/record.hpp"
#include "providers/worker_folders/source_codec.hpp"

namespace rez::cloudflare_api {

// The wire name perPage differs from the member per_page. The record sets no range; the objects
// route applies the default and the limits.
const json::Record<ListObjectsQuery>& ListObjectsQuery::json_record() {
  static const auto r = json::record<ListObjectsQuery>(
      "ListObjectsQuery", json::field("prefix", &ListObjectsQuery::prefix),
      json::field("cursor", &ListObjectsQuery::cursor), json::field("perPage", &ListObjectsQuery::per_page));
  return r;
}

// The download flag stays text here, and the download route compares it with "true" and "1".
const json::Record<ObjectKeyQuery>& ObjectKeyQuery::json_record() {
  static const auto r = json::record<ObjectKeyQuery>("ObjectKeyQuery", json::field("key", &ObjectKeyQuery::key),
                                                     json::field("download", &ObjectKeyQuery::download));
  return r;
}

// Also used by the route that deletes a Worker, where dispatch is handed to the deletion instead
// of the source reader.
const json::Record<WorkerSourceQuery>& WorkerSourceQuery::json_record() {
  static const auto r =
      json::record<WorkerSourceQuery>("WorkerSourceQuery", json::field("dispatch", &WorkerSourceQuery::dispatch));
  return r;
}

const json::Record<FreshQuery>& FreshQuery::json_record() {
  static const auto r = json::record<FreshQuery>("FreshQuery", json::field("fresh", &FreshQuery::fresh));
  return r;
}

// One flag on the wire; the subdomain route sends it to Cloudflare both for the address and for
// its previews.
const json::Record<SubdomainBody>& SubdomainBody::json_record() {
  static const auto r = json::record<SubdomainBody>("SubdomainBody", json::field("enabled", &SubdomainBody::enabled));
  return r;
}

// The prefix may come with or without its closing slash, which the folder route adds if needed.
const json::Record<FolderBody>& FolderBody::json_record() {
  static const auto r = json::record<FolderBody>("FolderBody", json::field("prefix", &FolderBody::prefix));
  return r;
}

const json::Record<DeleteBody>& DeleteBody::json_record() {
  // Both lists are marked defaulted, which lets a body give keys, prefixes or both. The delete
  // route copes with either being empty.
  static const auto r = json::record<DeleteBody>("DeleteBody", json::field("keys", &DeleteBody::keys).defaulted(),
                                                 json::field("prefixes", &DeleteBody::prefixes).defaulted());
  return r;
}

// Nothing here tells a key from a folder; the move route decides by the closing slashes of both
// texts.
const json::Record<MoveBody>& MoveBody::json_record() {
  static const auto r =
      json::record<MoveBody>("MoveBody", json::field("from", &MoveBody::from), json::field("to", &MoveBody::to));
  return r;
}

const json::Record<WorkerNewBody>& WorkerNewBody::json_record() {
  // The codec for source is spelled out, wrapping WorkerSourceCodec for an optional member. The
  // member for "template" is called template_id because template is a C++ keyword.
  static const auto r = json::record<WorkerNewBody>(
      "WorkerNewBody", json::field("name", &WorkerNewBody::name), json::field<json::OptionalCodec<cloudflare::WorkerSource, cloudflare::WorkerSourceCodec>>("source", &WorkerNewBody::source),
      json::field("template", &WorkerNewBody::template_id), json::field("dir", &WorkerNewBody::dir));
  return r;
}

// An optional flag keeps an absent undeploy distinct from an explicit false.
const json::Record<WorkerRemoveBody>& WorkerRemoveBody::json_record() {
  static const auto r = json::record<WorkerRemoveBody>("WorkerRemoveBody", json::field("path", &WorkerRemoveBody::path),
                                                       json::field("undeploy", &WorkerRemoveBody::undeploy));
  return r;
}

const json::Record<ProbeQuery>& ProbeQuery::json_record() {
  static const auto r = json::record<ProbeQuery>("ProbeQuery", json::field("path", &ProbeQuery::path));
  return r;
}

const json::Record<WorkerTemplateBody>& WorkerTemplateBody::json_record() {
  // The template is carried as a raw JSON value, so its inner shape is not described by this
  // record.
  static const auto r =
      json::record<WorkerTemplateBody>("WorkerTemplateBody", json::field("path", &WorkerTemplateBody::path),
                                       json::field("template", &WorkerTemplateBody::template_info));
  return r;
}

const json::Record<WorkerConvertBody>& WorkerConvertBody::json_record() {
  static const auto r = json::record<WorkerConvertBody>(
      "WorkerConvertBody", json::field("path", &WorkerConvertBody::path), json::field("name", &WorkerConvertBody::name),
      json::field("flavour", &WorkerConvertBody::flavour));
  return r;
}

namespace {
// B needs a member called path. The record is returned by value, and each caller keeps it in a
// static of its own, under its own name.
template <class B>
json::Record<B> path_body(const char* name) {
  return json::record<B>(name, json::field("path", &B::path));
}
}  // namespace

const json::Record<DeployBody>& DeployBody::json_record() {
  static const auto r = path_body<DeployBody>("DeployBody");
  return r;
}
const json::Record<TailBody>& TailBody::json_record() {
  static const auto r = path_body<TailBody>("TailBody");
  return r;
}
const json::Record<SetupBody>& SetupBody::json_record() {
  static const auto r = path_body<SetupBody>("SetupBody");
  return r;
}
const json::Record<DevBody>& DevBody::json_record() {
  static const auto r = path_body<DevBody>("DevBody");
  return r;
}

}  // namespace rez::cloudflare_api
// These stand outside the namespace, hence the full names. They are the five structs of the header
// that set kQuery; the request bodies have no line here.
REZ_QUERY_RECORD(rez::cloudflare_api::ListObjectsQuery);
REZ_QUERY_RECORD(rez::cloudflare_api::ObjectKeyQuery);
REZ_QUERY_RECORD(rez::cloudflare_api::WorkerSourceQuery);
REZ_QUERY_RECORD(rez::cloudflare_api::FreshQuery);
REZ_QUERY_RECORD(rez::cloudflare_api::ProbeQuery);
